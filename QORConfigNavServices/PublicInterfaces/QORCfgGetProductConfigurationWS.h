// Product-configuration service: the members of a product configuration.
#pragma once

#include "QORCfgNavWebServicesExport.h"
#include "QOROmxCollections.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

/// Product-configuration service. Failures are reported by result code;
/// memory running out passes through as std::bad_alloc.
class QOR_CFGNAV_API QORCfgGetProductConfigurationWS {
 public:
  QORCfgGetProductConfigurationWS() = delete;

  /// Inserts the identifiers of the members of a product configuration into
  /// the caller's set.
  ///
  /// \param in_ProdConfId the product configuration's id, the last segment
  ///        of the request path (percent-encoded on the way).
  /// \param out_Members receives each member's identifier once; it is not
  ///        cleared. After a failure, and when the identifiers cannot be
  ///        resolved, it is left as it was.
  /// \return S_OK on success; S_FALSE when the look-up of the members'
  ///         identifiers does not succeed; E_FAIL when the answer does not
  ///         parse; the web-service call's negative result when it fails.
  static HRESULT GetProdConfInfo(const QORUnicodeString& in_ProdConfId, QOROmxOSet<QORPLMID>& out_Members);
};
