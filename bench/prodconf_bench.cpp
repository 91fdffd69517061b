// GetProdConfInfo on an answer of 100,000 members, tracing off, beside a bare
// parse of the same text.
#include <cstdint>
#include <memory>
#include <string>

#include "QORCfgGetProductConfigurationWS.h"
#include "bench_support.h"

namespace {
// 32 hexadecimal digits, as the server's physical ids look.
std::string PhysicalId(uint64_t i) {
  static const char kHex[] = "0123456789ABCDEF";
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  std::string s;
  for (int half = 0; half < 2; ++half) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    for (int d = 0; d < 16; ++d) s += kHex[(x >> (4 * d)) & 0xF];
  }
  return s;
}

std::string Answer(int n) {
  std::string s = "{\"id\":\"PC1\",\"name\":\"Product configuration\",\"member\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"" + PhysicalId(static_cast<uint64_t>(i)) + "\",\"type\":\"ProductReference\",\"name\":\"Part " +
         std::to_string(i) + "\"}";
  }
  return s + "]}";
}

// The clock stops when the operation returns: destroying the caller's set
// afterwards is not the operation's work.
void BM_GetProdConfInfo(benchmark::State& state) {
  auto transport = std::make_shared<QORTimedTransport>(Answer(static_cast<int>(state.range(0))));
  QORCfgWebServices::SetTransport(transport);
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  for (auto _ : state) {
    QOROmxOSet<QORPLMID> members;
    const HRESULT rc = QORCfgGetProductConfigurationWS::GetProdConfInfo("PC1", members);
    state.SetIterationTime(transport->SinceHandOver());
    if (rc != S_OK || members.Size() != state.range(0)) state.SkipWithError("GetProdConfInfo failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(transport->Text().size()));
  state.counters["answer_MB"] = static_cast<double>(transport->Text().size()) / 1e6;
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_GetProdConfInfo)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetProdConfInfo_BareParse(benchmark::State& state) {
  QORBareParse(state, Answer(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_GetProdConfInfo_BareParse)->Arg(100000)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
