// GetInfo, both forms, on context-information answers of about 10 MB and
// 50 MB: the processing after the transport returns, beside a bare DOM parse
// of the same text.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "bench_answers.h"
#include "bench_support.h"
#include "reference/getinfo_ref.h"

namespace {
// The entities of a multi-entity answer and what one sample record must hold.
struct Workload {
  // Position i + 1 of this 1-based list holds the entity built from index i, because Make appends
  // in index order; Check relies on that offset.
  QORListValQORPLMID entities;
  std::string answer;
  // One entity that has dictionaries, and what its record must hold.
  int sample = 0;
  std::vector<std::string> sampleDictionaries;
  // Codes rather than names, so that Check can compare them with a record's criteria as they
  // stand.
  std::vector<int32_t> sampleCriteria;
};

// The answer generator also reports one sample entity, whose dictionaries and criteria become the
// expected values. The criterion names are turned into codes here, outside the timed work.
Workload Make(int nbEnt) {
  Workload w;
  for (int i = 0; i < nbEnt; ++i) w.entities.Append(QORPLMID::FromPhysicalId(QORBenchPid('E', i)));
  QORBenchInfoSample sample;
  w.answer = QORBenchInfoAnswer(nbEnt, &sample);
  w.sample = sample.entity;
  w.sampleDictionaries = std::move(sample.dictionaries);
  for (const std::string& name : sample.criteria) {
    int32_t code = 0;
    QORCfgCriterionCodeOf(name.c_str(), code);
    w.sampleCriteria.push_back(code);
  }
  return w;
}

// Entity counts giving answers of about 10 MB and 50 MB.
constexpr int kEntities10MB = 35000;
constexpr int kEntities50MB = 175000;

// Builds the workload for an entity count on first use and keeps it until the program ends, so the
// list and vector benchmarks read the same answer. The reference stays valid when another size is
// added, since the map holds pointers to the workloads.
const Workload& Cached(int nbEnt) {
  static std::map<int, std::unique_ptr<Workload>> cache;
  // For a new count this inserts a null pointer, which the next line takes to mean that nothing is
  // built yet.
  auto& w = cache[nbEnt];
  if (!w) w = std::make_unique<Workload>(Make(nbEnt));
  return *w;
}

// Takes a 0-based index and goes through begin(), because the list types' own subscript starts at
// 1 while a vector's starts at 0. There is no range check: i must be below Count(records).
template <class Records>
const auto& Nth(const Records& records, size_t i) {
  return *(records.begin() + static_cast<std::ptrdiff_t>(i));
}
// The iterator difference works for both container families, whose size functions have different
// names.
template <class Records>
size_t Count(const Records& records) {
  return static_cast<size_t>(records.end() - records.begin());
}

// Counts, and the sample entity's record and its first dictionary's record.
template <class EntityRecords, class DictionaryRecords>
const char* Check(const Workload& w, bool vectorForm, const EntityRecords& entities,
                  const DictionaryRecords& dictionaries) {
  const int n = w.entities.Size();
  // The answer must yield one dictionary per 100 entities and at least one: 35000 entities give
  // 350, 175000 give 1750. Testing the counts first also makes the Nth calls below valid.
  if (Count(entities) != static_cast<size_t>(n) || Count(dictionaries) != static_cast<size_t>(std::max(1, n / 100)))
    return "GetInfo: wrong counts";
  const QORCfgConfiguredEntityInfo& e = Nth(entities, static_cast<size_t>(w.sample));
  // The sample number is 0-based and the entity list 1-based, hence the + 1. Comparing by position
  // also checks that the record stands where its input stood.
  if (!(e.plmid == w.entities[w.sample + 1]) || e.pid.View() != e.plmid.PhysicalIdText())
    return "GetInfo: wrong sample identifier";
  if (e.dictionaries.Size() != static_cast<int>(w.sampleDictionaries.size())) return "GetInfo: wrong dictionaries";
  for (size_t k = 0; k < w.sampleDictionaries.size(); ++k) {
    if (e.dictionaries[static_cast<int>(k) + 1].PhysicalIdText() != w.sampleDictionaries[k].c_str())
      return "GetInfo: wrong dictionaries";
  }
  // The comparison includes order, so the criteria must come out in the order the sample lists
  // them.
  if (e.criteria.Items() != w.sampleCriteria) return "GetInfo: wrong criteria";
  // Entities with an even number carry a graph. Sample 4 must give flag 1 and the name "Graph 4"
  // in the vector form, while sample 5 must give flag 0.
  const bool graph = w.sample % 2 == 0;
  if (vectorForm) {
    if (e.hasXRevisionGraph != (graph ? 1 : 0)) return "GetInfo: wrong graph flag";
    if (graph && e.xRevisionGraphName != ("Graph " + std::to_string(w.sample)).c_str()) return "GetInfo: wrong graph";
  } else if (e.hasXRevisionGraph != 0 || !e.xRevisionGraphName.IsEmpty()) {
    // The list form does not ask for graphs, so these members must still hold 0 and an empty name.
    return "GetInfo: graph in the list form";
  }
  // The count test guarantees a first dictionary. The sample's own first dictionary must be the
  // first of the whole answer.
  const QORCfgDictionaryInfo& d = Nth(dictionaries, 0);
  if (d.pid != w.sampleDictionaries[0].c_str() || d.plmid.PhysicalIdText() != d.pid.View())
    return "GetInfo: wrong dictionary";
  return nullptr;
}

// Every member of every record the same in both pairs of containers.
template <class EntityRecords, class DictionaryRecords>
const char* SameRecords(const EntityRecords& a, const DictionaryRecords& ad, const EntityRecords& b,
                        const DictionaryRecords& bd) {
  // Equal counts are needed before the loops, which index both sides with the same position.
  if (Count(a) != Count(b) || Count(ad) != Count(bd)) return "GetInfo: the reference's counts differ";
  for (size_t i = 0; i < Count(a); ++i) {
    const QORCfgConfiguredEntityInfo &x = Nth(a, i), &y = Nth(b, i);
    if (x.pid != y.pid || x.plmid != y.plmid || x.dictionaries.Items() != y.dictionaries.Items() ||
        x.criteria.Items() != y.criteria.Items() || x.hasXRevisionGraph != y.hasXRevisionGraph ||
        x.xRevisionGraphId != y.xRevisionGraphId || x.xRevisionGraphName != y.xRevisionGraphName)
      return "GetInfo: the reference's entity records differ";
  }
  for (size_t k = 0; k < Count(ad); ++k) {
    const QORCfgDictionaryInfo &x = Nth(ad, k), &y = Nth(bd, k);
    if (x.pid != y.pid || x.plmid != y.plmid || x.name != y.name || x.marketingName != y.marketingName)
      return "GetInfo: the reference's dictionary records differ";
  }
  return nullptr;
}

// kVector must agree with the container types, false for the list types and true for std::vector.
// It selects the expected results, the goals and the reference's request, while GetInfo picks its
// form from the containers.
template <class EntityRecords, class DictionaryRecords, bool kVector>
void RunGetInfo(benchmark::State& state, const char* form) {
  const bool vectorForm = kVector;
  const int n = static_cast<int>(state.range(0));
  const Workload& w = Cached(n);
  auto transport = std::make_shared<QORTimedTransport>(w.answer);
  QORCfgWebServices::SetTransport(transport);
  // Results live outside the lambdas, so that check and the reference's comparison can read what
  // the last call produced.
  EntityRecords entities;
  DictionaryRecords dictionaries;
  HRESULT rc = S_OK;
  // The time is read after GetInfo returns and counts from the transport's hand-over, which leaves
  // the building of the request out of it.
  auto call = [&] {
    rc = QORCfgConfiguredEntityWebServices::GetInfo(w.entities, entities, dictionaries);
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    return rc < 0 ? "GetInfo failed" : Check(w, vectorForm, entities, dictionaries);
  };
  // Assigning new containers instead of clearing makes a vector give back its capacity, so the
  // next call has to allocate again.
  auto reset = [&] {
    entities = EntityRecords();
    dictionaries = DictionaryRecords();
  };
  // Every count other than kEntities10MB is labelled 50MB and gets the 50MB goal, so a third size
  // needs its own branch here and in the goal.
  const std::string row = std::string("GetInfo.") + form + "/" + (n == kEntities10MB ? "10MB" : "50MB");
  const QORBenchGoal goal = vectorForm ? (n == kEntities10MB ? QORBenchGoal{6.0, 3.0} : QORBenchGoal{7.5, 3.0})
                                       : (n == kEntities10MB ? QORBenchGoal{4.0, 3.0} : QORBenchGoal{5.0, 3.0});
  // Adds the comparison with the operation to the reference. The inherited constructors take just
  // the answer and the entities, so the three pointers are set afterwards and must be in place
  // before the paired run starts.
  struct Ref : QORRefGetInfo<EntityRecords, DictionaryRecords, kVector> {
    using QORRefGetInfo<EntityRecords, DictionaryRecords, kVector>::QORRefGetInfo;
    const QORTimedTransport* transport = nullptr;
    const EntityRecords* opEntities = nullptr;
    const DictionaryRecords* opDictionaries = nullptr;
    const char* Differs() const {
      // The request is compared before the records, so a reference that asked for something else
      // is reported as such and not as a difference in results.
      if (transport->LastRequest().body != this->body) return "GetInfo: the reference's request differs";
      return SameRecords(this->entities, this->dictionaries, *opEntities, *opDictionaries);
    }
  } ref(w.answer, w.entities);
  ref.transport = transport.get();
  ref.opEntities = &entities;
  ref.opDictionaries = &dictionaries;
  QORBenchPaired(state, row, *transport, goal, call, check, reset, ref);
  // The transport is a process-wide setting, so it is taken back before this benchmark's local
  // state goes away.
  QORCfgWebServices::SetTransport(nullptr);
}

void BM_GetInfo_List(benchmark::State& state) {
  RunGetInfo<QORListValQORCfgConfiguredEntityInfo, QORListValQORCfgDictionaryInfo, false>(state, "list");
}
BENCHMARK(BM_GetInfo_List)
    ->Arg(kEntities10MB)
    ->Arg(kEntities50MB)
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetInfo_Vector(benchmark::State& state) {
  RunGetInfo<std::vector<QORCfgConfiguredEntityInfo>, std::vector<QORCfgDictionaryInfo>, true>(state, "vector");
}
BENCHMARK(BM_GetInfo_Vector)
    ->Arg(kEntities10MB)
    ->Arg(kEntities50MB)
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// A scripted answer copied into the caller's buffer, as the HTTP transport
// writes into the thread's kept buffer; nothing shared is written.
class QORCopyTransport : public QORWebTransport {
 public:
  explicit QORCopyTransport(const std::string& answer) : _answer(answer) {}
  HRESULT Attempt(const QORWebRequest&, std::string& answer, QORWebAttempt&) override {
    answer.reserve(_answer.size() + simdjson::SIMDJSON_PADDING);
    answer.assign(_answer);
    return S_OK;
  }

 private:
  const std::string& _answer;
};

// The vector form on a 1 MB answer through a scripted transport, one thread
// against several threads each making the same calls, all of them sharing
// the process-wide physical-id map. Rounds of each kind alternate; x_scale is
// the median over round pairs of the threads' throughput over that many
// times one thread's. At most as many threads as cores.
constexpr int kEntities1MB = 3500;
constexpr int kScaleCalls = 16;

// One round of `threads` threads: its wall time, and per call the CPU time
// the threads spent and how often they were preempted. CPU per call that
// stays flat while wall time grows means the threads waited for cores;
// CPU per call that grows means they slowed each other down.
struct ScaleTimes {
  double wall = 0;
  double cpuPerCall = 0;
  double preemptionsPerCall = 0;
  // The slowest thread's CPU time over the fastest one's, for the same calls:
  // how unevenly fast the cores ran (1 for one thread). The round lasts as
  // long as its slowest thread, so x_scale is at most its inverse.
  double spread = 1;
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long ThreadPreemptions() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nivcsw;
}

// `threads` threads, started together, each making kScaleCalls calls; false
// in `ok` when a call fails.
ScaleTimes ScaleRound(const Workload& w, int threads, std::atomic<bool>& ok) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(static_cast<size_t>(threads));
  std::vector<long> preempted(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<QORCfgConfiguredEntityInfo> entities;
      std::vector<QORCfgDictionaryInfo> dictionaries;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const double cpu0 = ThreadCpuSeconds();
      const long preempted0 = ThreadPreemptions();
      for (int c = 0; c < kScaleCalls; ++c) {
        if (QORCfgConfiguredEntityWebServices::GetInfo(w.entities, entities, dictionaries) < 0 ||
            entities.size() != static_cast<size_t>(w.entities.Size()))
          ok.store(false);
        entities.clear();
        dictionaries.clear();
      }
      cpu[static_cast<size_t>(t)] = ThreadCpuSeconds() - cpu0;
      preempted[static_cast<size_t>(t)] = ThreadPreemptions() - preempted0;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : pool) t.join();
  ScaleTimes times;
  times.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double calls = static_cast<double>(threads) * kScaleCalls;
  for (int t = 0; t < threads; ++t) {
    times.cpuPerCall += cpu[static_cast<size_t>(t)] / calls;
    times.preemptionsPerCall += static_cast<double>(preempted[static_cast<size_t>(t)]) / calls;
  }
  const auto [fastest, slowest] = std::minmax_element(cpu.begin(), cpu.end());
  if (*fastest > 0) times.spread = *slowest / *fastest;
  return times;
}

void BM_ScaleThreads(benchmark::State& state) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::min(static_cast<int>(state.range(0)), cores);
  const Workload& w = Cached(kEntities1MB);
  QORCfgWebServices::SetTransport(std::make_shared<QORCopyTransport>(w.answer));
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  std::atomic<bool> ok{true};
  ScaleRound(w, 1, ok);
  ScaleRound(w, threads, ok);
  std::vector<double> ratios, cpuRatios, one, many, oneCpu, manyCpu, manyPreempted, spreads;
  for (auto _ : state) {
    ScaleTimes t1, tn;
    if (ratios.size() % 2) {
      tn = ScaleRound(w, threads, ok);
      t1 = ScaleRound(w, 1, ok);
    } else {
      t1 = ScaleRound(w, 1, ok);
      tn = ScaleRound(w, threads, ok);
    }
    state.SetIterationTime(tn.wall);
    // Throughput of `threads` threads over `threads` times one thread's.
    ratios.push_back(t1.wall / tn.wall);
    // The same from CPU time alone: what the threads would reach with a core each.
    cpuRatios.push_back(t1.cpuPerCall / tn.cpuPerCall);
    one.push_back(t1.wall / kScaleCalls);
    many.push_back(tn.wall / kScaleCalls);
    oneCpu.push_back(t1.cpuPerCall);
    manyCpu.push_back(tn.cpuPerCall);
    manyPreempted.push_back(tn.preemptionsPerCall);
    spreads.push_back(tn.spread);
  }
  QORCfgWebServices::SetTransport(nullptr);
  if (!ok.load()) {
    state.SkipWithError("GetInfo failed in the threads");
    return;
  }
  const double xScale = QORBenchMedian(ratios, -1), xScaleCpu = QORBenchMedian(cpuRatios, -1);
  state.counters["x_scale"] = xScale;
  state.counters["x_scale_cpu"] = xScaleCpu;
  state.counters["threads"] = threads;
  state.counters["spread"] = QORBenchMedian(spreads, -1);
  state.counters["cores"] = cores;
  QORBenchWriteRow({"scale.threads/" + std::to_string(state.range(0)),
                    {{"x_scale", xScale},
                     {"goal_x_scale", 0.8},
                     {"x_scale_cpu", xScaleCpu},
                     {"threads", static_cast<double>(threads)},
                     {"cores", static_cast<double>(cores)},
                     {"answer_mb", static_cast<double>(w.answer.size()) / 1e6},
                     {"one_ms", QORBenchMedian(one, -1) * 1e3},
                     {"threads_ms", QORBenchMedian(many, -1) * 1e3},
                     {"one_cpu_ms", QORBenchMedian(oneCpu, -1) * 1e3},
                     {"threads_cpu_ms", QORBenchMedian(manyCpu, -1) * 1e3},
                     {"threads_preempted_per_call", QORBenchMedian(manyPreempted, -1)},
                     {"threads_spread", QORBenchMedian(spreads, -1)},
                     {"pairs", static_cast<double>(ratios.size())}},
                    {{"kernel", QORBenchKernel()}}});
}
BENCHMARK(BM_ScaleThreads)->Arg(8)->Arg(4)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
