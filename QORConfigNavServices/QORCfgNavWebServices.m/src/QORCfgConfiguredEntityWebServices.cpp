// Configured-entity services.
#include "QORCfgConfiguredEntityWebServices.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"
#include "QORCfgNavigationServices.h"
#include "QORCfgWebServices.h"
#include "QOROmxCollections.h"
#include "QOROmxJson.h"

using QORCfgNav::EnvSwitch;
using QORCfgNav::Exchange;
using QORCfgNav::Frame;

namespace {
PLMCfgInTraceClass g_traceObject("QORCfgConfiguredEntityWebServices", "CfgNav");
PLMCfgInTraceClass* const g_trace = &g_traceObject;
constexpr const char* kFile = QORCfgNav::BaseName(__FILE__);

// The answer of an object that is not saved on the server yet.
const QORUnicodeString g_notYetInDatabase("not_yet_in_database");

constexpr const char* kGetConfiguredObjectInfo =
    "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:";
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

    QORBoolean simple = 0;
    QORPLMID_Simple simpleId;
    rc = plmid.IsSimple(simple, simpleId);
    if (rc < 0) {
      QOR_ERROR("ERROR: QORPLMID::IsSimple FAILED. ");
      return rc;
    }
    if (!simple) {
      QOR_ERROR("ERROR: QORPLMID::IsSimple is FALSE. ");
      return E_UNEXPECTED;
    }

    QORBoolean remote = 0;
    rc = plmid.IsValidForRemoteUsage(remote);
    if (rc < 0) {
      QOR_ERROR("ERROR: IsValidForRemoteUsage failed");
      return rc;
    }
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
    bool walk = false;
    rc = exchange.Send(__LINE__, root, walk);
    if (!walk) return rc;

    QORUnicodeString isConfigured;
    rc = QORCfgNav::TextMember(frame, __LINE__, root, "isConfigured", isConfigured,
                               "ERROR: MapGetValue isConfigured failed", "ERROR: TryGetString isConfigured failed");
    if (rc < 0) return rc;
    QOR_VALUE("isConfigured", isConfigured);
    if (isConfigured.Compare("true") != 2) {
      QOR_STEP("non configured entity");
      return S_OK;
    }

    QOROmxAny results;
    rc = QORCfgNav::Member(frame, __LINE__, root, "contexts", results, "ERROR: MapGetValue content failed");
    if (rc < 0) return rc;
    rc = QORCfgNav::Member(frame, __LINE__, results, "content", results, "ERROR: MapGetValue content failed");
    if (rc < 0) return rc;
    rc = QORCfgNav::ArrayMember(frame, __LINE__, results, "results", results, "ERROR: MapGetValue results failed");
    if (rc < 0) return rc;

    const int nbDic = results.Size();
    QOR_COUNT("nbDic", nbDic);
    std::vector<QORUnicodeString> pids;
    pids.reserve(static_cast<size_t>(nbDic));
    for (int i = 1; i <= nbDic; ++i) {
      QORUnicodeString dictionaryPid;
      rc = QORCfgNav::TextMember(frame, __LINE__, results[i], "physicalID", dictionaryPid,
                                 "ERROR: MapGetValue identifier failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", dictionaryPid);
      pids.push_back(std::move(dictionaryPid));
    }

    QORPLMIDMap plmids(static_cast<int>(pids.size()));
    rc = QORCfgFilteringNavServices::GetSingleton()->GetPLMIDFromUUID(pids, plmids);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPLMIDFromUUID failed");
      return rc;
    }
    for (const auto& entry : plmids) {
      QORPLMID plmid = entry.second;
      QOR_ID("plmid", plmid);
      out_Dictionaries.Append(plmid);
    }
    return rc;
  }());
}

namespace {
constexpr const char* kGetMultipleConfigurationContextInfo =
    "/resources/modeler/configuration/navigationServices/getMultipleConfigurationContextInfo";

// Hash of a physical id text.
size_t HashOf(const QORUnicodeString& text) { return std::hash<std::string_view>()(text.View()); }

// Identifiers of the entities given to the vector form of GetInfo, by
// physical id, for all calls of the process: the first identifier met for a
// physical id is kept, none is ever removed. Calls on several threads share
// it, so every lookup and insertion holds the lock.
class KnownEntities {
  typedef std::vector<std::pair<QORUnicodeString, QORPLMID>> Entries;
  // Whether the entry at a position is that of `pid`.
  struct Same {
    const Entries& entries;
    const QORUnicodeString& pid;
    bool operator()(size_t i) const { return entries[i].first == pid; }
  };

 public:
  void AddIfAbsent(const QORUnicodeString& pid, const QORPLMID& id) {
    const size_t hash = HashOf(pid);
    std::lock_guard<std::mutex> lock(_mutex);
    if (_positions.FindOrAdd(hash, _entries.size(), Same{_entries, pid}).second) _entries.emplace_back(pid, id);
  }
  bool Find(const QORUnicodeString& pid, QORPLMID& out_id) const {
    const size_t hash = HashOf(pid);
    std::lock_guard<std::mutex> lock(_mutex);
    const size_t i = _positions.Find(hash, Same{_entries, pid});
    if (i == QOROmxHashIndex::kNone) return false;
    out_id = _entries[i].second;
    return true;
  }

 private:
  mutable std::mutex _mutex;
  QOROmxHashIndex _positions;
  Entries _entries;
};

KnownEntities& Known() {
  static KnownEntities known;
  return known;
}

// Which context lists ("contextOf") and criterion lists ("activatedFor") hold
// each entity physical id of the answer. Built once per answer, it replaces a
// search of every list for every entity, which would be quadratic in the
// answer size. A physical id listed twice in one list counts once.
//
// Each physical id is kept once, in one text: a head, then its bytes. The
// hash table points into that text, so a look-up reads the table and the
// key, and the head beside the key holds what the entry needs.
class ListIndex {
 public:
  enum Kind { kContexts = 0, kCriteria = 1 };
  struct Range {
    const int* first;
    const int* last;
    const int* begin() const { return first; }
    const int* end() const { return last; }
    int size() const { return static_cast<int>(last - first); }
  };

  // Notes that list `pos` (from 1) of `kind` holds `pid`. Positions of one
  // kind come in ascending order.
  void Note(Kind kind, int pos, const QORUnicodeString& pid) {
    const std::string_view key = pid.View();
    const auto found = _table.FindOrAdd(HashOf(pid), _keys.size(), Same{_keys, key});
    if (found.second) {
      const Head head{static_cast<uint32_t>(key.size()), _count++, {0, 0}, {0, 0}};
      _keys.append(reinterpret_cast<const char*>(&head), sizeof head);
      _keys.append(key);
    }
    Head head = HeadAt(found.first);
    if (head.from[kind] == pos) return;
    head.from[kind] = pos;
    Store(found.first, head);
    _notes[kind].push_back({head.slot, pos});
  }

  // Groups the notes by physical id, each group in ascending order, and
  // writes each id's ranges into its head.
  void Finish() {
    const size_t slots = static_cast<size_t>(_count);
    std::vector<int> start[2];
    for (int kind = 0; kind < 2; ++kind) {
      start[kind].assign(slots + 1, 0);
      for (const NoteEntry& note : _notes[kind]) ++start[kind][static_cast<size_t>(note.slot) + 1];
      for (size_t s = 0; s < slots; ++s) start[kind][s + 1] += start[kind][s];
      std::vector<int> fill(start[kind].begin(), start[kind].end() - 1);
      _positions[kind].resize(_notes[kind].size());
      for (const NoteEntry& note : _notes[kind])
        _positions[kind][static_cast<size_t>(fill[static_cast<size_t>(note.slot)]++)] = note.pos;
      std::vector<NoteEntry>().swap(_notes[kind]);
    }
    for (size_t at = 0; at < _keys.size();) {
      Head head = HeadAt(at);
      const size_t s = static_cast<size_t>(head.slot);
      for (int kind = 0; kind < 2; ++kind) {
        head.from[kind] = start[kind][s];
        head.to[kind] = start[kind][s + 1];
      }
      Store(at, head);
      at += sizeof head + head.length;
    }
  }

  // The lists of each kind that hold `pid`, positions ascending; false when
  // none does.
  bool Lists(const QORUnicodeString& pid, Range& contexts, Range& criteria) const {
    const size_t at = _table.Find(HashOf(pid), Same{_keys, pid.View()});
    if (at == QOROmxHashIndex::kNone) return false;
    const Head head = HeadAt(at);
    contexts = RangeOf(kContexts, head);
    criteria = RangeOf(kCriteria, head);
    return true;
  }

 private:
  // Before Finish, `from` holds the last list noted of each kind; after it,
  // `from` and `to` bound the id's entries in _positions.
  struct Head {
    uint32_t length;
    int32_t slot;
    int32_t from[2];
    int32_t to[2];
  };
  struct NoteEntry {
    int32_t slot;
    int32_t pos;
  };
  // Whether the key at an offset of the text is `key`.
  struct Same {
    const std::string& keys;
    std::string_view key;
    bool operator()(size_t at) const {
      uint32_t length;
      std::memcpy(&length, keys.data() + at, sizeof length);
      return length == key.size() && std::memcmp(keys.data() + at + sizeof(Head), key.data(), key.size()) == 0;
    }
  };

  Head HeadAt(size_t at) const {
    Head head;
    std::memcpy(&head, _keys.data() + at, sizeof head);
    return head;
  }
  void Store(size_t at, const Head& head) { std::memcpy(&_keys[at], &head, sizeof head); }
  Range RangeOf(Kind kind, const Head& head) const {
    const int* base = _positions[kind].data();
    return Range{base + head.from[kind], base + head.to[kind]};
  }

  QOROmxHashIndex _table;
  std::string _keys;
  int32_t _count = 0;
  std::vector<NoteEntry> _notes[2];  // in walk order
  std::vector<int> _positions[2];
};

// Positional access, from 0, to both kinds of output container.
template <class T>
T& At(std::vector<T>& records, size_t i) {
  return records[i];
}
template <class T>
T& At(QORListVal<T>& records, size_t i) {
  return *(records.begin() + static_cast<std::ptrdiff_t>(i));
}
template <class T>
size_t CountOf(const std::vector<T>& records) {
  return records.size();
}
template <class T>
size_t CountOf(const QORListVal<T>& records) {
  return static_cast<size_t>(records.Size());
}
template <class T>
void Add(std::vector<T>& records, T&& record) {
  records.push_back(std::move(record));
}
template <class T>
void Add(QORListVal<T>& records, T&& record) {
  records.Append(std::move(record));
}
template <class T>
void ReserveIfEmpty(std::vector<T>& records, int n) {
  if (records.empty() && n > 0) records.reserve(static_cast<size_t>(n));
}
template <class T>
void ReserveIfEmpty(QORListVal<T>& records, int n) {
  if (records.Size() == 0) records.Reserve(n);
}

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
      bool walk = false;
      rc = exchange.Send(__LINE__, root, walk);
      if (!walk) return rc;

      if ((rc = WalkContexts(root)) < 0) return rc;
      if ((rc = WalkReferences(root)) < 0) return rc;
      if ((rc = WalkCriteria(root)) < 0) return rc;
      if (_vectorForm && (rc = WalkGraphs(root)) < 0) return rc;
    }
    _index.Finish();
    return Resolve(nav, attributeNames);
  }

 private:
  // The physical ids of the input, in input order, as "pidList", then the
  // flags of the request.
  HRESULT PutPidList(QOROmxJsonObject& body) {
    QOROmxJsonArray pidList;
    for (int i = 1; i <= _nbEnt; ++i) {
      const QORPLMID& id = _entities[i];
      QOR_ID("plmid", id);
      if (id == QORPLMID_Null) {
        QOR_ERROR("ERROR: configured entity is null");
        return E_INVALIDARG;
      }
      QORUnicodeString pid;
      HRESULT rc = QORCfgBasicInfraServices::GetPhysicalID(id, pid);
      if (rc < 0) {
        QOR_ERROR("ERROR: GetPhysicalID failed");
        return rc;
      }
      pidList.PutString(pid);
      if (_vectorForm) Known().AddIfAbsent(pid, id);
    }
    body.PutJsonArray(QOROmxKeyString("pidList"), pidList);
    body.PutString(QOROmxKeyString("cfgCtxt"), "YES");
    body.PutString(QOROmxKeyString("enabledCriteria"), "YES");
    if (_vectorForm) body.PutString(QOROmxKeyString("xRevisionContent"), "YES");
    return S_OK;
  }

  // "contextInfo": one dictionary record per element, and its "contextOf"
  // list into the index.
  HRESULT WalkContexts(const QOROmxAny& root) {
    QOROmxAny contexts;
    HRESULT rc =
        QORCfgNav::ArrayMember(frame, __LINE__, root, "contextInfo", contexts, "ERROR: MapGetValue contextInfo failed");
    if (rc < 0) return rc;
    _nbCtxt = contexts.Size();
    QOR_COUNT("nbCtxt", _nbCtxt);
    ReserveIfEmpty(_dictionaryRecords, _nbCtxt);
    for (int k = 1; k <= _nbCtxt; ++k) {
      const QOROmxAny context = contexts[k];
      QORCfgDictionaryInfo record;
      rc =
          QORCfgNav::TextMember(frame, __LINE__, context, "modelPID", record.pid, "ERROR: MapGetValue modelPID failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", record.pid);
      if (_vectorForm) QOR_TEXT(record.toString());
      Add(_dictionaryRecords, std::move(record));

      QOROmxAny members;
      rc =
          QORCfgNav::ArrayMember(frame, __LINE__, context, "contextOf", members, "ERROR: MapGetValue contextOf failed");
      if (rc < 0) return rc;
      if ((rc = NoteList(ListIndex::kContexts, k, members)) < 0) return rc;
    }
    return rc;
  }

  // Reads every element of a list of entity physical ids into the index.
  HRESULT NoteList(ListIndex::Kind kind, int pos, const QOROmxAny& list) {
    HRESULT rc = S_OK;
    const int n = list.Size();
    QORUnicodeString pid;  // one text for the whole list: its room is reused
    for (int m = 1; m <= n; ++m) {
      rc = QORCfgNav::Text(frame, __LINE__, list[m], pid);
      if (rc < 0) return rc;
      QOR_VALUE("pid", pid);
      _index.Note(kind, pos, pid);
    }
    return rc;
  }

  // "referencesInfo": one entity record per element, as many as inputs.
  HRESULT WalkReferences(const QOROmxAny& root) {
    static const QORUnicodeString kYes("YES");
    static const QORUnicodeString kNo("NO");
    QOROmxAny references;
    // Read as it stands: a value that is not an array has no element count
    // (-1), so it fails the count check below.
    HRESULT rc = QORCfgNav::Member(frame, __LINE__, root, "referencesInfo", references,
                                   "ERROR: MapGetValue referencesInfo failed");
    if (rc < 0) return rc;
    if (references.Size() != _nbEnt) {
      QOR_ERROR("ERROR: wrong result");
      return E_FAIL;
    }
    ReserveIfEmpty(_entityRecords, _nbEnt);
    const QOROmxKeyString hasGraphKey("hasXRevisionGraph");
    for (int i = 1; i <= _nbEnt; ++i) {
      const QOROmxAny reference = references[i];
      QORCfgConfiguredEntityInfo record;
      QORUnicodeString pid;
      rc = QORCfgNav::TextMember(frame, __LINE__, reference, "pid", pid, "ERROR: MapGetValue pid failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", pid);
      // Without "hasXRevisionGraph" the entity keeps its physical id, and so
      // its identifier, dictionaries and criteria; only the flag stays unset.
      QOROmxAny hasGraph;
      const bool flagged = _vectorForm && reference.MapGetValue(hasGraphKey, hasGraph) == S_OK;
      QORUnicodeString flag;
      if (flagged) {
        rc = QORCfgNav::Text(frame, __LINE__, hasGraph, flag);
        if (rc < 0) return rc;
        QOR_VALUE("hasXRevisionGraph", flag);
      }
      record.pid = std::move(pid);
      if (flagged) {
        if (flag.Compare(kNo) == 2)
          record.hasXRevisionGraph = 0;
        else if (flag.Compare(kYes) == 2)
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
    QOROmxAny criteria;
    HRESULT rc = QORCfgNav::ArrayMember(frame, __LINE__, root, "enabledCriteria", criteria,
                                        "ERROR: MapGetValue enabledCriteria failed");
    if (rc < 0) return rc;
    const int n = criteria.Size();
    for (int c = 1; c <= n; ++c) {
      const QOROmxAny criterion = criteria[c];
      Criterion entry;
      rc = QORCfgNav::TextMember(frame, __LINE__, criterion, "criteriaName", entry.name,
                                 "ERROR: MapGetValue criteriaName failed");
      if (rc < 0) return rc;
      QOR_VALUE("criteria", entry.name);
      // A name outside the code table gets no code.
      entry.known = QORCfgCriterionCodeOf(entry.name, entry.code);
      _criteria.push_back(std::move(entry));

      QOROmxAny members;
      rc = QORCfgNav::ArrayMember(frame, __LINE__, criterion, "activatedFor", members,
                                  "ERROR: MapGetValue activatedFor failed");
      if (rc < 0) return rc;
      if ((rc = NoteList(ListIndex::kCriteria, c, members)) < 0) return rc;
    }
    return rc;
  }

  // "xRevisionContent" (optional): the graph of an input entity, named
  // through the process-wide identifiers.
  HRESULT WalkGraphs(const QOROmxAny& root) {
    QOROmxAny graphs;
    if (root.MapGetValue(QOROmxKeyString("xRevisionContent"), graphs) != S_OK || !graphs.IsArray()) return S_OK;
    const int nbGraphs = graphs.Size();
    QOR_COUNT("nbGraphs", nbGraphs);
    _graphs.reserve(static_cast<size_t>(nbGraphs));
    _graphOwners.reserve(static_cast<size_t>(nbGraphs));
    HRESULT rc = S_OK;
    for (int j = 1; j <= nbGraphs; ++j) {
      const QOROmxAny content = graphs[j];
      QORUnicodeString reference;
      rc = QORCfgNav::TextMember(frame, __LINE__, content, "referencePID", reference,
                                 "ERROR: MapGetValue referencePID failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", reference);
      QORPLMID id;
      const int p = Known().Find(reference, id) ? InputPosition(id) : 0;
      if (p == 0) {
        QOR_ERROR("ERROR: ref not found in the list");
        return E_FAIL;
      }

      QOROmxAny graph;
      rc = QORCfgNav::Member(frame, __LINE__, content, "xRevisionGraph", graph,
                             "ERROR: MapGetValue xRevisionGraph failed");
      if (rc < 0) return rc;
      QORCfgxRevisionGraphInfo record;
      rc = QORCfgNav::TextMember(frame, __LINE__, graph, "physicalid", record.pid,
                                 "ERROR: MapGetValue physicalid failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", record.pid);
      rc = QORCfgNav::TextMember(frame, __LINE__, graph, "name", record.name, "ERROR: MapGetValue name failed");
      if (rc < 0) return rc;
      QOR_VALUE("name", record.name);

      Entity(p - 1).xRevisionGraphName = record.name;
      _graphs.push_back(std::move(record));
      _graphOwners.push_back(p);
    }
    return rc;
  }

  // Position (from 1) of the first input identifier equal to `id`, 0 when
  // there is none; the index is built at the first question.
  int InputPosition(const QORPLMID& id) {
    auto sameAs = [this](const QORPLMID& x) {
      return [this, &x](size_t i) { return _entities[static_cast<int>(i)] == x; };
    };
    if (!_inputIndexed) {
      _inputIndexed = true;
      _inputPositions.Reserve(static_cast<size_t>(_nbEnt));
      for (int i = 1; i <= _nbEnt; ++i) {
        const QORPLMID& entity = _entities[i];
        _inputPositions.FindOrAdd(std::hash<QORPLMID>()(entity), static_cast<size_t>(i), sameAs(entity));
      }
    }
    const size_t p = _inputPositions.Find(std::hash<QORPLMID>()(id), sameAs(id));
    return p == QOROmxHashIndex::kNone ? 0 : static_cast<int>(p);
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
    for (int i = 0; i < _nbEnt; ++i) {
      QORCfgConfiguredEntityInfo& record = Entity(i);
      if (_vectorForm && record.pid.IsEmpty()) continue;
      if ((rc = FromPid(nav, ids, record.pid, record.plmid)) < 0) return rc;
      ListIndex::Range contexts, criteria;
      if (!_index.Lists(record.pid, contexts, criteria)) continue;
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
    }

    // The graphs' identifiers, from the same batch.
    for (size_t j = 0; j < _graphs.size(); ++j) {
      QORCfgxRevisionGraphInfo& graph = _graphs[j];
      if ((rc = FromPid(nav, ids, graph.pid, graph.plmid)) < 0) return rc;
      Entity(_graphOwners[j] - 1).xRevisionGraphId = graph.plmid;
    }

    if (frame.On()) Dump();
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
  std::vector<Criterion> _criteria;
  std::vector<QORCfgxRevisionGraphInfo> _graphs;
  std::vector<int> _graphOwners;  // input position of each graph's entity
  // Position of the first input identifier equal to each; built at the first
  // graph.
  QOROmxHashIndex _inputPositions;
  bool _inputIndexed = false;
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
