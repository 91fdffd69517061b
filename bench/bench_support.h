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
  HRESULT Send(const QORWebRequest&, std::string& answer) override {
    answer.reserve(_answer.size() + simdjson::SIMDJSON_PADDING);
    answer.assign(_answer);
    _handedOver = std::chrono::steady_clock::now();
    return S_OK;
  }
  // Seconds since the last answer was handed over.
  double SinceHandOver() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _handedOver).count();
  }
  const std::string& Text() const { return _answer; }

 private:
  std::string _answer;
  std::chrono::steady_clock::time_point _handedOver;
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

// Measures an operation side by side with a bare DOM parse of its answer.
// `call` runs the operation once and returns its seconds after the transport
// handed the answer over; `check` looks at the outputs of the call just made
// and returns an error text, or null when they are right; `reset` releases
// the outputs, outside the timing.
//
// The first call fills process-wide state and warms buffers; a second call
// is checked and measured for memory; then each benchmark iteration is one
// pair, the operation then a bare parse, and the row's "x_parse" is the
// median of the pairs' ratios. "x_answer_mem" is the resident memory one
// warm call adds (the answer's text included) over the answer's bytes.
template <class Call, class Check, class Reset>
void QORBenchPaired(benchmark::State& state, const std::string& row, const std::string& answer, QORBenchGoal goal,
                    Call call, Check check, Reset reset) {
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  const double size = static_cast<double>(answer.size());
  call();
  reset();
  const long long allocationsBefore = g_qorBenchAllocations.load();
  const long long added = QORBenchPeakAdded([&] { call(); });
  const double allocations = static_cast<double>(g_qorBenchAllocations.load() - allocationsBefore);
  const char* const error = check();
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
    const auto start = std::chrono::steady_clock::now();
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) return -1.0;
    benchmark::DoNotOptimize(root);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  bare();
  std::vector<double> ratios, times;
  for (auto _ : state) {
    const double t = call();
    reset();
    state.SetIterationTime(t);
    times.push_back(t);
    ratios.push_back(t / bare());
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(times.begin(), times.end());
  const double ratio = ratios[ratios.size() / 2];
  const double memory = added < 0 ? -1 : static_cast<double>(added) / size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
  state.counters["answer_MB"] = size / 1e6;
  state.counters["x_parse"] = ratio;
  state.counters["x_answer_mem"] = memory;
  state.counters["allocs"] = allocations;
  QORBenchWriteRow({row,
                    {{"x_parse", ratio},
                     {"x_answer_mem", memory},
                     {"answer_mb", size / 1e6},
                     {"op_ms", times[times.size() / 2] * 1e3},
                     {"pairs", static_cast<double>(ratios.size())},
                     {"allocs", allocations},
                     {"goal_x_parse", goal.parse},
                     {"goal_x_answer_mem", goal.memory}}});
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
