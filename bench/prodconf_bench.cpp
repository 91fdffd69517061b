// GetProdConfInfo on an answer of 100,000 members, beside a bare parse of the
// same text.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "QORCfgGetProductConfigurationWS.h"
#include "bench_answers.h"
#include "bench_support.h"
#include "reference/prodconf_ref.h"

namespace {
// The call is timed from the transport's hand-over, and the reference works on the same answer
// text and the same "PC1", so the paths and members of the two can be compared directly.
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
    // The size alone would not show wrong ids. Number 7 must be present and number n, the first
    // past the range 0 to n - 1, must be absent; this needs n above 7.
    if (rc != S_OK || members.Size() != n || !members.Contains(QORPLMID::FromPhysicalId(QORBenchPhysicalId(7))) ||
        members.Contains(QORPLMID::FromPhysicalId(QORBenchPhysicalId(static_cast<uint64_t>(n)))))
      return "GetProdConfInfo: wrong members";
    return nullptr;
  };
  // Releasing the caller's set is not the operation's work.
  auto reset = [&] { members = QOROmxOSet<QORPLMID>(); };
  struct Ref : QORRefProdConf {
    using QORRefProdConf::QORRefProdConf;
    const QORTimedTransport* transport = nullptr;
    const QOROmxOSet<QORPLMID>* op = nullptr;
    const char* Differs() const {
      // The argument travels in the path, so the path is what shows that both sides asked for the
      // same thing.
      if (transport->LastRequest().path != path) return "GetProdConfInfo: the reference's request differs";
      // The four-iterator form also fails on different lengths, and it requires both sets to
      // iterate in the same order.
      if (!std::equal(out.begin(), out.end(), op->begin(), op->end()))
        return "GetProdConfInfo: the reference's members differ";
      return nullptr;
    }
  } ref(transport->Text(), "PC1");
  ref.transport = transport.get();
  ref.op = &members;
  QORBenchPaired(state, "GetProdConfInfo/" + std::to_string(n / 1000) + "k", *transport, {4.0, 3.5}, call, check, reset,
                 ref);
  // Clears the process-wide transport before the local one is released.
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_GetProdConfInfo)->Arg(100000)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
