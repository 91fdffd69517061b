// Configured-entity services: uniqueness and configuration revisions of one
// object, the dictionaries of a configured entity, and the configuration
// context of many entities at once.
#pragma once

#include <vector>

#include "QORCfgNavWebServicesExport.h"
#include "QORCfgNavigationServices.h"
#include "QORLists.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

class QOR_CFGNAV_API QORCfgConfiguredEntityWebServices {
 public:
  QORCfgConfiguredEntityWebServices() = delete;

  // Whether the object is unique in the database (1) or not (0).
  static HRESULT IsUnique(QORBaseUnknown* in_Object, unsigned char& out_Result);
  // Whether the object has configuration revisions (1) or not (0).
  static HRESULT HasConfigurationRevisions(QORBaseUnknown* in_Object, unsigned char& out_Result);

  // Appends the identifiers of the configuration dictionaries attached to
  // the configured entity to out_Dictionaries.
  static HRESULT GetDictionaries(const QORPLMID& in_ConfiguredEntity, QORListValQORPLMID& out_Dictionaries);

  // Configuration context of many entities, in one exchange: one entity record
  // per entity (with its cross-revision graph) and one dictionary record per
  // dictionary context. The output vectors are passed empty.
  static HRESULT GetInfo(const QORListValQORPLMID& in_ConfiguredEntities,
                         std::vector<QORCfgConfiguredEntityInfo>& out_ConfiguredEntityInfos,
                         std::vector<QORCfgDictionaryInfo>& out_DictionaryInfos);
  // The same for callers holding record lists, without cross-revision graphs.
  static HRESULT GetInfo(const QORListValQORPLMID& in_ConfiguredEntities,
                         QORListValQORCfgConfiguredEntityInfo& out_ConfiguredEntityInfos,
                         QORListValQORCfgDictionaryInfo& out_DictionaryInfos);

 private:
  // Sends the single-entity information request with `in_Query` (the text
  // after "?") and gives the answer lower-cased, without quotes and blanks.
  static HRESULT CallInternalGetInfo(QORBaseUnknown* in_Object, const QORUnicodeString& in_Query,
                                     QORUnicodeString& out_Answer);
};
