/// \file
/// Navigation services of the stand-in platform: identifier resolution by
/// physical id, dictionary attributes, and the configuration records with
/// their lists and criterion codes.
#pragma once

#include <cstdint>
#include <vector>

#include "QORLists.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

/// One configured entity.
class QOR_PLATFORM_API QORCfgConfiguredEntityInfo {
 public:
  QORCfgConfiguredEntityInfo() = default;
  /// Copies the record.
  /// \param other the record to copy.
  QORCfgConfiguredEntityInfo(const QORCfgConfiguredEntityInfo& other) = default;
  /// Second copy form, from a record the caller discards right after.
  /// \param other the record to copy; it is left unchanged.
  QORCfgConfiguredEntityInfo(QORCfgConfiguredEntityInfo& other)
      : QORCfgConfiguredEntityInfo(static_cast<const QORCfgConfiguredEntityInfo&>(other)) {}
  /// Moves the record.
  QORCfgConfiguredEntityInfo(QORCfgConfiguredEntityInfo&&) = default;
  /// Replaces every member by a copy of, or those moved from, another record.
  /// \return this record.
  ///@{
  QORCfgConfiguredEntityInfo& operator=(const QORCfgConfiguredEntityInfo&) = default;
  QORCfgConfiguredEntityInfo& operator=(QORCfgConfiguredEntityInfo&&) = default;
  ///@}
  virtual ~QORCfgConfiguredEntityInfo();

  /// One line showing every member.
  /// \return "ConfiguredEntityInfo" and each member as name=value, the
  ///         lists in brackets, a null identifier as "null".
  QORUnicodeString toString() const;

  QORUnicodeString pid;                 ///< The entity's physical id.
  QORPLMID plmid;                       ///< The entity's identifier.
  QORListValQORPLMID dictionaries;      ///< Identifiers of the dictionaries attached to it.
  QORRawCollint criteria;               ///< Criterion codes (QORCfgCriterionCode) of its criteria.
  QORBoolean hasXRevisionGraph = 0;     ///< Whether it has a cross-revision graph.
  QORPLMID xRevisionGraphId;            ///< The graph's identifier.
  QORUnicodeString xRevisionGraphName;  ///< The graph's name.
};

/// One configuration dictionary, with the attributes GetAttributes fetches.
class QOR_PLATFORM_API QORCfgDictionaryInfo {
 public:
  QORCfgDictionaryInfo() = default;
  /// Copies or moves the record.
  ///@{
  QORCfgDictionaryInfo(const QORCfgDictionaryInfo&) = default;
  QORCfgDictionaryInfo(QORCfgDictionaryInfo&&) = default;
  ///@}
  /// Replaces every member by a copy of, or those moved from, another record.
  /// \return this record.
  ///@{
  QORCfgDictionaryInfo& operator=(const QORCfgDictionaryInfo&) = default;
  QORCfgDictionaryInfo& operator=(QORCfgDictionaryInfo&&) = default;
  ///@}
  virtual ~QORCfgDictionaryInfo();

  /// One line showing every member.
  /// \return "DictionaryInfo" and each member as name=value, a null
  ///         identifier as "null".
  QORUnicodeString toString() const;

  QORUnicodeString pid;  ///< The dictionary's physical id.
  QORPLMID plmid;        ///< The dictionary's identifier.
  /// Attribute values, filled by QORCfgModelServices::GetAttributes from the
  /// host's attribute store (empty when the store does not know the record).
  QORUnicodeString name;
  QORUnicodeString marketingName;  ///< See name.
};

/// One cross-revision graph.
class QOR_PLATFORM_API QORCfgxRevisionGraphInfo {
 public:
  QORCfgxRevisionGraphInfo() = default;
  /// Copies or moves the record.
  ///@{
  QORCfgxRevisionGraphInfo(const QORCfgxRevisionGraphInfo&) = default;
  QORCfgxRevisionGraphInfo(QORCfgxRevisionGraphInfo&&) = default;
  ///@}
  /// Replaces every member by a copy of, or those moved from, another record.
  /// \return this record.
  ///@{
  QORCfgxRevisionGraphInfo& operator=(const QORCfgxRevisionGraphInfo&) = default;
  QORCfgxRevisionGraphInfo& operator=(QORCfgxRevisionGraphInfo&&) = default;
  ///@}
  virtual ~QORCfgxRevisionGraphInfo();

  /// One line showing every member.
  /// \return "xRevisionGraphInfo" and each member as name=value, a null
  ///         identifier as "null".
  QORUnicodeString toString() const;

  QORUnicodeString pid;   ///< The graph's physical id.
  QORUnicodeString name;  ///< The graph's name, as the answer gives it.
  QORPLMID plmid;         ///< The graph's identifier.
};

typedef QORListVal<QORCfgConfiguredEntityInfo> QORListValQORCfgConfiguredEntityInfo;  ///< A list of entity records.
typedef QORListVal<QORCfgDictionaryInfo> QORListValQORCfgDictionaryInfo;              ///< A list of dictionary records.

/// Criterion codes, by the server's criterion name (exact, case-sensitive).
enum QORCfgCriterionCode : int32_t {
  QORCfgCriterion_ProductState = 21,
  QORCfgCriterion_ManufacturingPlan = 22,
  QORCfgCriterion_Unit = 23,
  QORCfgCriterion_GlobalDate = 24,
  QORCfgCriterion_ContextualDate = 25,
  QORCfgCriterion_Milestone = 26,
  QORCfgCriterion_Feature = 31
};
/// True and the code when `name` is one of the criterion names; false for any
/// other text.
/// \param name the server's criterion name ("productState", "unit", ...).
/// \param out_code the criterion's code (QORCfgCriterionCode) when the name
///        is known; left as it was otherwise.
/// \return true when \a name is a criterion name.
QOR_PLATFORM_API bool QORCfgCriterionCodeOf(const QORUnicodeString& name, int32_t& out_code);

/// Identifier resolution by physical id.
class QOR_PLATFORM_API QORCfgFilteringNavServices {
 public:
  /// The one instance, made at the first call and never freed.
  /// \return the instance; never null.
  static QORCfgFilteringNavServices* GetSingleton();

  /// Resolves every physical id in one batch: one map entry per distinct
  /// physical id, in order of first appearance; an id that cannot be
  /// resolved gets the null identifier.
  /// \param pids the physical ids, duplicates allowed.
  /// \param out_map the map the entries go to; entries it already holds are
  ///        kept, and a physical id it already holds keeps its identifier.
  /// \return S_OK; the fault's result when one is set for the call
  ///         (QORPlatformFaults), the map then left as it was.
  HRESULT GetPLMIDFromUUID(const std::vector<QORUnicodeString>& pids, QORPLMIDMap& out_map);
  /// The identifier stored in `map` for `pid`; QOR_E_PLMID_NOT_FOUND when the
  /// map holds no entry for it.
  /// \param map the map filled by GetPLMIDFromUUID.
  /// \param pid the physical id to look up (exact text).
  /// \param out_id on success the identifier stored for \a pid (the null
  ///        identifier for one that was not resolved); left as it was on
  ///        failure.
  /// \return S_OK; QOR_E_PLMID_NOT_FOUND when the map holds no entry for
  ///         \a pid; the fault's result when one is set for the call
  ///         (QORPlatformFaults).
  HRESULT GetPLMIDFromPid(const QORPLMIDMap& map, const QORUnicodeString& pid, QORPLMID& out_id);
};

/// The attribute store: attribute values of objects (dictionary names and
/// marketing names) that the host application fills. A server's answers do
/// not fill it: without the host's values, the names stay empty.
class QOR_PLATFORM_API QORCfgModelServices {
 public:
  /// Fills the attributes named in `names` (A_name, A_MarketingName) of each
  /// record from the attribute store, by the physical id of the record's
  /// identifier. A value the store does not hold is left as the record has it
  /// (empty in a fresh record).
  /// \param names the attribute names; other names are ignored.
  /// \param records the records, their `plmid` set; only `name` and
  ///        `marketingName` are written.
  /// \return S_OK; the fault's result when one is set for the call
  ///         (QORPlatformFaults), the records then left as they were.
  ///@{
  static HRESULT GetAttributes(const QORListValQORUnicodeString& names, std::vector<QORCfgDictionaryInfo>& records);
  static HRESULT GetAttributes(const QORListValQORUnicodeString& names, QORListValQORCfgDictionaryInfo& records);
  ///@}

  /// Sets one value of the attribute store, which the host application (and
  /// tests) fill, keyed by the object's physical id.
  /// \param pid the object's physical id.
  /// \param attribute the attribute's name (A_name, A_MarketingName).
  /// \param value the value, replacing the one the store held.
  static void SetAttribute(const QORUnicodeString& pid, const QORUnicodeString& attribute,
                           const QORUnicodeString& value);
  static void ClearAttributes();  ///< Empties the attribute store.
};
