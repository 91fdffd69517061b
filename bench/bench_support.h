// Shared pieces of the benchmarks: a transport that notes when it has handed
// over the answer, so a benchmark can time only the processing after it; the
// paired measurement of an operation against a bare DOM parse of its answer;
// and the rows file that `./run bench` merges.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>
#include <malloc.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgWebServices.h"
#include "bench_rows.h"

class QORTimedTransport : public QORWebTransport {
 public:
  explicit QORTimedTransport(std::string answer) : _answer(std::move(answer)) {}
  HRESULT Send(const QORWebRequest& request, std::string& answer) override {
    const auto start = std::chrono::steady_clock::now();
    if (_keepRequest) _request = request;
    answer.reserve(_answer.size() + simdjson::SIMDJSON_PADDING);
    answer.assign(_answer);
    _handedOver = std::chrono::steady_clock::now();
    _copySeconds = std::chrono::duration<double>(_handedOver - start).count();
    return S_OK;
  }
  // Seconds since the last answer was handed over.
  double SinceHandOver() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _handedOver).count();
  }
  // Seconds the last Send spent copying the scripted answer: not the
  // caller's work, so whole-call figures leave it out.
  double CopySeconds() const { return _copySeconds; }
  // Whether Send keeps a copy of the request (for checks, never while timed).
  void KeepRequest(bool keep) { _keepRequest = keep; }
  const QORWebRequest& LastRequest() const { return _request; }
  const std::string& Text() const { return _answer; }

 private:
  std::string _answer;
  std::chrono::steady_clock::time_point _handedOver;
  double _copySeconds = 0;
  bool _keepRequest = false;
  QORWebRequest _request;
};

// Every row this executable measured goes to the rows file.
inline void QORBenchWriteRow(QORBenchRow row) {
  if (!std::getenv("QOR_BENCH_ROWS_DIR")) return;
  static std::vector<QORBenchRow> rows;
  rows.push_back(std::move(row));
  QORBenchWriteRowsFile(program_invocation_short_name, rows);
}

// Allocations made through operator new in this process (each benchmark
// executable is one translation unit that includes this header once, so the
// replacement below is the program's).
inline std::atomic<long long> g_qorBenchAllocations{0};

// Peak resident memory that `op` adds, in bytes: the high-water mark during
// the call over the resident set before it, freed heap returned to the system
// first. -1 when the high-water mark cannot be reset.
template <class Op>
long long QORBenchPeakAdded(Op op) {
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset) return -1;
  }
  const long long before = QORBenchStatusBytes("VmRSS");
  op();
  return QORBenchStatusBytes("VmHWM") - before;
}

// The measured figures of one operation on one answer.
struct QORBenchGoal {
  double parse;   // largest accepted x_parse
  double memory;  // largest accepted x_answer_mem
};

// The simdjson kernel this process runs ("icelake", "haswell", ...): parse
// speed, and so every x_parse, depends on it.
inline std::string QORBenchKernel() { return simdjson::get_active_implementation()->name(); }

// Seconds `f` takes.
template <class F>
double QORBenchSeconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Measures an operation side by side with a bare DOM parse of its answer and
// with a lean reference of the same work. `call` runs the operation once and
// returns its seconds after the transport handed the answer over; `check`
// looks at the outputs of the call just made and returns an error text, or
// null when they are right; `reset` releases the outputs, outside the timing.
// `ref` has Run() (the reference's whole work), Differs() (its outputs and
// request against the operation's outputs, still held, and the request the
// transport saw: an error text or null), Reset() (releases its outputs).
//
// The first call fills process-wide state and warms buffers; a second call
// is checked, compared with the reference and measured for memory; then each
// benchmark iteration is one triple: the operation and the reference, in
// alternating order, then a bare parse. Figures are medians of per-triple
// ratios: "x_parse" (time after the hand-over over the parse), "x_call" (the
// whole call, less the scripted transport's copy, over the parse), "x_ref"
// (the whole call over the reference). "x_answer_mem" is the resident
// memory one warm call adds (the answer's text included) over the answer's
// bytes.
template <class Call, class Check, class Reset, class Ref>
void QORBenchPaired(benchmark::State& state, const std::string& row, QORTimedTransport& transport, QORBenchGoal goal,
                    Call call, Check check, Reset reset, Ref& ref) {
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  const std::string& answer = transport.Text();
  const double size = static_cast<double>(answer.size());
  call();
  reset();
  ref.Run();
  ref.Reset();
  transport.KeepRequest(true);
  const long long allocationsBefore = g_qorBenchAllocations.load();
  const long long added = QORBenchPeakAdded([&] { call(); });
  const double allocations = static_cast<double>(g_qorBenchAllocations.load() - allocationsBefore);
  transport.KeepRequest(false);
  const char* error = check();
  if (!error) {
    ref.Run();
    error = ref.Differs();
    ref.Reset();
  }
  reset();
  if (error) {
    state.SkipWithError(error);
    for (auto _ : state) {
    }
    return;
  }
  simdjson::dom::parser parser;
  simdjson::padded_string padded(answer);
  auto bare = [&] {
    return QORBenchSeconds([&] {
      simdjson::dom::element root;
      if (parser.parse(padded).get(root)) std::abort();
      benchmark::DoNotOptimize(root);
    });
  };
  bare();
  std::vector<double> parseRatios, callRatios, refRatios, times, wholes, refs;
  auto op = [&] {
    double after = 0;
    const double whole = QORBenchSeconds([&] { after = call(); }) - transport.CopySeconds();
    reset();
    times.push_back(after);
    wholes.push_back(whole);
    return after;
  };
  auto reference = [&] {
    refs.push_back(QORBenchSeconds([&] { ref.Run(); }));
    ref.Reset();
  };
  for (auto _ : state) {
    double after = 0;
    if (times.size() % 2) {
      reference();
      after = op();
    } else {
      after = op();
      reference();
    }
    const double b = bare();
    state.SetIterationTime(after);
    parseRatios.push_back(after / b);
    callRatios.push_back(wholes.back() / b);
    refRatios.push_back(wholes.back() / refs.back());
  }
  const double memory = added < 0 ? -1 : static_cast<double>(added) / size;
  const double xParse = QORBenchMedian(parseRatios, -1), xCall = QORBenchMedian(callRatios, -1),
               xRef = QORBenchMedian(refRatios, -1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
  state.counters["answer_MB"] = size / 1e6;
  state.counters["x_parse"] = xParse;
  state.counters["x_call"] = xCall;
  state.counters["x_ref"] = xRef;
  state.counters["x_answer_mem"] = memory;
  state.counters["allocs"] = allocations;
  state.SetLabel("kernel " + QORBenchKernel());
  QORBenchWriteRow({row,
                    {{"x_parse", xParse},
                     {"x_call", xCall},
                     {"x_ref", xRef},
                     {"x_answer_mem", memory},
                     {"answer_mb", size / 1e6},
                     {"op_ms", QORBenchMedian(times, -1) * 1e3},
                     {"call_ms", QORBenchMedian(wholes, -1) * 1e3},
                     {"ref_ms", QORBenchMedian(refs, -1) * 1e3},
                     {"pairs", static_cast<double>(refRatios.size())},
                     {"allocs", allocations},
                     {"goal_x_parse", goal.parse},
                     {"goal_x_ref", 1.15},
                     {"goal_x_answer_mem", goal.memory}},
                    {{"kernel", QORBenchKernel()}}});
}

// Counting replacements of the global allocation functions, on malloc, and
// the deallocation functions that match them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  g_qorBenchAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align) {
  g_qorBenchAllocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
