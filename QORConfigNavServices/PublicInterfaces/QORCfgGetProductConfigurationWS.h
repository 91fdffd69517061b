// Product-configuration service: the members of a product configuration.
#pragma once

#include "QORCfgNavWebServicesExport.h"
#include "QOROmxCollections.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

class QOR_CFGNAV_API QORCfgGetProductConfigurationWS {
 public:
  QORCfgGetProductConfigurationWS() = delete;

  // Inserts the identifiers of the members of the product configuration
  // `in_ProdConfId` into out_Members.
  static HRESULT GetProdConfInfo(const QORUnicodeString& in_ProdConfId, QOROmxOSet<QORPLMID>& out_Members);
};
