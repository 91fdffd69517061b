// The shared exchange with a scripted transport: the call, the parse and a
// full read of every value of an answer of about 10 MB, beside a bare parse of
// the same text.
#include <memory>

#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"
#include "bench_support.h"
#include "reference/exchange_ref.h"

namespace {
// Drives one POST through Frame and Exchange against a transport holding a generated answer, then
// walks the parsed tree and adds up the strings it reads. The totals and the first string live in
// locals of the benchmark: the call fills them, the check tests them against the generated item
// count, and the reference compares them with its own through pointers. The answer is built once,
// before the paired run.
PLMCfgInTraceClass g_trace("ExchangeBench", "Bench");

// An answer of about `bytes` bytes: an array of `items` small objects.
std::string Answer(size_t bytes, int& items) {
  std::string s = "{\"items\":[";
  // The caller's items is the loop counter itself, so it ends as the number of objects written.
  // The size is tested before an object is added, so the text can pass the target by up to one
  // object plus the closing brackets.
  for (items = 0; s.size() < bytes; ++items) {
    if (items) s += ',';
    s += "{\"pid\":\"PID" + std::to_string(1000000 + items) + "\",\"flag\":\"YES\",\"list\":[\"A" +
         std::to_string(items) + "\",\"B\"]}";
  }
  return s + "]}";
}

// The reference, compared with the values the benchmark read.
struct Ref : QORRefExchange {
  using QORRefExchange::QORRefExchange;
  const QORTimedTransport* transport = nullptr;
  const size_t* opTexts = nullptr;
  const size_t* opBytes = nullptr;
  const QORUnicodeString* opFirst = nullptr;
  const char* Differs() const {
    if (body != transport->LastRequest().body) return "exchange: the reference's request differs";
    if (texts != *opTexts || bytes != *opBytes || first != *opFirst) return "exchange: the reference's values differ";
    return nullptr;
  }
};

void BM_Exchange(benchmark::State& state) {
  int items = 0;
  auto transport = std::make_shared<QORTimedTransport>(Answer(static_cast<size_t>(state.range(0)) << 20, items));
  QORCfgWebServices::SetTransport(transport);
  size_t texts = 0, bytes = 0;
  QORUnicodeString first;
  auto call = [&] {
    // The totals start again in each call, which is why the reset step passed to QORBenchPaired is
    // empty.
    texts = bytes = 0;
    QORCfgNav::Frame frame(&g_trace, "exchange_bench.cpp", "bench", __LINE__);
    // Being static, the switch is constructed on the first call and reused by the later ones.
    static const QORCfgNav::EnvSwitch s404("QOR_BENCH_UNSET_SWITCH");
    QORCfgNav::Exchange exchange(frame, __LINE__, "POST", "/bench", s404);
    exchange.StartBody(__LINE__, "1.0");
    QOROmxJsonArray pids;
    for (int i = 0; i < 100; ++i) pids.PutString("PID");
    exchange.Body().PutJsonArray(QOROmxKeyString("pidList"), pids);
    QOROmxAny root;
    bool walk = false;
    // On this early return texts is still 0, so the check reports wrong values instead of letting
    // 0.0 pass as a time.
    if (exchange.Send(__LINE__, root, walk) < 0 || !walk) return 0.0;
    const QOROmxKeyString pidKey("pid"), flagKey("flag"), listKey("list");
    QOROmxAny list;
    root.MapGetValue(QOROmxKeyString("items"), list);
    const int n = list.Size();
    QORUnicodeString text;
    for (int i = 1; i <= n; ++i) {
      const QOROmxAny item = list[i];
      QOROmxAny value;
      item.MapGetValue(pidKey, value);
      value.TryGetString(text);
      if (i == 1) first = text;
      bytes += text.Size();
      item.MapGetValue(flagKey, value);
      value.TryGetString(text);
      bytes += text.Size();
      item.MapGetValue(listKey, value);
      for (int k = 1; k <= value.Size(); ++k) {
        value[k].TryGetString(text);
        bytes += text.Size();
      }
      // Four strings per item: pid, flag and the two list entries, matching the items * 4 in the
      // check.
      texts += 4;
    }
    // The figure is taken after the walk, so it includes the reads, but before the locals are
    // destroyed, so tearing down the tree and the exchange is left out.
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    if (texts != static_cast<size_t>(items) * 4 || first != "PID1000000") return "exchange: wrong values";
    return nullptr;
  };
  Ref ref(transport->Text());
  ref.transport = transport.get();
  ref.opTexts = &texts;
  ref.opBytes = &bytes;
  ref.opFirst = &first;
  QORBenchPaired(
      state, "exchange/" + std::to_string(state.range(0)) + "MB", *transport, {2.3, 3.5}, call, check, [] {}, ref);
  benchmark::DoNotOptimize(bytes);
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_Exchange)->Arg(10)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
