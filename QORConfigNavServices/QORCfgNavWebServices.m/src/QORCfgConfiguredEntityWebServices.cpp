// Configured-entity services.
#include "QORCfgConfiguredEntityWebServices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"
#include "QORCfgNavIndexes.h"
#include "QORCfgNavigationServices.h"
#include "QORCfgWebServices.h"
#include "QOROmxCollections.h"
#include "QOROmxJson.h"

using QORCfgNav::Add;
using QORCfgNav::At;
using QORCfgNav::CountOf;
using QORCfgNav::EnvSwitch;
using QORCfgNav::Exchange;
using QORCfgNav::Frame;
using QORCfgNav::GraphTargets;
using QORCfgNav::KnownEntities;
using QORCfgNav::ListIndex;
using QORCfgNav::ReserveIfEmpty;

namespace {
PLMCfgInTraceClass g_traceObject("QORCfgConfiguredEntityWebServices", "CfgNav");
PLMCfgInTraceClass* const g_trace = &g_traceObject;
constexpr const char* kFile = QORCfgNav::BaseName(__FILE__);

// The answer of an object that is not saved on the server yet.
const QORUnicodeString g_notYetInDatabase("not_yet_in_database");

constexpr const char* kGetConfiguredObjectInfo =
    "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:";

// The single-entity call's identifier must be simple; `remote` tells whether
// the server knows it.
HRESULT CheckIdentifier(const Frame& frame, const QORPLMID& plmid, QORBoolean& remote) {
  QORBoolean simple = 0;
  QORPLMID_Simple simpleId;
  HRESULT rc = plmid.IsSimple(simple, simpleId);
  if (rc < 0) {
    QOR_ERROR("ERROR: QORPLMID::IsSimple FAILED. ");
    return rc;
  }
  if (!simple) {
    QOR_ERROR("ERROR: QORPLMID::IsSimple is FALSE. ");
    return E_UNEXPECTED;
  }
  rc = plmid.IsValidForRemoteUsage(remote);
  if (rc < 0) QOR_ERROR("ERROR: IsValidForRemoteUsage failed");
  return rc;
}
}  // namespace

extern "C" int VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices() { return 1; }

HRESULT QORCfgConfiguredEntityWebServices::CallInternalGetInfo(QORBaseUnknown* in_Object,
                                                               const QORUnicodeString& in_Query,
                                                               QORUnicodeString& out_Answer) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::CallInternalGetInfo(QORBaseUnknown*, const "
              "QORUnicodeString&, QORUnicodeString&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    const QORUnicodeString method("GET");
    QORUnicodeString path(kGetConfiguredObjectInfo);

    if (QORCfgInfraServices::IsATSTProvider()) {
      QOR_STEP("Disable web service call as it's a TST provider ODT");
      return S_OK;
    }

    QORPLMID plmid;
    HRESULT rc = QORCfgInfraServices::GetPLMID(in_Object, plmid);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPLMID failed");
      return rc;
    }
    QOR_ID("CurrentPLMID", plmid);

    QORBoolean remote = 0;
    if ((rc = CheckIdentifier(frame, plmid, remote)) < 0) return rc;
    if (!remote) {
      if (frame.On()) {
        frame.Begin() << "Reference " << plmid.ToString(0) << " is not yet in database";
        frame.End(__LINE__);
      }
      out_Answer = g_notYetInDatabase;
      return rc;
    }

    path += plmid.GetPhysicalId().ToString();
    path += "?";
    path += in_Query;
    QOR_VALUE("url", path);

    rc = QORCfgWebServices::CallWebService(method, path, QORUnicodeString(), out_Answer);
    if (rc < 0) {
      frame.Error(__LINE__, QORUnicodeString("ERROR: CallWebService ") + path + " failed");
      return rc;
    }
    QOR_VALUE("out_json", out_Answer);
    QOR_STEP("read the returned json");

    out_Answer.ReplaceAll("\"", "");
    out_Answer.ReplaceAll("'", "");
    out_Answer.ReplaceAll(" ", "");
    out_Answer.ToLower();
    QOR_VALUE("out_json", out_Answer);
    return rc;
  }());
}

HRESULT QORCfgConfiguredEntityWebServices::IsUnique(QORBaseUnknown* in_Object, unsigned char& out_Result) {
  Frame frame(g_trace, kFile, "HRESULT QORCfgConfiguredEntityWebServices::IsUnique(QORBaseUnknown*, unsigned char&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    QORUnicodeString answer;
    HRESULT rc = S_OK;
    if (QORCfgInfraServices::IsATSTProvider()) {
      out_Result = 1;
    } else {
      rc = CallInternalGetInfo(in_Object, "isUniqueInDB=1", answer);
      if (rc < 0) {
        QOR_ERROR("ERROR: CallInternalGetInfo IsUnique failed");
      } else if (answer == g_notYetInDatabase) {
        out_Result = 1;
      } else {
        out_Result = answer.SearchSubString("isuniqueindb:true", 0, 1) != -1 ? 1 : 0;
      }
    }
    QOR_FLAG("out_Result", out_Result != 0);
    return rc;
  }());
}

HRESULT QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(QORBaseUnknown* in_Object,
                                                                     unsigned char& out_Result) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(QORBaseUnknown*, unsigned char&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    QORUnicodeString answer;
    HRESULT rc = CallInternalGetInfo(in_Object, "hasConfigurationRevision=1", answer);
    if (rc < 0) {
      QOR_ERROR("ERROR: CallInternalGetInfo HasConfigurationRevision failed");
      return rc;
    }
    out_Result = answer.SearchSubString("hasconfigurationrevision:true", 0, 1) != -1 ? 1 : 0;
    QOR_FLAG("out_Result", out_Result != 0);
    return rc;
  }());
}

namespace {
// The dictionaries' physical ids, in the answer's order. The key is made
// once and each text is read straight into its place in `pids`; the trace
// switch is read once for the loop.
HRESULT ReadDictionaryPids(const Frame& frame, const QOROmxAny& results, int nbDic,
                           std::vector<QORUnicodeString>& pids) {
  const bool on = frame.On();
  const QOROmxKeyString physicalId("physicalID");
  QOROmxAny value;
  pids.reserve(static_cast<size_t>(nbDic));
  for (int i = 1; i <= nbDic; ++i) {
    HRESULT rc = results[i].MapGetValue(physicalId, value);
    if (rc < 0) {
      QOR_ERROR("ERROR: MapGetValue identifier failed");
      return rc;
    }
    QORUnicodeString& pid = pids.emplace_back();
    rc = value.TryGetString(pid);
    if (rc < 0) {
      QOR_ERROR(QORCfgNav::kReadError);
      return rc;
    }
    if (on) frame.Value(__LINE__, "pid", pid);
  }
  return S_OK;
}

// GetDictionaries' answer: for a configured entity, the identifiers of its
// dictionaries, resolved in one batch and appended in the answer's order.
HRESULT AppendDictionaries(const Frame& frame, const QOROmxAny& root, QORListValQORPLMID& out_Dictionaries) {
  QORCfgNav::Walker walk(frame);
  HRESULT rc = S_OK;
  QORUnicodeString isConfigured;
  QOR_TRY(rc, QOR_READ(root, "isConfigured", isConfigured, "ERROR: MapGetValue isConfigured failed",
                       "ERROR: TryGetString isConfigured failed"));
  QOR_VALUE("isConfigured", isConfigured);
  if (!QORCfgNav::Identical(isConfigured, QORUnicodeString("true"))) {
    QOR_STEP("non configured entity");
    return S_OK;
  }

  QOROmxAny results;
  QOR_TRY(rc, QOR_MEMBER(root, "contexts", results, "ERROR: MapGetValue content failed"));
  QOR_TRY(rc, QOR_MEMBER(results, "content", results, "ERROR: MapGetValue content failed"));
  QOR_TRY(rc, QOR_ARRAY(results, "results", results, "ERROR: MapGetValue results failed"));

  const int nbDic = results.Size();
  QOR_COUNT("nbDic", nbDic);
  std::vector<QORUnicodeString> pids;
  QOR_TRY(rc, ReadDictionaryPids(frame, results, nbDic, pids));

  QORPLMIDMap plmids(static_cast<int>(pids.size()));
  rc = QORCfgFilteringNavServices::GetSingleton()->GetPLMIDFromUUID(pids, plmids);
  if (rc < 0) {
    QOR_ERROR("ERROR: GetPLMIDFromUUID failed");
    return rc;
  }
  if (out_Dictionaries.Size() == 0) out_Dictionaries.Reserve(plmids.Size());
  // Each identifier moves out of the map, which goes at the return.
  const bool on = frame.On();
  for (auto& entry : plmids) {
    if (on) frame.Id(__LINE__, "plmid", entry.second);
    out_Dictionaries.Append(std::move(entry.second));
  }
  return rc;
}
}  // namespace

HRESULT QORCfgConfiguredEntityWebServices::GetDictionaries(const QORPLMID& in_ConfiguredEntity,
                                                           QORListValQORPLMID& out_Dictionaries) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::GetDictionaries(const QORPLMID&, QORListValQORPLMID&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    static const EnvSwitch s404("ODT_404_ERROR");
    Exchange exchange(frame, __LINE__, "GET", kGetConfiguredObjectInfo, s404);

    QOR_ID("in_ConfiguredEntity", in_ConfiguredEntity);
    if (in_ConfiguredEntity == QORPLMID_Null) {
      QOR_ERROR("ERROR: no configured entity");
      return E_INVALIDARG;
    }

    exchange.StartBody(__LINE__, "1.3");

    QORUnicodeString pid;
    HRESULT rc = QORCfgBasicInfraServices::GetPhysicalID(in_ConfiguredEntity, pid);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPhysicalID failed");
      return rc;
    }
    exchange.Path() += pid;

    if (exchange.TestProviderBypass(__LINE__)) return S_OK;

    exchange.Path() += "?configurations=1&cfgCtxt=1";
    QOR_VALUE("Webservicepath", exchange.Path());

    QOROmxAny root;
    bool answered = false;
    rc = exchange.Send(__LINE__, root, answered);
    if (!answered) return rc;
    return AppendDictionaries(frame, root, out_Dictionaries);
  }());
}

namespace {
constexpr const char* kGetMultipleConfigurationContextInfo =
    "/resources/modeler/configuration/navigationServices/getMultipleConfigurationContextInfo";

KnownEntities& Known() {
  static KnownEntities known;
  return known;
}

// The most room made ahead for the request's list of ids; a longer list
// grows as usual.
constexpr size_t kMaxListRoom = size_t(64) << 20;

// One call of GetInfo, in either form. The vector form also asks for and
// reads the cross-revision graphs; the list form keeps no process-wide state.
//
// The records a call appends are reached by position counted from the
// container's size at entry, so records already in a container are never
// mistaken for this call's.
template <class EntityRecords, class DictionaryRecords>
class GetInfoCall {
 public:
  GetInfoCall(const Frame& frame_, bool vectorForm, const QORListValQORPLMID& entities, EntityRecords& entityRecords,
              DictionaryRecords& dictionaryRecords)
      : frame(frame_),
        _vectorForm(vectorForm),
        _entities(entities),
        _entityRecords(entityRecords),
        _dictionaryRecords(dictionaryRecords),
        _entityBase(CountOf(entityRecords)),
        _dictionaryBase(CountOf(dictionaryRecords)) {}

  HRESULT Run(const EnvSwitch& switch404) {
    QORCfgFilteringNavServices* const nav = QORCfgFilteringNavServices::GetSingleton();
    QORListValQORUnicodeString attributeNames;
    attributeNames.Append(A_name);
    attributeNames.Append(A_MarketingName);

    HRESULT rc = S_OK;
    {
      // The exchange, the answer and its value tree are released once the
      // answer has been walked.
      Exchange exchange(frame, __LINE__, "POST", kGetMultipleConfigurationContextInfo, switch404);
      _nbEnt = _entities.Size();
      QOR_COUNT("nbEnt", _nbEnt);
      if (_nbEnt == 0) {
        QOR_STEP("no configured entity");
        return S_FALSE;
      }
      if (exchange.TestProviderBypass(__LINE__)) return S_OK;

      exchange.StartBody(__LINE__, _vectorForm ? "1.2" : "1.0");
      rc = PutPidList(exchange.Body());
      if (rc < 0) return rc;

      QOROmxAny root;
      bool answered = false;
      rc = exchange.Send(__LINE__, root, answered);
      if (!answered) return rc;

      _index.Reserve(static_cast<size_t>(_nbEnt));
      if ((rc = WalkContexts(root)) < 0) return rc;
      if ((rc = WalkReferences(root)) < 0) return rc;
      if ((rc = WalkCriteria(root)) < 0) return rc;
      if (_vectorForm && (rc = WalkGraphs(root)) < 0) return rc;
    }
    _index.Finish();
    GatherSpans();
    return Resolve(nav, attributeNames);
  }

 private:
  // The physical ids of the input, in input order, as "pidList", then the
  // flags of the request. In the vector form each input's graph target is
  // noted too, its table cell loading a few inputs ahead from the hash of
  // the identifier's own text (which GetPhysicalID normally gives back).
  HRESULT PutPidList(QOROmxJsonObject& body) {
    QOROmxJsonArray pidList;
    QORUnicodeString pid;  // its room is reused
    size_t knownHint = 0;
    if (_vectorForm) _targets.Reserve(static_cast<size_t>(_nbEnt));
    HRESULT rc = S_OK;
    const bool put = QOROmxLookAheadWalk(
        static_cast<size_t>(_nbEnt), QOROmxLookAheadRing<uint64_t>(),
        [&](size_t i, uint64_t& hash) {
          if (!_vectorForm) return;
          hash = QORPidHash(_entities[static_cast<int>(i) + 1].PhysicalIdText());
          _targets.Prefetch(hash);
        },
        [&](size_t i, uint64_t hash) {
          if ((rc = PutPid(pidList, static_cast<int>(i) + 1, pid, hash, knownHint)) < 0) return false;
          // Room for every id, from the first one's size and a margin: the
          // list is neither copied as it grows nor when the body takes it.
          if (i == 0) {
            const size_t each = pidList.TextSize() + pidList.TextSize() / 4 + 2;
            pidList.Reserve(std::min(kMaxListRoom / each, static_cast<size_t>(_nbEnt)) * each);
          }
          return true;
        });
    if (!put) return rc;
    body.PutJsonArray(QOROmxKeyString("pidList"), pidList);
    body.PutString(QOROmxKeyString("cfgCtxt"), "YES");
    body.PutString(QOROmxKeyString("enabledCriteria"), "YES");
    if (_vectorForm) body.PutString(QOROmxKeyString("xRevisionContent"), "YES");
    return S_OK;
  }

  // Input `i` (from 1): its physical id into "pidList" and, in the vector
  // form, into the graph targets and the process-wide identifiers.
  // `textHash` is the hash of the identifier's own text.
  HRESULT PutPid(QOROmxJsonArray& pidList, int i, QORUnicodeString& pid, uint64_t textHash, size_t& knownHint) {
    const QORPLMID& id = _entities[i];
    QOR_ID("plmid", id);
    if (id == QORPLMID_Null) {
      QOR_ERROR("ERROR: configured entity is null");
      return E_INVALIDARG;
    }
    pid.Clear();
    HRESULT rc = QORCfgBasicInfraServices::GetPhysicalID(id, pid);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPhysicalID failed");
      return rc;
    }
    pidList.PutString(pid);
    if (_vectorForm) {
      const bool ownText = pid.View() == id.PhysicalIdText();
      if (!ownText) _irregular = true;
      const uint64_t hash = ownText ? textHash : QORPidHash(pid.View());
      _targets.Note(pid, hash, i, Known().AddIfAbsent(pid, hash, id, knownHint));
    }
    return S_OK;
  }

  // "contextInfo": one dictionary record per element, and its "contextOf"
  // list into the index.
  HRESULT WalkContexts(const QOROmxAny& root) {
    QORCfgNav::Walker walk(frame);
    QOROmxAny contexts;
    HRESULT rc = S_OK;
    QOR_TRY(rc, QOR_ARRAY(root, "contextInfo", contexts, "ERROR: MapGetValue contextInfo failed"));
    _nbCtxt = contexts.Size();
    QOR_COUNT("nbCtxt", _nbCtxt);
    ReserveIfEmpty(_dictionaryRecords, _nbCtxt);
    for (int k = 1; k <= _nbCtxt; ++k) {
      const QOROmxAny context = contexts[k];
      QORCfgDictionaryInfo record;
      QOR_TRY(rc, QOR_READ(context, "modelPID", record.pid, "ERROR: MapGetValue modelPID failed"));
      QOR_VALUE("pid", record.pid);
      if (_vectorForm) QOR_TEXT(record.toString());
      Add(_dictionaryRecords, std::move(record));

      QOROmxAny members;
      QOR_TRY(rc, QOR_ARRAY(context, "contextOf", members, "ERROR: MapGetValue contextOf failed"));
      if ((rc = NoteList(ListIndex::kContexts, k, members)) < 0) return rc;
    }
    return rc;
  }

  // Reads every element of a list of entity physical ids into the index.
  HRESULT NoteList(ListIndex::Kind kind, int pos, const QOROmxAny& list) {
    QORCfgNav::Walker walk(frame);
    return _index.NoteList(kind, pos, list.Size(), [&](int m, QORUnicodeString& pid) {
      HRESULT rc = S_OK;
      QOR_TRY(rc, QOR_READ(list[m], pid));
      QOR_VALUE("pid", pid);
      return rc;
    });
  }

  // "referencesInfo": one entity record per element, as many as inputs.
  HRESULT WalkReferences(const QOROmxAny& root) {
    QORCfgNav::Walker walk(frame);
    static const QORUnicodeString kYes("YES");
    static const QORUnicodeString kNo("NO");
    QOROmxAny references;
    // Read as it stands: a value that is not an array has no element count
    // (-1), so it fails the count check below.
    HRESULT rc = S_OK;
    QOR_TRY(rc, QOR_MEMBER(root, "referencesInfo", references, "ERROR: MapGetValue referencesInfo failed"));
    if (references.Size() != _nbEnt) {
      QOR_ERROR("ERROR: wrong result");
      return E_FAIL;
    }
    ReserveIfEmpty(_entityRecords, _nbEnt);
    const QOROmxKeyString hasGraphKey("hasXRevisionGraph");
    QOROmxAny hasGraph;
    QORUnicodeString flag;  // its room is reused
    for (int i = 1; i <= _nbEnt; ++i) {
      const QOROmxAny reference = references[i];
      QORCfgConfiguredEntityInfo record;
      QORUnicodeString pid;
      QOR_TRY(rc, QOR_READ(reference, "pid", pid, "ERROR: MapGetValue pid failed"));
      QOR_VALUE("pid", pid);
      // Without "hasXRevisionGraph" the entity keeps its physical id, and so
      // its identifier, dictionaries and criteria; only the flag stays unset.
      const bool flagged = _vectorForm && reference.MapGetValue(hasGraphKey, hasGraph) == S_OK;
      if (flagged) {
        QOR_TRY(rc, QOR_READ(hasGraph, flag));
        QOR_VALUE("hasXRevisionGraph", flag);
      }
      record.pid = std::move(pid);
      if (flagged) {
        if (QORCfgNav::Identical(flag, kNo))
          record.hasXRevisionGraph = 0;
        else if (QORCfgNav::Identical(flag, kYes))
          record.hasXRevisionGraph = 1;
        QOR_TEXT(record.toString());
      }
      Add(_entityRecords, std::move(record));
    }
    return rc;
  }

  // "enabledCriteria": the names, their codes and their "activatedFor"
  // lists into the index.
  HRESULT WalkCriteria(const QOROmxAny& root) {
    QORCfgNav::Walker walk(frame);
    QOROmxAny criteria;
    HRESULT rc = S_OK;
    QOR_TRY(rc, QOR_ARRAY(root, "enabledCriteria", criteria, "ERROR: MapGetValue enabledCriteria failed"));
    const int n = criteria.Size();
    // The lists' sizes first (a few criteria, long lists): their notes then
    // take one block.
    const QOROmxKeyString activatedFor("activatedFor");
    size_t listed = 0;
    QOROmxAny list;
    for (int c = 1; c <= n; ++c) {
      if (criteria[c].MapGetValue(activatedFor, list) == S_OK && list.Size() > 0)
        listed += static_cast<size_t>(list.Size());
    }
    _index.ReserveNotes(ListIndex::kCriteria, listed);
    for (int c = 1; c <= n; ++c) {
      const QOROmxAny criterion = criteria[c];
      Criterion entry;
      QOR_TRY(rc, QOR_READ(criterion, "criteriaName", entry.name, "ERROR: MapGetValue criteriaName failed"));
      QOR_VALUE("criteria", entry.name);
      // A name outside the code table gets no code.
      entry.known = QORCfgCriterionCodeOf(entry.name, entry.code);
      _criteria.push_back(std::move(entry));

      QOROmxAny members;
      QOR_TRY(rc, QOR_ARRAY(criterion, "activatedFor", members, "ERROR: MapGetValue activatedFor failed"));
      if ((rc = NoteList(ListIndex::kCriteria, c, members)) < 0) return rc;
    }
    return rc;
  }

  // "xRevisionContent" (optional): the graph of an input entity, named
  // through the process-wide identifiers. A member that is there is counted
  // as it stands: a value that is no array counts -1 and has no element.
  HRESULT WalkGraphs(const QOROmxAny& root) {
    QORCfgNav::Walker walk(frame);
    QOROmxAny graphs;
    if (root.MapGetValue(QOROmxKeyString("xRevisionContent"), graphs) != S_OK) return S_OK;
    const int nbGraphs = graphs.Size();
    QOR_COUNT("nbGraphs", nbGraphs);
    if (nbGraphs > 0) {
      _graphs.reserve(static_cast<size_t>(nbGraphs));
      _graphOwners.reserve(static_cast<size_t>(nbGraphs));
    }
    HRESULT rc = S_OK;
    QOROmxAny graph;
    QORUnicodeString reference;  // its room is reused
    for (int j = 1; j <= nbGraphs; ++j) {
      const QOROmxAny content = graphs[j];
      QOR_TRY(rc, QOR_READ(content, "referencePID", reference, "ERROR: MapGetValue referencePID failed"));
      QOR_VALUE("pid", reference);
      const int p = _irregular || Known().Irregular() ? LocateKept(reference) : _targets.Find(reference);
      if (p == 0) {
        QOR_ERROR("ERROR: ref not found in the list");
        return E_FAIL;
      }

      QOR_TRY(rc, QOR_MEMBER(content, "xRevisionGraph", graph, "ERROR: MapGetValue xRevisionGraph failed"));
      QORCfgxRevisionGraphInfo record;
      QOR_TRY(rc, QOR_READ(graph, "physicalid", record.pid, "ERROR: MapGetValue physicalid failed"));
      QOR_VALUE("pid", record.pid);
      QOR_TRY(rc, QOR_READ(graph, "name", record.name, "ERROR: MapGetValue name failed"));
      QOR_VALUE("name", record.name);

      Entity(p - 1).xRevisionGraphName = record.name;
      _graphs.push_back(std::move(record));
      _graphOwners.push_back(p);
    }
    return rc;
  }

  // The input position of the identifier kept for `pid` (0 for none), by a
  // search of the input: for calls where a physical id is not its
  // identifier's own text, so that GraphTargets cannot stand in for it.
  int LocateKept(const QORUnicodeString& pid) const {
    QORPLMID kept;
    return Known().Find(pid, kept) ? _entities.Locate(kept) : 0;
  }

  // One batch resolution of every physical id met, then identifiers,
  // dictionaries and criteria of the records by hashed look-ups.
  HRESULT Resolve(QORCfgFilteringNavServices* nav, const QORListValQORUnicodeString& attributeNames) {
    QOR_STEP("Retrieve the plmids from the pids");
    QORPLMIDMap ids;
    HRESULT rc = ResolveBatch(nav, ids);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPLMIDFromUUID failed");
      return rc;
    }

    for (int k = 0; k < _nbCtxt; ++k) {
      QORCfgDictionaryInfo& record = Dictionary(k);
      if (_vectorForm) QOR_TEXT(record.toString());
      if ((rc = FromPid(nav, ids, record.pid, record.plmid)) < 0) return rc;
    }

    if (!_vectorForm || _nbCtxt != 0) {
      rc = QORCfgModelServices::GetAttributes(attributeNames, _dictionaryRecords);
      if (rc < 0) {
        QOR_ERROR("ERROR: GetAttributes failed");
        return rc;
      }
    }

    QOR_STEP("get the attached dictionaries of the entities");
    if ((rc = FillEntities(nav, ids, rc)) < 0) return rc;
    ResolveGraphs(nav, ids);
    if (frame.On()) Dump();
    return rc;
  }

  // The graphs' identifiers, from the same batch. This resolution is an
  // addition of this library: it never changes the call's result, and a
  // graph whose physical id does not resolve keeps an empty identifier, as
  // does its entity's `xRevisionGraphId`.
  void ResolveGraphs(QORCfgFilteringNavServices* nav, const QORPLMIDMap& ids) {
    auto ahead = [&](size_t j) { ids.Prefetch(_graphs[j].pid); };
    QOROmxLookAheadWalk(_graphs.size(), ahead, [&](size_t j) {
      QORCfgxRevisionGraphInfo& graph = _graphs[j];
      QORPLMID id;
      if (nav->GetPLMIDFromPid(ids, graph.pid, id) < 0) {
        QOR_VALUE("xRevisionGraph not resolved", graph.pid);
        return true;
      }
      graph.plmid = std::move(id);
      Entity(_graphOwners[j] - 1).xRevisionGraphId = graph.plmid;
      return true;
    });
  }

  // The lists holding each entity record's physical id, gathered before the
  // identifiers are resolved so that the index's table is gone by then.
  void GatherSpans() {
    const size_t n = static_cast<size_t>(_nbEnt);
    _spans.resize(n);
    QOROmxLookAheadWalk(
        n, QOROmxLookAheadRing<uint64_t>(),
        [&](size_t i, uint64_t& hash) {
          hash = QORPidHash(EntityPid(i));
          _index.Prefetch(hash);
        },
        [&](size_t i, uint64_t hash) { _index.Find(EntityPid(i), hash, _spans[i]); });
    _index.DropTable();
  }

  // Identifier, dictionaries and criteria of every entity record, in order,
  // the records' lists loading a few records ahead. The records' physical
  // ids are in the batch map in record order, which its look-ups follow
  // without probing. Returns the result of the last resolution call: `rc`,
  // that of the call before, when no record makes one.
  HRESULT FillEntities(QORCfgFilteringNavServices* nav, const QORPLMIDMap& ids, HRESULT rc) {
    auto ahead = [&](size_t i) { _index.Prefetch(_spans[i]); };
    QOROmxLookAheadWalk(static_cast<size_t>(_nbEnt), ahead, [&](size_t i) {
      QORCfgConfiguredEntityInfo& record = Entity(static_cast<int>(i));
      if (_vectorForm && record.pid.IsEmpty()) return true;
      return (rc = FillEntity(nav, ids, record, _spans[i])) >= 0;
    });
    return rc;
  }

  // One entity record: its identifier, then the identifiers of the
  // dictionaries whose context lists hold it and the codes of the criteria
  // whose lists hold it, each list in answer order.
  HRESULT FillEntity(QORCfgFilteringNavServices* nav, const QORPLMIDMap& ids, QORCfgConfiguredEntityInfo& record,
                     const ListIndex::Span& span) {
    HRESULT rc = FromPid(nav, ids, record.pid, record.plmid);
    if (rc < 0) return rc;
    const ListIndex::Range contexts = _index.RangeOf(ListIndex::kContexts, span);
    const ListIndex::Range criteria = _index.RangeOf(ListIndex::kCriteria, span);
    record.dictionaries.Reserve(record.dictionaries.Size() + contexts.size());
    for (int k : contexts) {
      QORPLMID dictionary;
      if ((rc = FromPid(nav, ids, Dictionary(k - 1).pid, dictionary)) < 0) return rc;
      record.dictionaries.Append(std::move(dictionary));
    }
    record.criteria.Reserve(record.criteria.Size() + criteria.size());
    for (int c : criteria) {
      const Criterion& criterion = _criteria[static_cast<size_t>(c) - 1];
      QOR_VALUE("criteria", criterion.name);
      if (criterion.known) record.criteria.Append(criterion.code);
    }
    return rc;
  }

  // One resolution of every physical id the answer named, in the order met:
  // each "modelPID", each reference's "pid", each graph's "physicalid". These
  // are the pids of this call's records, in record order, so the records
  // lend their texts to the batch and take them back after the call, also
  // when it throws.
  HRESULT ResolveBatch(QORCfgFilteringNavServices* nav, QORPLMIDMap& ids) {
    std::vector<QORUnicodeString*> owners;
    owners.reserve(static_cast<size_t>(_nbCtxt + _nbEnt) + _graphs.size());
    for (int k = 0; k < _nbCtxt; ++k) owners.push_back(&Dictionary(k).pid);
    for (int i = 0; i < _nbEnt; ++i) owners.push_back(&Entity(i).pid);
    for (QORCfgxRevisionGraphInfo& graph : _graphs) owners.push_back(&graph.pid);
    struct Lent {
      std::vector<QORUnicodeString*>& owners;
      std::vector<QORUnicodeString> batch;
      ~Lent() {
        for (size_t i = 0; i < batch.size(); ++i) *owners[i] = std::move(batch[i]);
      }
    } lent{owners, {}};
    lent.batch.reserve(owners.size());
    for (QORUnicodeString* owner : owners) lent.batch.push_back(std::move(*owner));
    ids.Reserve(static_cast<int>(lent.batch.size()));
    return nav->GetPLMIDFromUUID(lent.batch, ids);
  }

  HRESULT FromPid(QORCfgFilteringNavServices* nav, const QORPLMIDMap& ids, const QORUnicodeString& pid,
                  QORPLMID& out_id) const {
    HRESULT rc = nav->GetPLMIDFromPid(ids, pid, out_id);
    if (rc < 0) QOR_ERROR("ERROR: GetPLMIDFromPid failed");
    return rc;
  }

  QORCfgConfiguredEntityInfo& Entity(int i) { return At(_entityRecords, _entityBase + static_cast<size_t>(i)); }
  std::string_view EntityPid(size_t i) { return At(_entityRecords, _entityBase + i).pid.View(); }
  QORCfgDictionaryInfo& Dictionary(int k) { return At(_dictionaryRecords, _dictionaryBase + static_cast<size_t>(k)); }

  // The records as they stand.
  void Dump() const {
    frame.Count(__LINE__, "nbEnt", _nbEnt);
    if (_vectorForm)
      frame.Count(__LINE__, "(int) out_ConfiguredEntityInfos.size ()", static_cast<int>(CountOf(_entityRecords)));
    for (const QORCfgConfiguredEntityInfo& record : _entityRecords) frame.Text(__LINE__, record.toString());
    frame.Count(__LINE__, "nbCtxt", _nbCtxt);
    for (const QORCfgDictionaryInfo& record : _dictionaryRecords) frame.Text(__LINE__, record.toString());
  }

  struct Criterion {
    QORUnicodeString name;
    int32_t code = 0;
    bool known = false;
  };

  const Frame& frame;
  const bool _vectorForm;
  const QORListValQORPLMID& _entities;
  EntityRecords& _entityRecords;
  DictionaryRecords& _dictionaryRecords;
  const size_t _entityBase;
  const size_t _dictionaryBase;
  int _nbEnt = 0;
  int _nbCtxt = 0;
  ListIndex _index;
  std::vector<ListIndex::Span> _spans;  // by entity record
  std::vector<Criterion> _criteria;
  std::vector<QORCfgxRevisionGraphInfo> _graphs;
  std::vector<int> _graphOwners;  // input position of each graph's entity
  GraphTargets _targets;
  bool _irregular = false;  // an input's physical id is not its identifier's own text
};
}  // namespace

HRESULT QORCfgConfiguredEntityWebServices::GetInfo(const QORListValQORPLMID& in_ConfiguredEntities,
                                                   std::vector<QORCfgConfiguredEntityInfo>& out_ConfiguredEntityInfos,
                                                   std::vector<QORCfgDictionaryInfo>& out_DictionaryInfos) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::GetInfo(const QORListValQORPLMID&, "
              "std::vector<QORCfgConfiguredEntityInfo>&, std::vector<QORCfgDictionaryInfo>&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    static const EnvSwitch s404("ODT_404_ERROR");
    GetInfoCall<std::vector<QORCfgConfiguredEntityInfo>, std::vector<QORCfgDictionaryInfo>> call(
        frame, true, in_ConfiguredEntities, out_ConfiguredEntityInfos, out_DictionaryInfos);
    return call.Run(s404);
  }());
}

HRESULT QORCfgConfiguredEntityWebServices::GetInfo(const QORListValQORPLMID& in_ConfiguredEntities,
                                                   QORListValQORCfgConfiguredEntityInfo& out_ConfiguredEntityInfos,
                                                   QORListValQORCfgDictionaryInfo& out_DictionaryInfos) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::GetInfo(const QORListValQORPLMID&, "
              "QORListValQORCfgConfiguredEntityInfo&, QORListValQORCfgDictionaryInfo&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    static const EnvSwitch s404("ODT_404_ERROR");
    GetInfoCall<QORListValQORCfgConfiguredEntityInfo, QORListValQORCfgDictionaryInfo> call(
        frame, false, in_ConfiguredEntities, out_ConfiguredEntityInfos, out_DictionaryInfos);
    return call.Run(s404);
  }());
}
