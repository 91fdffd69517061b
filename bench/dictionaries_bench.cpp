// GetDictionaries on an answer of 10,000 dictionaries, beside a bare parse of
// the same text.
#include <memory>

#include "QORCfgConfiguredEntityWebServices.h"
#include "bench_support.h"

namespace {
std::string Answer(int n) {
  std::string s = "{\"isConfigured\":\"true\",\"contexts\":{\"content\":{\"results\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"physicalID\":\"DICT" + std::to_string(100000000 + i) + "A5C7E9B1D3F5\",\"name\":\"Dictionary " +
         std::to_string(i) + "\",\"type\":\"Model\"}";
  }
  return s + "]}}}";
}

void BM_GetDictionaries(benchmark::State& state) {
  auto transport = std::make_shared<QORTimedTransport>(Answer(static_cast<int>(state.range(0))));
  QORCfgWebServices::SetTransport(transport);
  QORPLMID entity = QORPLMID::FromPhysicalId("ENT1");
  QORListValQORPLMID out;
  QORRunAfterTransport(
      state, *transport,
      [&] {
        if (QORCfgConfiguredEntityWebServices::GetDictionaries(entity, out) != S_OK || out.Size() != state.range(0))
          state.SkipWithError("GetDictionaries failed");
      },
      [&] { out.RemoveAll(); });
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_GetDictionaries)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetDictionaries_BareParse(benchmark::State& state) {
  QORBareParse(state, Answer(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_GetDictionaries_BareParse)->Arg(10000)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
