/// \file
/// A filterable instance, as given to and completed by
/// QORCfgFilterableWebServices::GetAvailableDomains.
#pragma once

#include <cstdint>
#include <vector>

#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

/// Domain codes. The values 0 to 3 belong to other domains.
enum QORCfgDomainType : int32_t {
  QORCfgDomain_Evolution = 4,  ///< the evolution domain
  QORCfgDomain_Variant = 5     ///< the variant domain
};

/// One filterable instance: the caller fills `instance`, `plmid`, `label` and
/// `compiledForm`; GetAvailableDomains writes `pid` and, for the records the
/// answer names, the three flags and the domains.
struct QORCfgFilterableInfo {
  /// The caller's own object for this instance; never read or written by the
  /// library.
  QORBaseUnknown* instance = nullptr;
  /// Physical id, written by GetAvailableDomains for every record.
  QORUnicodeString pid;
  /// The instance's identifier, set by the caller; must not be null.
  QORPLMID plmid;
  /// Whether the answer gave the instance a known effectivity type.
  QORBoolean hasAvailableDomain = 0;
  /// Whether the instance has at least one configured change.
  QORBoolean hasConfiguredChange = 0;
  /// Whether all configured changes of the instance are completed.
  QORBoolean allChangesCompleted = 0;
  /// Available domains (QORCfgDomainType values), in the order appended.
  std::vector<int32_t> domains;
  /// The caller's display text for the instance; never read or written by
  /// the library.
  QORUnicodeString label;
  /// The instance's compiled form, set by the caller.
  QORBinary compiledForm;
};
