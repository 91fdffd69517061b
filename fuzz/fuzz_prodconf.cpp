// Product-configuration members under arbitrary answers.
#include <cstdlib>

#include "PLMCfgInTraceClass.h"
#include "QORCfgGetProductConfigurationWS.h"
#include "fuzz_ops.h"

// Odd selectors run with tracing on, so the value lines and the count on
// standard output are built from the answer too.
void FuzzProdConf(QORScriptedTransport& transport, unsigned selector, const std::string& answer) {
  transport.SetDefault(answer);
  const bool traced = selector % 2 == 1;
  FuzzTracing(traced);
  QOROmxOSet<QORPLMID> members;
  members.Insert(QORPLMID::FromPhysicalId("EXISTING"));
  const HRESULT rc = QORCfgGetProductConfigurationWS::GetProdConfInfo("PC1", members);
  FuzzTracing(false);
  // Only these results exist with a transport that always answers; anything
  // else, or a set that lost its entry or changed on a failure, is a fault.
  if (rc != S_OK && rc != E_FAIL) std::abort();
  if (!members.Contains(QORPLMID::FromPhysicalId("EXISTING"))) std::abort();
  if (rc == E_FAIL && members.Size() != 1) std::abort();
}
