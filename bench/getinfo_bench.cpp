// GetInfo, both forms, on context-information answers of about 10 MB and
// 50 MB: the processing after the transport returns, beside a bare DOM parse
// of the same text.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "bench_support.h"

namespace {
// Tens of thousands of entities at 10 MB: one dictionary per 100 entities,
// each listing 40 of them; seven criteria, each listing half of the entities;
// a graph for half of the entities.
struct Workload {
  QORListValQORPLMID entities;
  std::string answer;
  // One entity that has dictionaries, and what its record must hold.
  int sample = 0;
  std::vector<std::string> sampleDictionaries;
  std::vector<int32_t> sampleCriteria;
};

std::string Pid(char kind, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%015X%016X", kind, i, static_cast<unsigned>(i) * 2654435761u);
  return buf;
}

Workload Make(int nbEnt) {
  std::mt19937 random(12345);
  Workload w;
  std::vector<std::string> pids;
  pids.reserve(static_cast<size_t>(nbEnt));
  for (int i = 0; i < nbEnt; ++i) {
    pids.push_back(Pid('E', i));
    w.entities.Append(QORPLMID::FromPhysicalId(pids.back()));
  }
  std::string& s = w.answer;
  s.reserve(static_cast<size_t>(nbEnt) * 330);
  s += "{\"contextInfo\":[";
  const int nbCtxt = std::max(1, nbEnt / 100);
  std::uniform_int_distribution<int> anyEntity(0, nbEnt - 1);
  for (int k = 0; k < nbCtxt; ++k) {
    if (k) s += ',';
    s += "{\"modelPID\":\"" + Pid('D', k) + "\",\"contextOf\":[";
    bool listed = false;
    for (int m = 0; m < 40; ++m) {
      if (m) s += ',';
      const int e = anyEntity(random);
      if (k == 0 && m == 0) w.sample = e;
      if (e == w.sample && !listed) {
        listed = true;
        w.sampleDictionaries.push_back(Pid('D', k));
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
      if (i == w.sample) {
        int32_t code = 0;
        QORCfgCriterionCodeOf(names[c], code);
        w.sampleCriteria.push_back(code);
      }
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
         Pid('G', i) + "\",\"name\":\"Graph " + std::to_string(i) + "\"}}";
  }
  s += "]}";
  return w;
}

// Entity counts giving answers of about 10 MB and 50 MB.
constexpr int kEntities10MB = 35000;
constexpr int kEntities50MB = 175000;

const Workload& Cached(int nbEnt) {
  static std::map<int, std::unique_ptr<Workload>> cache;
  auto& w = cache[nbEnt];
  if (!w) w = std::make_unique<Workload>(Make(nbEnt));
  return *w;
}

template <class Records>
const auto& Nth(const Records& records, size_t i) {
  return *(records.begin() + static_cast<std::ptrdiff_t>(i));
}
template <class Records>
size_t Count(const Records& records) {
  return static_cast<size_t>(records.end() - records.begin());
}

// Counts, and the sample entity's record and its first dictionary's record.
template <class EntityRecords, class DictionaryRecords>
const char* Check(const Workload& w, bool vectorForm, const EntityRecords& entities,
                  const DictionaryRecords& dictionaries) {
  const int n = w.entities.Size();
  if (Count(entities) != static_cast<size_t>(n) || Count(dictionaries) != static_cast<size_t>(std::max(1, n / 100)))
    return "GetInfo: wrong counts";
  const QORCfgConfiguredEntityInfo& e = Nth(entities, static_cast<size_t>(w.sample));
  if (!(e.plmid == w.entities[w.sample + 1]) || e.pid.View() != e.plmid.PhysicalIdText())
    return "GetInfo: wrong sample identifier";
  if (e.dictionaries.Size() != static_cast<int>(w.sampleDictionaries.size())) return "GetInfo: wrong dictionaries";
  for (size_t k = 0; k < w.sampleDictionaries.size(); ++k) {
    if (e.dictionaries[static_cast<int>(k) + 1].PhysicalIdText() != w.sampleDictionaries[k].c_str())
      return "GetInfo: wrong dictionaries";
  }
  if (e.criteria.Items() != w.sampleCriteria) return "GetInfo: wrong criteria";
  const bool graph = w.sample % 2 == 0;
  if (vectorForm) {
    if (e.hasXRevisionGraph != (graph ? 1 : 0)) return "GetInfo: wrong graph flag";
    if (graph && e.xRevisionGraphName != ("Graph " + std::to_string(w.sample)).c_str()) return "GetInfo: wrong graph";
  } else if (e.hasXRevisionGraph != 0 || !e.xRevisionGraphName.IsEmpty()) {
    return "GetInfo: graph in the list form";
  }
  const QORCfgDictionaryInfo& d = Nth(dictionaries, 0);
  if (d.pid != w.sampleDictionaries[0].c_str() || d.plmid.PhysicalIdText() != d.pid.View())
    return "GetInfo: wrong dictionary";
  return nullptr;
}

template <class EntityRecords, class DictionaryRecords>
void RunGetInfo(benchmark::State& state, const char* form, bool vectorForm) {
  const int n = static_cast<int>(state.range(0));
  const Workload& w = Cached(n);
  auto transport = std::make_shared<QORTimedTransport>(w.answer);
  QORCfgWebServices::SetTransport(transport);
  EntityRecords entities;
  DictionaryRecords dictionaries;
  HRESULT rc = S_OK;
  auto call = [&] {
    rc = QORCfgConfiguredEntityWebServices::GetInfo(w.entities, entities, dictionaries);
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    return rc < 0 ? "GetInfo failed" : Check(w, vectorForm, entities, dictionaries);
  };
  auto reset = [&] {
    entities = EntityRecords();
    dictionaries = DictionaryRecords();
  };
  const std::string row = std::string("GetInfo.") + form + "/" + (n == kEntities10MB ? "10MB" : "50MB");
  const QORBenchGoal goal = vectorForm ? (n == kEntities10MB ? QORBenchGoal{6.0, 3.0} : QORBenchGoal{7.5, 3.0})
                                       : (n == kEntities10MB ? QORBenchGoal{4.0, 3.0} : QORBenchGoal{5.0, 3.0});
  QORBenchPaired(state, row, w.answer, goal, call, check, reset);
  QORCfgWebServices::SetTransport(nullptr);
}

void BM_GetInfo_List(benchmark::State& state) {
  RunGetInfo<QORListValQORCfgConfiguredEntityInfo, QORListValQORCfgDictionaryInfo>(state, "list", false);
}
BENCHMARK(BM_GetInfo_List)
    ->Arg(kEntities10MB)
    ->Arg(kEntities50MB)
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetInfo_Vector(benchmark::State& state) {
  RunGetInfo<std::vector<QORCfgConfiguredEntityInfo>, std::vector<QORCfgDictionaryInfo>>(state, "vector", true);
}
BENCHMARK(BM_GetInfo_Vector)
    ->Arg(kEntities10MB)
    ->Arg(kEntities50MB)
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
