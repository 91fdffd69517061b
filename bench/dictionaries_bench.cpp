// GetDictionaries on an answer of 10,000 dictionaries, beside a bare parse of
// the same text.
#include <memory>

#include "QORCfgConfiguredEntityWebServices.h"
#include "bench_support.h"
#include "reference/dictionaries_ref.h"

namespace {
// Builds a synthetic answer, has a transport serve it to GetDictionaries, and gives the operation
// and a reference to QORBenchPaired to run side by side. The call lambda leaves its result code
// and list in locals that the check reads and the reference compares with its own, so they must
// outlive the paired run. The transport is installed before that run and replaced with null after
// it.
std::string PidOf(int i) { return "DICT" + std::to_string(100000000 + i) + "A5C7E9B1D3F5"; }

std::string Answer(int n) {
  std::string s = "{\"isConfigured\":\"true\",\"contexts\":{\"content\":{\"results\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"physicalID\":\"" + PidOf(i) + "\",\"name\":\"Dictionary " + std::to_string(i) + "\",\"type\":\"Model\"}";
  }
  return s + "]}}}";
}

void BM_GetDictionaries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto transport = std::make_shared<QORTimedTransport>(Answer(n));
  QORCfgWebServices::SetTransport(transport);
  const QORPLMID entity = QORPLMID::FromPhysicalId("ENT1");
  QORListValQORPLMID out;
  HRESULT rc = S_OK;
  auto call = [&] {
    rc = QORCfgConfiguredEntityWebServices::GetDictionaries(entity, out);
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    // The size is tested first because the indexing after it relies on n entries. The list counts
    // from 1, so out[1] must hold PidOf(0) and out[n] must hold PidOf(n - 1).
    if (rc != S_OK || out.Size() != n || out[1].PhysicalIdText() != PidOf(0).c_str() ||
        out[n].PhysicalIdText() != PidOf(n - 1).c_str())
      return "GetDictionaries: wrong outputs";
    return nullptr;
  };
  // The inherited constructor takes just the base's arguments, so both pointers stay null until
  // they are set below, and Differs must not run before that.
  struct Ref : QORRefDictionaries {
    using QORRefDictionaries::QORRefDictionaries;
    const QORTimedTransport* transport = nullptr;
    const QORListValQORPLMID* op = nullptr;
    const char* Differs() const {
      const QORWebRequest& request = transport->LastRequest();
      if (request.path != path || request.body != body) return "GetDictionaries: the reference's request differs";
      if (out.Items() != op->Items()) return "GetDictionaries: the reference's outputs differ";
      return nullptr;
    }
  } ref(transport->Text(), entity);
  ref.transport = transport.get();
  ref.op = &out;
  QORBenchPaired(
      state, "GetDictionaries/" + std::to_string(n / 1000) + "k", *transport, {3.5, 3.5}, call, check,
      [&] { out.RemoveAll(); }, ref);
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_GetDictionaries)->Arg(10000)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
