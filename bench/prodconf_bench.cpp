// GetProdConfInfo on an answer of 100,000 members, beside a bare parse of the
// same text.
#include <cstdint>
#include <memory>
#include <string>

#include "QORCfgGetProductConfigurationWS.h"
#include "bench_answers.h"
#include "bench_support.h"

namespace {
void BM_GetProdConfInfo(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto transport = std::make_shared<QORTimedTransport>(QORBenchMembersAnswer(n));
  QORCfgWebServices::SetTransport(transport);
  QOROmxOSet<QORPLMID> members;
  HRESULT rc = S_OK;
  auto call = [&] {
    rc = QORCfgGetProductConfigurationWS::GetProdConfInfo("PC1", members);
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    if (rc != S_OK || members.Size() != n || !members.Contains(QORPLMID::FromPhysicalId(QORBenchPhysicalId(7))) ||
        members.Contains(QORPLMID::FromPhysicalId(QORBenchPhysicalId(static_cast<uint64_t>(n)))))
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
