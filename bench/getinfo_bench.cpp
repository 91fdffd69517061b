// GetInfo, both forms, on context-information answers of about 10 MB and
// 50 MB: the processing after the transport returns, beside a bare DOM parse
// of the same text. Each GetInfo benchmark also reports, measured in the same
// run, its ratio to the bare parse and the peak memory of one call beyond the
// answer text, as a multiple of the answer size.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QOROmxJson.h"
#include "bench_support.h"

namespace {
// Tens of thousands of entities at 10 MB: one dictionary per 100 entities,
// each listing 40 of them; seven criteria, each listing half of the entities;
// a graph for half of the entities.
struct Workload {
  QORListValQORPLMID entities;
  std::string answer;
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
    for (int m = 0; m < 40; ++m) {
      if (m) s += ',';
      s += "\"" + pids[static_cast<size_t>(anyEntity(random))] + "\"";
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

// Resident-set figures of this process, in bytes.
long long StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return -1;
}

// Peak resident memory that `op` adds, in bytes; -1 when the peak cannot be
// reset.
template <class Op>
long long PeakAdded(Op op) {
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset) return -1;
  }
  const long long before = StatusBytes("VmRSS");
  op();
  return StatusBytes("VmHWM") - before;
}

// Median time of a few bare parses of `text`.
double BareParseSeconds(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) return -1;
    benchmark::DoNotOptimize(root);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class EntityRecords, class DictionaryRecords>
void RunGetInfo(benchmark::State& state) {
  const Workload& w = Cached(static_cast<int>(state.range(0)));
  auto transport = std::make_shared<QORTimedTransport>(w.answer);
  QORCfgWebServices::SetTransport(transport);
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  bool ok = true;
  // One call; the records are released after the time is taken.
  auto call = [&] {
    EntityRecords entities;
    DictionaryRecords dictionaries;
    ok = QORCfgConfiguredEntityWebServices::GetInfo(w.entities, entities, dictionaries) >= 0 && ok;
    return transport->SinceHandOver();
  };
  // The first call with these entities also fills the process-wide
  // identifiers and may grow the parser's buffers; the times are taken on
  // warm calls, and memory is shown for both.
  const long long firstPeak = PeakAdded(call);
  const long long peak = PeakAdded(call);
  const double size = static_cast<double>(w.answer.size());
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back(call());
    state.SetIterationTime(times.back());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.answer.size()));
  state.counters["answer_MB"] = size / 1e6;
  if (!ok) state.SkipWithError("GetInfo failed");
  std::sort(times.begin(), times.end());
  const double bare = BareParseSeconds(w.answer);
  state.counters["ratio_to_bare_parse"] = times.empty() || bare <= 0 ? -1 : times[times.size() / 2] / bare;
  state.counters["peak_beyond_answer_x"] = peak < 0 ? -1 : (static_cast<double>(peak) - size) / size;
  state.counters["first_call_peak_beyond_answer_x"] =
      firstPeak < 0 ? -1 : (static_cast<double>(firstPeak) - size) / size;
  QORCfgWebServices::SetTransport(nullptr);
}

void BM_GetInfo_Vector(benchmark::State& state) {
  RunGetInfo<std::vector<QORCfgConfiguredEntityInfo>, std::vector<QORCfgDictionaryInfo>>(state);
}
BENCHMARK(BM_GetInfo_Vector)
    ->Arg(kEntities10MB)
    ->Arg(kEntities50MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_GetInfo_List(benchmark::State& state) {
  RunGetInfo<QORListValQORCfgConfiguredEntityInfo, QORListValQORCfgDictionaryInfo>(state);
}
BENCHMARK(BM_GetInfo_List)
    ->Arg(kEntities10MB)
    ->Arg(kEntities50MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_GetInfo_BareParse(benchmark::State& state) {
  const Workload& w = Cached(static_cast<int>(state.range(0)));
  QORBareParse(state, w.answer);
  state.counters["answer_MB"] = static_cast<double>(w.answer.size()) / 1e6;
  const long long peak = PeakAdded([&] {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(w.answer).get(root)) state.SkipWithError("parse failed");
  });
  const double size = static_cast<double>(w.answer.size());
  state.counters["peak_beyond_answer_x"] = peak < 0 ? -1 : static_cast<double>(peak) / size;
}
BENCHMARK(BM_GetInfo_BareParse)->Arg(kEntities10MB)->Arg(kEntities50MB)->Unit(benchmark::kMillisecond);

// Calibration: the facility's parse of the same text and a walk that reads
// every value of the answer as text, without building anything.
void BM_GetInfo_ParseAndWalk(benchmark::State& state) {
  const Workload& w = Cached(static_cast<int>(state.range(0)));
  QORUnicodeString text(w.answer);
  text.Reserve(w.answer.size() + simdjson::SIMDJSON_PADDING);
  size_t bytes = 0;
  auto read = [&](const QOROmxAny& value) {
    QORUnicodeString t;
    value.TryGetString(t);
    bytes += t.Std().size();
  };
  auto member = [](const QOROmxAny& object, const char* key) {
    QOROmxAny m;
    object.MapGetValue(QOROmxKeyString(key), m);
    return m;
  };
  auto list = [&](const QOROmxAny& value) {
    const int n = value.Size();
    for (int i = 1; i <= n; ++i) read(value[i]);
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    QOROmxAny root;
    if (QOROmxJson().parse(QOROmxUTF8String(text), root) < 0) state.SkipWithError("parse failed");
    QOROmxAny a = member(root, "contextInfo");
    for (int i = 1; i <= a.Size(); ++i) {
      const QOROmxAny e = a[i];
      read(member(e, "modelPID"));
      list(member(e, "contextOf"));
    }
    a = member(root, "referencesInfo");
    for (int i = 1; i <= a.Size(); ++i) {
      const QOROmxAny e = a[i];
      read(member(e, "pid"));
      read(member(e, "hasXRevisionGraph"));
    }
    a = member(root, "enabledCriteria");
    for (int i = 1; i <= a.Size(); ++i) {
      const QOROmxAny e = a[i];
      read(member(e, "criteriaName"));
      list(member(e, "activatedFor"));
    }
    a = member(root, "xRevisionContent");
    for (int i = 1; i <= a.Size(); ++i) {
      const QOROmxAny e = a[i];
      read(member(e, "referencePID"));
      const QOROmxAny g = member(e, "xRevisionGraph");
      read(member(g, "physicalid"));
      read(member(g, "name"));
    }
  }
  const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(bytes);
  const double bare = BareParseSeconds(w.answer);
  state.counters["ratio_to_bare_parse"] = bare <= 0 ? -1 : each / bare;
}
BENCHMARK(BM_GetInfo_ParseAndWalk)->Arg(kEntities10MB)->Arg(kEntities50MB)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
