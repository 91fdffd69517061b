// Answers the benchmarks serve, built the same way wherever they are used.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// 32 hexadecimal digits, as the server's physical ids look.
inline std::string QORBenchPhysicalId(uint64_t i) {
  static const char kHex[] = "0123456789ABCDEF";
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  std::string s;
  for (int half = 0; half < 2; ++half) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    for (int d = 0; d < 16; ++d) s += kHex[(x >> (4 * d)) & 0xF];
  }
  return s;
}

// A product-configuration answer of `n` members.
inline std::string QORBenchMembersAnswer(int n) {
  std::string s = "{\"id\":\"PC1\",\"name\":\"Product configuration\",\"member\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"" + QORBenchPhysicalId(static_cast<uint64_t>(i)) +
         "\",\"type\":\"ProductReference\",\"name\":\"Part " + std::to_string(i) + "\"}";
  }
  return s + "]}";
}

// A physical id of kind `kind` ('E' entity, 'D' dictionary, 'G' graph).
inline std::string QORBenchPid(char kind, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%015X%016X", kind, i, static_cast<unsigned>(i) * 2654435761u);
  return buf;
}

// What the multi-entity answer says of one entity that has dictionaries.
struct QORBenchInfoSample {
  int entity = 0;
  std::vector<std::string> dictionaries;  // physical ids, in answer order
  std::vector<std::string> criteria;      // criterion names, in answer order
};

// A multi-entity answer for the entities QORBenchPid('E', 0 .. nbEnt-1): one
// dictionary per 100 entities, each listing 40 of them; seven criteria, each
// listing half of the entities; a graph for half of the entities.
inline std::string QORBenchInfoAnswer(int nbEnt, QORBenchInfoSample* sample = nullptr) {
  std::mt19937 random(12345);
  std::vector<std::string> pids;
  pids.reserve(static_cast<size_t>(nbEnt));
  for (int i = 0; i < nbEnt; ++i) pids.push_back(QORBenchPid('E', i));
  QORBenchInfoSample unused;
  QORBenchInfoSample& w = sample ? *sample : unused;
  std::string s;
  s.reserve(static_cast<size_t>(nbEnt) * 330);
  s += "{\"contextInfo\":[";
  const int nbCtxt = std::max(1, nbEnt / 100);
  std::uniform_int_distribution<int> anyEntity(0, nbEnt - 1);
  for (int k = 0; k < nbCtxt; ++k) {
    if (k) s += ',';
    s += "{\"modelPID\":\"" + QORBenchPid('D', k) + "\",\"contextOf\":[";
    bool listed = false;
    for (int m = 0; m < 40; ++m) {
      if (m) s += ',';
      const int e = anyEntity(random);
      if (k == 0 && m == 0) w.entity = e;
      if (e == w.entity && !listed) {
        listed = true;
        w.dictionaries.push_back(QORBenchPid('D', k));
      }
      s += "\"" + pids[static_cast<size_t>(e)] + "\"";
    }
    s += "]}";
  }
  s += "],\"referencesInfo\":[";
  for (int i = 0; i < nbEnt; ++i) {
    if (i) s += ',';
    s += "{\"pid\":\"" + pids[static_cast<size_t>(i)] + "\",\"hasXRevisionGraph\":\"" + (i % 2 ? "NO" : "YES") + "\"}";
  }
  s += "],\"enabledCriteria\":[";
  const char* names[] = {"productState",   "manufacturingPlan", "unit",   "globalDate",
                         "contextualDate", "milestone",         "feature"};
  std::bernoulli_distribution half(0.5);
  for (int c = 0; c < 7; ++c) {
    if (c) s += ',';
    s += std::string("{\"criteriaName\":\"") + names[c] + "\",\"activatedFor\":[";
    bool first = true;
    for (int i = 0; i < nbEnt; ++i) {
      if (!half(random)) continue;
      if (i == w.entity) w.criteria.push_back(names[c]);
      if (!first) s += ',';
      first = false;
      s += "\"" + pids[static_cast<size_t>(i)] + "\"";
    }
    s += "]}";
  }
  s += "],\"xRevisionContent\":[";
  for (int i = 0; i < nbEnt; i += 2) {
    if (i) s += ',';
    s += "{\"referencePID\":\"" + pids[static_cast<size_t>(i)] + "\",\"xRevisionGraph\":{\"physicalid\":\"" +
         QORBenchPid('G', i) + "\",\"name\":\"Graph " + std::to_string(i) + "\"}}";
  }
  s += "]}";
  return s;
}
