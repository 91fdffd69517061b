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

/// Configured-entity services: static operations about one configured object
/// or many at once. The caller owns every input and output. Failures are
/// reported by result code; memory running out passes through as
/// std::bad_alloc, and no request is ever sent half-built.
class QOR_CFGNAV_API QORCfgConfiguredEntityWebServices {
 public:
  QORCfgConfiguredEntityWebServices() = delete;

  /// Whether the object is unique in the database.
  ///
  /// \param in_Object the object asked about.
  /// \param out_Result set to 1 (unique) or 0 (not unique) when the call
  ///        succeeds; 1 under a test provider and for an object not yet saved
  ///        on the server. After a failure it is left as it was.
  /// \return the result of the web-service call (S_OK) on success; S_OK under
  ///         a test provider; the non-negative result of the remote-usage
  ///         check for an object not yet saved; on failure E_INVALIDARG (a
  ///         null object, or one the platform has no identifier for),
  ///         E_UNEXPECTED (the identifier is not simple), or the negative
  ///         result of the platform call that failed (the identifier checks,
  ///         the web-service call: QOR_E_WS_*, an HTTP status).
  static HRESULT IsUnique(QORBaseUnknown* in_Object, unsigned char& out_Result);

  /// Whether the object has configuration revisions.
  ///
  /// \param in_Object the object asked about.
  /// \param out_Result set to 1 (it has) or 0 (it has not) when the call
  ///        succeeds; 0 under a test provider and for an object not yet saved
  ///        on the server. After a failure it is left as it was.
  /// \return as for IsUnique: the web-service call's result on success, S_OK
  ///         under a test provider; on failure E_INVALIDARG, E_UNEXPECTED or
  ///         the failed platform call's negative result.
  static HRESULT HasConfigurationRevisions(QORBaseUnknown* in_Object, unsigned char& out_Result);

  /// Appends the identifiers of the configuration dictionaries attached to a
  /// configured entity.
  ///
  /// \param in_ConfiguredEntity the entity; must not be the null identifier.
  /// \param out_Dictionaries receives one identifier per dictionary, in the
  ///        answer's order, after what it already holds (it is not cleared).
  ///        It is appended to only once every dictionary is resolved: after a
  ///        failure, and when the entity is not configured, it is left as it
  ///        was.
  /// \return S_OK on success, for an entity that is not configured, under a
  ///         test provider and for an empty answer; on failure E_INVALIDARG
  ///         (null entity) or the negative result of the failed step (the
  ///         physical id, the web-service call, QOR_E_JSON_* for an answer
  ///         that does not parse or lacks a member, the batch resolution).
  static HRESULT GetDictionaries(const QORPLMID& in_ConfiguredEntity, QORListValQORPLMID& out_Dictionaries);

  /// Configuration context of many entities in one exchange: one entity
  /// record per entity, with its dictionaries, activated criteria and
  /// cross-revision graph, and one dictionary record per dictionary context.
  ///
  /// \param in_ConfiguredEntities the entities; none may be the null
  ///        identifier.
  /// \param out_ConfiguredEntityInfos receives one record per element of the
  ///        answer's "referencesInfo", after the records it already holds
  ///        (they are neither read nor changed). After an empty input, a test
  ///        provider, an empty answer or a failure before the answer is read
  ///        it is left as it was; after a later failure the records appended
  ///        before the stop stay, possibly incomplete (without identifier,
  ///        dictionaries or criteria when the failure came before them).
  /// \param out_DictionaryInfos receives one record per element of the
  ///        answer's "contextInfo", after the records it already holds; left
  ///        as it was or partly filled on the same paths.
  /// \return on success the result of the last resolution call (the batch,
  ///         a record's identifier or dictionaries, the dictionaries' names):
  ///         S_OK, or that call's positive result; S_FALSE for an empty input list; S_OK under a test
  ///         provider and for an empty answer; on failure E_INVALIDARG (a null
  ///         entity), E_FAIL ("referencesInfo" of another count than the
  ///         input, a "referencePID" that names no input entity), or the
  ///         negative result of the failed step (a physical id, the
  ///         web-service call, QOR_E_JSON_* for the answer, a resolution, the
  ///         dictionaries' names). A graph whose identifier does not resolve
  ///         keeps an empty `xRevisionGraphId` and changes no result.
  static HRESULT GetInfo(const QORListValQORPLMID& in_ConfiguredEntities,
                         std::vector<QORCfgConfiguredEntityInfo>& out_ConfiguredEntityInfos,
                         std::vector<QORCfgDictionaryInfo>& out_DictionaryInfos);

  /// The same query for callers that hold record lists, without the
  /// cross-revision part: the records' cross-revision members stay as
  /// constructed.
  ///
  /// \param in_ConfiguredEntities the entities; none may be the null
  ///        identifier.
  /// \param out_ConfiguredEntityInfos receives one record per element of the
  ///        answer's "referencesInfo", after the records it already holds;
  ///        left as it was or partly filled on the paths given for the vector
  ///        form.
  /// \param out_DictionaryInfos receives one record per element of the
  ///        answer's "contextInfo", after the records it already holds; left
  ///        as it was or partly filled on the same paths.
  /// \return as for the vector form, except that E_FAIL for a
  ///         "referencePID" cannot occur.
  static HRESULT GetInfo(const QORListValQORPLMID& in_ConfiguredEntities,
                         QORListValQORCfgConfiguredEntityInfo& out_ConfiguredEntityInfos,
                         QORListValQORCfgDictionaryInfo& out_DictionaryInfos);

 private:
  /// Sends the single-entity information request and gives the answer
  /// lower-cased, without quotes and blanks.
  ///
  /// \param in_Object the object asked about.
  /// \param in_Query the text after "?" in the request path.
  /// \param out_Answer the normalised answer; "not_yet_in_database" for an
  ///        object not yet saved on the server; untouched under a test
  ///        provider and when a check fails; as the platform left it when the
  ///        web-service call fails.
  /// \return the web-service call's result, or the failed step's.
  static HRESULT CallInternalGetInfo(QORBaseUnknown* in_Object, const QORUnicodeString& in_Query,
                                     QORUnicodeString& out_Answer);
};
