// Shared pieces of the benchmarks: a transport that notes when it has handed
// over the answer, so a benchmark can time only the processing after it, and
// a bare DOM parse of the same text for comparison.
#pragma once

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <string>

#include "PLMCfgInTraceClass.h"
#include "QORCfgWebServices.h"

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

// Times `op` from the transport's hand-over to its return.
// `reset` runs outside the timing (it releases the caller's outputs).
template <class Op, class Reset>
void QORRunAfterTransport(benchmark::State& state, QORTimedTransport& transport, Op op, Reset reset) {
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  for (auto _ : state) {
    op();
    state.SetIterationTime(transport.SinceHandOver());
    reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(transport.Text().size()));
  state.counters["answer_MB"] = static_cast<double>(transport.Text().size()) / 1e6;
}

template <class Op>
void QORRunAfterTransport(benchmark::State& state, QORTimedTransport& transport, Op op) {
  QORRunAfterTransport(state, transport, op, [] {});
}

// A bare DOM parse of the same text, with a reused parser.
inline void QORBareParse(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element root;
    auto error = parser.parse(padded).get(root);
    benchmark::DoNotOptimize(root);
    if (error) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
