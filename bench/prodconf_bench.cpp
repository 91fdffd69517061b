// GetProdConfInfo on an answer of 100,000 members, beside a bare parse of the
// same text.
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

void BM_GetProdConfInfo(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto transport = std::make_shared<QORTimedTransport>(Answer(n));
  QORCfgWebServices::SetTransport(transport);
  QOROmxOSet<QORPLMID> members;
  HRESULT rc = S_OK;
  auto call = [&] {
    rc = QORCfgGetProductConfigurationWS::GetProdConfInfo("PC1", members);
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    if (rc != S_OK || members.Size() != n || !members.Contains(QORPLMID::FromPhysicalId(PhysicalId(7))) ||
        members.Contains(QORPLMID::FromPhysicalId(PhysicalId(static_cast<uint64_t>(n)))))
      return "GetProdConfInfo: wrong members";
    return nullptr;
  };
  // Releasing the caller's set is not the operation's work.
  auto reset = [&] { members = QOROmxOSet<QORPLMID>(); };
  QORBenchPaired(state, "GetProdConfInfo/" + std::to_string(n / 1000) + "k", transport->Text(), {4.0, 3.5}, call, check,
                 reset);
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_GetProdConfInfo)->Arg(100000)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
