// Filterable-instance services: frozen-evolution membership and available
// effectivity domains.
#pragma once

#include <vector>

#include "QORCfgFilterableInfo.h"
#include "QORCfgNavWebServicesExport.h"
#include "QORLists.h"
#include "QORPLMID.h"
#include "QORSystem.h"

/// Filterable-instance services. Failures are reported by result code;
/// memory running out passes through as std::bad_alloc, and no request is
/// ever sent half-built.
class QOR_CFGNAV_API QORCfgFilterableWebServices {
 public:
  QORCfgFilterableWebServices() = delete;

  /// Whether each instance belongs to a frozen evolution.
  ///
  /// \param in_Instances the instances; must not be empty.
  /// \param out_BelongToFrozenEvolution on success exactly one flag per
  ///        instance, in input order (1: it belongs), whatever it held before.
  ///        Left as it was for an empty input and when the physical ids cannot
  ///        be had; under a test provider it keeps what it held, followed by
  ///        one 0 per instance; on every other failure, and for an empty
  ///        answer, it is empty.
  /// \return S_OK (or the last read's non-negative result) on success, under
  ///         a test provider and for an empty answer; on failure E_INVALIDARG
  ///         (no instances), E_FAIL (another number of answer elements than
  ///         instances, or an instance the answer does not name), or the
  ///         negative result of the failed step (the physical ids, the
  ///         web-service call, QOR_E_JSON_* for the answer).
  static long InstancesBelongToFrozenEvolution(const QORListValQORPLMID& in_Instances,
                                               QORListValQORBoolean& out_BelongToFrozenEvolution);

  /// Completes the caller's records with their physical ids, available
  /// domains and configured-change states. The vector's length and order
  /// never change.
  ///
  /// \param inout_FilterableInfos the records: the caller sets `plmid` (not
  ///        null) and `compiledForm`. Left untouched for an empty vector, a
  ///        null `plmid` and a failed physical-id batch. Once the physical ids
  ///        are had, every record's `pid` is written, also under a test
  ///        provider and on every later failure; when too few come, `pid` is
  ///        written up to the first record without one and std::out_of_range
  ///        ("invalid vector subscript") is thrown. The domain members are
  ///        reset and set only in the records an answer element names, by
  ///        the elements read before a failure stopped the walk.
  /// \return S_OK, or the last element's read result, on success;
  ///         S_PARTIALLY_FAILED when the server's status says so; S_OK under
  ///         a test provider and for an empty answer; on failure E_INVALIDARG
  ///         (no records, a null `plmid`), E_NOT_INDEXED (status "Failed"),
  ///         or the negative result of the failed step (the physical ids, a
  ///         compiled form's text, the web-service call, QOR_E_JSON_* for the
  ///         answer).
  static long GetAvailableDomains(std::vector<QORCfgFilterableInfo>& inout_FilterableInfos);
};
