// Filterable-instance services: frozen-evolution membership and available
// effectivity domains.
#pragma once

#include <vector>

#include "QORCfgFilterableInfo.h"
#include "QORCfgNavWebServicesExport.h"
#include "QORLists.h"
#include "QORPLMID.h"
#include "QORSystem.h"

class QOR_CFGNAV_API QORCfgFilterableWebServices {
 public:
  QORCfgFilterableWebServices() = delete;

  // One flag per instance, in input order: 1 when it belongs to a frozen
  // evolution. The result is a result code (negative on failure).
  static long InstancesBelongToFrozenEvolution(const QORListValQORPLMID& in_Instances,
                                               QORListValQORBoolean& out_BelongToFrozenEvolution);
  // Completes the caller's records with their physical ids, available domains
  // and configured-change states.
  static long GetAvailableDomains(std::vector<QORCfgFilterableInfo>& inout_FilterableInfos);
};
