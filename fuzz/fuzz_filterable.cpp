// Filterable-instance operations under arbitrary answers.
#include <cstdlib>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgFilterableWebServices.h"
#include "fuzz_ops.h"

namespace {
// Three instances, one of them twice, so matching by physical id is driven
// by the answer's identifiers.
const char* const kPids[] = {"P1", "P2", "P1"};

void Frozen() {
  QORListValQORPLMID instances;
  for (const char* pid : kPids) instances.Append(QORPLMID::FromPhysicalId(pid));
  QORListValQORBoolean flags;
  flags.Append(1);
  const HRESULT rc = QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(instances, flags);
  // After the request the list is empty, or holds one flag per instance on
  // success; the same instance always gets the same flag.
  if (rc < 0 && flags.Size() != 0) std::abort();
  if (flags.Size() != 0 && flags.Size() != 3) std::abort();
  if (flags.Size() == 3 && flags[1] != flags[3]) std::abort();
  for (QORBoolean f : flags)
    if (f > 1) std::abort();
}

void Domains() {
  std::vector<QORCfgFilterableInfo> records(3);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].plmid = QORPLMID::FromPhysicalId(kPids[i]);
    records[i].compiledForm = QORBinary(std::string("CF"));
    records[i].domains = {1};
  }
  QORCfgFilterableWebServices::GetAvailableDomains(records);
  // The vector keeps its length and every pid; members are only ever the
  // caller's or set from the tables.
  if (records.size() != 3) std::abort();
  for (size_t i = 0; i < records.size(); ++i) {
    const QORCfgFilterableInfo& r = records[i];
    if (r.pid != kPids[i]) std::abort();
    const bool untouched = r.domains == std::vector<int32_t>{1};
    if (!untouched) {
      if (r.domains.size() > 2 || r.hasAvailableDomain != (r.domains.empty() ? 0 : 1)) std::abort();
      for (int32_t code : r.domains)
        if (code != QORCfgDomain_Evolution && code != QORCfgDomain_Variant) std::abort();
    }
  }
  // Records with the same physical id are always set alike.
  if (records[0].domains != records[2].domains || records[0].hasConfiguredChange != records[2].hasConfiguredChange ||
      records[0].allChangesCompleted != records[2].allChangesCompleted)
    std::abort();
}
}  // namespace

// Selector bit 0 picks the operation, bit 1 turns tracing on (so the value
// lines are built from the answer too).
void FuzzFilterable(QORScriptedTransport& transport, unsigned selector, const std::string& answer) {
  transport.SetDefault(answer);
  FuzzTracing((selector & 2) != 0);
  if (selector & 1)
    Domains();
  else
    Frozen();
  FuzzTracing(false);
}
