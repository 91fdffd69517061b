// The filterable-instance operations on answers of 10,000 and 100,000
// instances, beside a bare parse of the same text. The answers name the
// instances in the reverse order of the request, so every element is matched
// by physical id.
#include <memory>
#include <string>
#include <vector>

#include "QORCfgFilterableWebServices.h"
#include "bench_support.h"

namespace {
std::string PidOf(int i) { return "PID" + std::to_string(100000000 + i) + "A5C7E9B1D3F5"; }

std::string FrozenAnswer(int n) {
  std::string s = "{\"resources\":[";
  for (int i = n - 1; i >= 0; --i) {
    s += "{\"identifier\":\"" + PidOf(i) + "\",\"isFrozenEvolution\":\"" + (i % 3 ? "No" : "Yes") + "\"}";
    if (i) s += ',';
  }
  return s + "]}";
}

std::string DomainsAnswer(int n) {
  static const char* const kTypes[] = {"EVOLUTION", "VARIANT", "EVOLUTION_AND_VARIANT", "CONFIG_CHANGE", "NONE"};
  static const char* const kChanges[] = {"ALL_CHANGES_COMPLETED", "AT_LEAST_ONE_ACTIVE_CHANGE", "NO_CHANGE"};
  std::string s = "{\"status\":\"Success\",\"availableDomains\":[";
  for (int i = n - 1; i >= 0; --i) {
    s += "{\"physicalID\":\"" + PidOf(i) + "\",\"effectivitytype\":\"" + kTypes[i % 5] + "\",\"configuredChange\":\"" +
         kChanges[i % 3] + "\"}";
    if (i) s += ',';
  }
  return s + "]}";
}

void BM_InstancesBelongToFrozenEvolution(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto transport = std::make_shared<QORTimedTransport>(FrozenAnswer(n));
  QORCfgWebServices::SetTransport(transport);
  QORListValQORPLMID instances;
  for (int i = 0; i < n; ++i) instances.Append(QORPLMID::FromPhysicalId(PidOf(i)));
  QORRunAfterTransport(state, *transport, [&] {
    QORListValQORBoolean out;
    if (QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(instances, out) != S_OK || out.Size() != n ||
        out[1] != 1 || out[2] != 0)
      state.SkipWithError("InstancesBelongToFrozenEvolution failed");
  });
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_InstancesBelongToFrozenEvolution)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_InstancesBelongToFrozenEvolution_BareParse(benchmark::State& state) {
  QORBareParse(state, FrozenAnswer(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_InstancesBelongToFrozenEvolution_BareParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GetAvailableDomains(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto transport = std::make_shared<QORTimedTransport>(DomainsAnswer(n));
  QORCfgWebServices::SetTransport(transport);
  std::vector<QORCfgFilterableInfo> records(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    records[static_cast<size_t>(i)].plmid = QORPLMID::FromPhysicalId(PidOf(i));
    records[static_cast<size_t>(i)].compiledForm = QORBinary(std::string("compiled form ") + std::to_string(i));
  }
  QORRunAfterTransport(state, *transport, [&] {
    if (QORCfgFilterableWebServices::GetAvailableDomains(records) != S_OK || records[2].domains.size() != 2)
      state.SkipWithError("GetAvailableDomains failed");
  });
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_GetAvailableDomains)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetAvailableDomains_BareParse(benchmark::State& state) {
  QORBareParse(state, DomainsAnswer(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_GetAvailableDomains_BareParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
