// Filterable-instance services.
#include "QORCfgFilterableWebServices.h"

#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"

namespace {
PLMCfgInTraceClass g_traceObject("QORCfgFilterableWebServices", "CfgNav");
PLMCfgInTraceClass* const g_trace = &g_traceObject;
constexpr const char* kFile = QORCfgNav::BaseName(__FILE__);
}  // namespace

long QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(const QORListValQORPLMID&, QORListValQORBoolean&) {
  (void)g_trace;
  (void)kFile;
  return E_FAIL;
}

long QORCfgFilterableWebServices::GetAvailableDomains(std::vector<QORCfgFilterableInfo>&) { return E_FAIL; }
