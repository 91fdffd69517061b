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
  QORCfgConfiguredEntityInfo(const QORCfgConfiguredEntityInfo& other) = default;
  /// Second copy form, from a record the caller discards right after.
  QORCfgConfiguredEntityInfo(QORCfgConfiguredEntityInfo& other)
      : QORCfgConfiguredEntityInfo(static_cast<const QORCfgConfiguredEntityInfo&>(other)) {}
  /// Copies or moves the record.
  ///@{
  QORCfgConfiguredEntityInfo(QORCfgConfiguredEntityInfo&&) = default;
  QORCfgConfiguredEntityInfo& operator=(const QORCfgConfiguredEntityInfo&) = default;
  QORCfgConfiguredEntityInfo& operator=(QORCfgConfiguredEntityInfo&&) = default;
  ///@}
  virtual ~QORCfgConfiguredEntityInfo();

  /// One line showing every member.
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
  QORCfgDictionaryInfo& operator=(const QORCfgDictionaryInfo&) = default;
  QORCfgDictionaryInfo& operator=(QORCfgDictionaryInfo&&) = default;
  ///@}
  virtual ~QORCfgDictionaryInfo();

  /// One line showing every member.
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
  QORCfgxRevisionGraphInfo& operator=(const QORCfgxRevisionGraphInfo&) = default;
  QORCfgxRevisionGraphInfo& operator=(QORCfgxRevisionGraphInfo&&) = default;
  ///@}
  virtual ~QORCfgxRevisionGraphInfo();

  /// One line showing every member.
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
QOR_PLATFORM_API bool QORCfgCriterionCodeOf(const QORUnicodeString& name, int32_t& out_code);

/// Identifier resolution by physical id.
class QOR_PLATFORM_API QORCfgFilteringNavServices {
 public:
  /// The one instance, made at the first call and never freed.
  static QORCfgFilteringNavServices* GetSingleton();

  /// Resolves every physical id in one batch: one map entry per distinct
  /// physical id, in order of first appearance; an id that cannot be
  /// resolved gets the null identifier.
  HRESULT GetPLMIDFromUUID(const std::vector<QORUnicodeString>& pids, QORPLMIDMap& out_map);
  /// The identifier stored in `map` for `pid`; QOR_E_PLMID_NOT_FOUND when the
  /// map holds no entry for it.
  HRESULT GetPLMIDFromPid(const QORPLMIDMap& map, const QORUnicodeString& pid, QORPLMID& out_id);
};

/// The attribute store: attribute values of objects (dictionary names and
/// marketing names) that the host application fills. A server's answers do
/// not fill it: without the host's values, the names stay empty.
class QOR_PLATFORM_API QORCfgModelServices {
 public:
  /// Fills the attributes named in `names` (A_name, A_MarketingName) of each
  /// record from the attribute store, by the record's identifier. A record
  /// the store does not know keeps empty values.
  ///@{
  static HRESULT GetAttributes(const QORListValQORUnicodeString& names, std::vector<QORCfgDictionaryInfo>& records);
  static HRESULT GetAttributes(const QORListValQORUnicodeString& names, QORListValQORCfgDictionaryInfo& records);
  ///@}

  /// The attribute store, filled by the host application (and tests), keyed by
  /// the object's physical id.
  static void SetAttribute(const QORUnicodeString& pid, const QORUnicodeString& attribute,
                           const QORUnicodeString& value);
  static void ClearAttributes();  ///< Empties the attribute store.
};
