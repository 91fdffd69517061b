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
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt&) override {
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
  // Seconds the last Attempt spent copying the scripted answer: not the
  // caller's work, so whole-call figures leave it out.
  double CopySeconds() const { return _copySeconds; }
  // Whether Attempt keeps a copy of the request (for checks, never while timed).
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

// Allocations made through operator new on this thread (each benchmark
// executable is one translation unit that includes this header once, so the
// replacement below is the program's). Counted per thread: one counter that
// every thread increments would be a line they all fight over, and would
// serialise the benchmarks that run calls on many threads.
inline thread_local long long g_qorBenchAllocations = 0;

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
// The medians of one paired measurement.
struct QORBenchSamples {
  std::vector<double> parseRatios, callRatios, refRatios, times, wholes, refs, parses;
};

// What one warm call costs beyond its time: resident memory added, allocations.
struct QORBenchCost {
  long long added = -1;
  double allocations = 0;
};

// Warms the operation and the reference, measures one call's memory, then
// checks the outputs of another call and the reference's against them: an
// error text, or null when everything agrees.
template <class Call, class Check, class Reset, class Ref>
const char* QORBenchPrepare(QORTimedTransport& transport, Call& call, Check& check, Reset& reset, Ref& ref,
                            QORBenchCost& cost) {
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  call();
  reset();
  ref.Run();
  ref.Reset();
  const long long allocationsBefore = g_qorBenchAllocations;
  cost.added = QORBenchPeakAdded([&] { call(); });
  cost.allocations = static_cast<double>(g_qorBenchAllocations - allocationsBefore);
  reset();
  // A further call keeps its request for the comparison, outside the memory
  // figure.
  transport.KeepRequest(true);
  call();
  transport.KeepRequest(false);
  const char* error = check();
  if (!error) {
    ref.Run();
    error = ref.Differs();
    ref.Reset();
  }
  reset();
  return error;
}

// The row's counters and its line in the rows file.
inline void QORBenchReport(benchmark::State& state, const std::string& row, double size, QORBenchGoal goal,
                           const QORBenchCost& cost, const QORBenchSamples& s) {
  const double memory = cost.added < 0 ? -1 : static_cast<double>(cost.added) / size;
  const double xParse = QORBenchMedian(s.parseRatios, -1), xCall = QORBenchMedian(s.callRatios, -1),
               xRef = QORBenchMedian(s.refRatios, -1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["answer_MB"] = size / 1e6;
  state.counters["x_parse"] = xParse;
  state.counters["x_call"] = xCall;
  state.counters["x_ref"] = xRef;
  state.counters["x_answer_mem"] = memory;
  state.counters["allocs"] = cost.allocations;
  state.SetLabel("kernel " + QORBenchKernel());
  QORBenchWriteRow({row,
                    {{"x_parse", xParse},
                     {"x_call", xCall},
                     {"x_ref", xRef},
                     {"x_answer_mem", memory},
                     {"answer_mb", size / 1e6},
                     {"op_ms", QORBenchMedian(s.times, -1) * 1e3},
                     {"call_ms", QORBenchMedian(s.wholes, -1) * 1e3},
                     {"ref_ms", QORBenchMedian(s.refs, -1) * 1e3},
                     {"parse_ms", QORBenchMedian(s.parses, -1) * 1e3},
                     {"pairs", static_cast<double>(s.refRatios.size())},
                     {"allocs", cost.allocations},
                     {"goal_x_parse", goal.parse},
                     {"goal_x_ref", 1.15},
                     {"goal_x_answer_mem", goal.memory}},
                    {{"kernel", QORBenchKernel()}}});
}

template <class Call, class Check, class Reset, class Ref>
void QORBenchPaired(benchmark::State& state, const std::string& row, QORTimedTransport& transport, QORBenchGoal goal,
                    Call call, Check check, Reset reset, Ref& ref) {
  QORBenchCost cost;
  if (const char* error = QORBenchPrepare(transport, call, check, reset, ref, cost)) {
    state.SkipWithError(error);
    for (auto _ : state) {
    }
    return;
  }
  simdjson::dom::parser parser;
  simdjson::padded_string padded(transport.Text());
  auto bare = [&] {
    return QORBenchSeconds([&] {
      simdjson::dom::element root;
      if (parser.parse(padded).get(root)) std::abort();
      benchmark::DoNotOptimize(root);
    });
  };
  bare();
  QORBenchSamples s;
  auto op = [&] {
    double after = 0;
    s.wholes.push_back(QORBenchSeconds([&] { after = call(); }) - transport.CopySeconds());
    reset();
    s.times.push_back(after);
  };
  auto reference = [&] {
    s.refs.push_back(QORBenchSeconds([&] { ref.Run(); }));
    ref.Reset();
  };
  for (auto _ : state) {
    if (s.times.size() % 2) {
      reference();
      op();
    } else {
      op();
      reference();
    }
    const double b = bare();
    s.parses.push_back(b);
    state.SetIterationTime(s.times.back());
    s.parseRatios.push_back(s.times.back() / b);
    s.callRatios.push_back(s.wholes.back() / b);
    s.refRatios.push_back(s.wholes.back() / s.refs.back());
  }
  QORBenchReport(state, row, static_cast<double>(transport.Text().size()), goal, cost, s);
}

// Counting replacements of the global allocation functions, on malloc, and
// the deallocation functions that match them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  ++g_qorBenchAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align) {
  ++g_qorBenchAllocations;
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
