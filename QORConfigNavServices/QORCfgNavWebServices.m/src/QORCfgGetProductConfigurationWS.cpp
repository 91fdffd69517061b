// Product-configuration service.
#include "QORCfgGetProductConfigurationWS.h"

#include "QORCfgNavFrame.h"

namespace {
PLMCfgInTraceClass g_traceObject("CfgMod", "");
PLMCfgInTraceClass* const g_trace = &g_traceObject;
constexpr const char* kFile = QORCfgNav::BaseName(__FILE__);
}  // namespace

HRESULT QORCfgGetProductConfigurationWS::GetProdConfInfo(const QORUnicodeString&, QOROmxOSet<QORPLMID>&) {
  (void)g_trace;
  (void)kFile;
  return E_FAIL;
}
