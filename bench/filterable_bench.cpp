// The filterable-instance operations on answers of 100,000 instances, beside
// a bare parse of the same text. The answers name the instances in the
// reverse order of the request, so every element is matched by physical id.
#include <memory>
#include <string>
#include <vector>

#include "QORCfgFilterableWebServices.h"
#include "bench_support.h"
#include "reference/filterable_ref.h"

namespace {
// Times two operations that take a list of instances and return facts about them, each against a
// generated answer and a paired reference. Both benchmarks follow one path: build the answer,
// install the transport, fill the inputs with the same ids, then pass call, check, reset and
// reference to QORBenchPaired. The first operation writes a separate list of flags, while the
// second writes into the records that also carry its input, so their reset steps differ.
std::string PidOf(int i) { return "PID" + std::to_string(100000000 + i) + "A5C7E9B1D3F5"; }

std::string FrozenAnswer(int n) {
  std::string s = "{\"resources\":[";
  for (int i = n - 1; i >= 0; --i) {
    // Instances whose index divides by 3 are frozen: 0, 3 and 6 say Yes, 1 and 2 say No. The check
    // relies on this pattern.
    s += "{\"identifier\":\"" + PidOf(i) + "\",\"isFrozenEvolution\":\"" + (i % 3 ? "No" : "Yes") + "\"}";
    if (i) s += ',';
  }
  return s + "]}";
}

const char* const kTypes[] = {"EVOLUTION", "VARIANT", "EVOLUTION_AND_VARIANT", "CONFIG_CHANGE", "NONE"};
const char* const kChanges[] = {"ALL_CHANGES_COMPLETED", "AT_LEAST_ONE_ACTIVE_CHANGE", "NO_CHANGE"};

std::string DomainsAnswer(int n) {
  std::string s = "{\"status\":\"Success\",\"availableDomains\":[";
  for (int i = n - 1; i >= 0; --i) {
    // The two cycles have lengths 5 and 3, so all 15 pairings occur before they repeat. Instance 7
    // gets kTypes[2] and kChanges[1], that is EVOLUTION_AND_VARIANT with
    // AT_LEAST_ONE_ACTIVE_CHANGE.
    s += "{\"physicalID\":\"" + PidOf(i) + "\",\"effectivitytype\":\"" + kTypes[i % 5] + "\",\"configuredChange\":\"" +
         kChanges[i % 3] + "\"}";
    if (i) s += ',';
  }
  return s + "]}";
}

std::string Row(const char* operation, int n) { return std::string(operation) + "/" + std::to_string(n / 1000) + "k"; }

void BM_InstancesBelongToFrozenEvolution(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto transport = std::make_shared<QORTimedTransport>(FrozenAnswer(n));
  QORCfgWebServices::SetTransport(transport);
  QORListValQORPLMID instances;
  for (int i = 0; i < n; ++i) instances.Append(QORPLMID::FromPhysicalId(PidOf(i)));
  QORListValQORBoolean out;
  HRESULT rc = S_OK;
  auto call = [&] {
    rc = QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(instances, out);
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    // The count must be right before the loop below indexes the list from 1 to n.
    if (rc != S_OK || out.Size() != n) return "InstancesBelongToFrozenEvolution: wrong count";
    int frozen = 0;
    for (int i = 1; i <= n; ++i) frozen += out[i] != 0;
    // There are (n + 2) / 3 multiples of 3 from 0 to n - 1, the division rounding up: 33334 for n
    // = 100000. The list counts from 1, so out[1], out[2] and out[4] belong to instances 0, 1 and
    // 3, expected to be Yes, No and Yes.
    if (frozen != (n + 2) / 3 || out[1] != 1 || out[2] != 0 || out[4] != 1)
      return "InstancesBelongToFrozenEvolution: wrong flags";
    return nullptr;
  };
  struct Ref : QORRefFrozen {
    using QORRefFrozen::QORRefFrozen;
    const QORTimedTransport* transport = nullptr;
    const QORListValQORBoolean* op = nullptr;
    const char* Differs() const {
      if (transport->LastRequest().body != body)
        return "InstancesBelongToFrozenEvolution: the reference's request differs";
      if (out.Items() != op->Items()) return "InstancesBelongToFrozenEvolution: the reference's flags differ";
      return nullptr;
    }
  } ref(transport->Text(), instances);
  ref.transport = transport.get();
  // The reference keeps a pointer to the list because its contents change with each call, and
  // Differs has to see the latest ones.
  ref.op = &out;
  QORBenchPaired(
      state, Row("InstancesBelongToFrozenEvolution", n), *transport, {4.5, 3.5}, call, check, [&] { out.RemoveAll(); },
      ref);
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_InstancesBelongToFrozenEvolution)
    ->Arg(100000)
    ->Iterations(21)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetAvailableDomains(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto transport = std::make_shared<QORTimedTransport>(DomainsAnswer(n));
  QORCfgWebServices::SetTransport(transport);
  std::vector<QORCfgFilterableInfo> records(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // plmid and compiledForm are the input half of a record. They are set once here and left alone
    // by the reset, so repeated calls start from the same input.
    records[static_cast<size_t>(i)].plmid = QORPLMID::FromPhysicalId(PidOf(i));
    records[static_cast<size_t>(i)].compiledForm = QORBinary(std::string("compiled form ") + std::to_string(i));
  }
  HRESULT rc = S_OK;
  auto call = [&] {
    rc = QORCfgFilterableWebServices::GetAvailableDomains(records);
    return transport->SinceHandOver();
  };
  auto check = [&]() -> const char* {
    if (rc != S_OK) return "GetAvailableDomains failed";
    int withDomain = 0;
    for (const QORCfgFilterableInfo& record : records) withDomain += record.hasAvailableDomain != 0;
    // Instance 2: both domains, no active change and not all completed.
    const QORCfgFilterableInfo& r = records[2];
    // records is a plain vector counted from 0, so records[2] is instance 2, unlike the lists
    // counted from 1 in the other benchmark. The run needs at least three records for this index
    // to exist.
    if (withDomain == 0 || r.pid != PidOf(2).c_str() || r.domains != std::vector<int32_t>{4, 5} ||
        !r.hasAvailableDomain)
      return "GetAvailableDomains: wrong records";
    return nullptr;
  };
  // Clears just the fields that the check and the reference look at as results, so values left by
  // one call cannot make the next one appear correct.
  auto reset = [&] {
    for (QORCfgFilterableInfo& record : records) {
      record.pid = QORUnicodeString();
      record.hasAvailableDomain = record.hasConfiguredChange = record.allChangesCompleted = 0;
      // Swapping with an empty temporary gives up the vector's storage as well as its elements.
      // With clear() the capacity would normally stay, and later calls could fill the records
      // without allocating.
      std::vector<int32_t>().swap(record.domains);
    }
  };
  struct Ref : QORRefDomains {
    using QORRefDomains::QORRefDomains;
    const QORTimedTransport* transport = nullptr;
    const std::vector<QORCfgFilterableInfo>* op = nullptr;
    const HRESULT* opRc = nullptr;
    const char* Differs() const {
      if (transport->LastRequest().body != body) return "GetAvailableDomains: the reference's request differs";
      // The unqualified rc is the reference's own result, while opRc points to the benchmark's
      // local, which each call overwrites.
      if (rc != *opRc) return "GetAvailableDomains: the reference's result differs";
      // Records are compared by position, so the reference must keep them in the same order and
      // number as the benchmark's vector.
      for (size_t i = 0; i < records.size(); ++i) {
        const QORCfgFilterableInfo &a = records[i], &b = (*op)[i];
        if (a.pid != b.pid || a.domains != b.domains || a.hasAvailableDomain != b.hasAvailableDomain ||
            a.hasConfiguredChange != b.hasConfiguredChange || a.allChangesCompleted != b.allChangesCompleted)
          return "GetAvailableDomains: the reference's records differ";
      }
      return nullptr;
    }
  } ref(transport->Text(), records);
  ref.transport = transport.get();
  ref.op = &records;
  ref.opRc = &rc;
  QORBenchPaired(state, Row("GetAvailableDomains", n), *transport, {4.5, 3.5}, call, check, reset, ref);
  QORCfgWebServices::SetTransport(nullptr);
}
BENCHMARK(BM_GetAvailableDomains)->Arg(100000)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
