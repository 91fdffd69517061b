// The shared exchange with a scripted transport: body building, the call,
// the parse and a full walk of the answer, for answers of 1 MB and 10 MB.
#include <memory>

#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"
#include "bench_support.h"

namespace {
PLMCfgInTraceClass g_trace("ExchangeBench", "Bench");

// An answer of about `bytes` bytes: an array of small objects.
std::string Answer(size_t bytes) {
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += "{\"pid\":\"PID" + std::to_string(1000000 + i) + "\",\"flag\":\"YES\",\"list\":[\"A" + std::to_string(i) +
         "\",\"B\"]}";
  }
  return s + "]}";
}

void BM_Exchange(benchmark::State& state) {
  auto transport = std::make_shared<QORTimedTransport>(Answer(static_cast<size_t>(state.range(0)) << 20));
  QORCfgWebServices::SetTransport(transport);
  PLMCfgInTraceClass::SetActivated(false);
  size_t texts = 0;
  for (auto _ : state) {
    QORCfgNav::Frame frame(&g_trace, "exchange_bench.cpp", "bench", __LINE__);
    static const QORCfgNav::EnvSwitch s404("QOR_BENCH_UNSET_SWITCH");
    QORCfgNav::Exchange exchange(frame, __LINE__, "POST", "/bench", s404);
    exchange.StartBody(__LINE__, "1.0");
    QOROmxJsonArray pids;
    for (int i = 0; i < 100; ++i) pids.PutString("PID");
    exchange.Body().PutJsonArray(QOROmxKeyString("pidList"), pids);
    QOROmxAny root;
    bool walk = false;
    if (exchange.Send(__LINE__, root, walk) < 0 || !walk) state.SkipWithError("exchange failed");
    QOROmxAny items;
    root.MapGetValue(QOROmxKeyString("items"), items);
    const int n = items.Size();
    for (int i = 1; i <= n; ++i) {
      QOROmxAny item = items[i], value;
      QORUnicodeString text;
      item.MapGetValue(QOROmxKeyString("pid"), value);
      value.TryGetString(text);
      item.MapGetValue(QOROmxKeyString("flag"), value);
      value.TryGetString(text);
      item.MapGetValue(QOROmxKeyString("list"), value);
      for (int k = 1; k <= value.Size(); ++k) value[k].TryGetString(text);
      texts += 4;
    }
  }
  benchmark::DoNotOptimize(texts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(transport->Text().size()));
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_Exchange)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_Exchange_BareParse(benchmark::State& state) {
  QORBareParse(state, Answer(static_cast<size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_Exchange_BareParse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
