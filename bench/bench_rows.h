// What every benchmark executable shares for its figures: medians, the
// process's resident-set figures and the rows file that `./run bench` merges.
// Free of the allocation counting of bench_support.h, so whole-process
// benchmarks can use it too.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// The median of `v`; `ifEmpty` when there is none.
inline double QORBenchMedian(std::vector<double> v, double ifEmpty) {
  if (v.empty()) return ifEmpty;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A resident-set figure of this process ("VmRSS", "VmHWM"), in bytes; -1
// when unreadable.
inline long long QORBenchStatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return -1;
}

// Rows for `./run bench`: each executable writes every row it measured to
// $QOR_BENCH_ROWS_DIR/<executable name>.json, a JSON array of objects with a
// "name" and numeric figures. Without the variable nothing is written.
struct QORBenchRow {
  std::string name;
  std::vector<std::pair<std::string, double>> figures;
  std::vector<std::pair<std::string, std::string>> texts = {};  // plain words, written as JSON strings
};

inline std::string QORBenchRowsJson(const std::vector<QORBenchRow>& rows) {
  std::string text = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    text += (i ? ",\n  {\"name\": \"" : "\n  {\"name\": \"") + rows[i].name + "\"";
    for (const auto& figure : rows[i].figures) {
      char number[64];
      std::snprintf(number, sizeof number, "%.6g", figure.second);
      text += ", \"" + figure.first + "\": " + number;
    }
    for (const auto& word : rows[i].texts) text += ", \"" + word.first + "\": \"" + word.second + "\"";
    text += "}";
  }
  return text + "\n]\n";
}

inline void QORBenchWriteRowsFile(const std::string& executable, const std::vector<QORBenchRow>& rows) {
  const char* dir = std::getenv("QOR_BENCH_ROWS_DIR");
  if (!dir || !*dir || rows.empty()) return;
  std::ofstream(std::string(dir) + "/" + executable + ".json", std::ios::trunc) << QORBenchRowsJson(rows);
}
