// GetInfo, both forms, written directly: the request, the parse, the answer's
// sections walked once each, one batch resolution, then the records'
// identifiers, dictionaries, criteria and graphs through tables from
// physical ids to positions.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavigationServices.h"
#include "ref_common.h"

// kVector selects the form: true adds the cross-revision graphs and the later request version. The
// entity list is held by reference and must outlive this object.
template <class EntityRecords, class DictionaryRecords, bool kVector>
class QORRefGetInfo {
 public:
  QORRefGetInfo(const std::string& answer, const QORListValQORPLMID& entities) : _answer(answer), _entities(entities) {}

  // The walks first collect every physical id in _batch, so that a single lookup resolves them
  // all; identifiers are filled in after it. References has to run before Graphs, which writes
  // into the entity records.
  void Run() {
    QORCfgFilteringNavServices* const nav = QORCfgFilteringNavServices::GetSingleton();
    QORListValQORUnicodeString attributeNames;
    attributeNames.Append(QORUnicodeString(A_name));
    attributeNames.Append(QORUnicodeString(A_MarketingName));
    Request();
    const simdjson::dom::element root = _json.Parse(_answer);
    _batch.clear();
    const simdjson::dom::array contexts = Dictionaries(root);
    References(root);
    const simdjson::dom::array criteria = QORRefArray(root, "enabledCriteria");
    if (kVector) Graphs(root);
    QORPLMIDMap ids(static_cast<int>(_batch.size()));
    if (nav->GetPLMIDFromUUID(_batch, ids) < 0) std::abort();
    for (auto& d : dictionaries) Resolve(nav, ids, d.pid, d.plmid);
    // The list form asks for the attributes in every case, the vector form only when the answer
    // has at least one context.
    if ((!kVector || contexts.size() != 0) && QORCfgModelServices::GetAttributes(attributeNames, dictionaries) < 0)
      std::abort();
    // Needs the dictionaries resolved above, because it copies their identifiers into the entity
    // records.
    Fill(nav, ids, contexts, criteria);
    // In the list form _graphs is never filled, so this loop does nothing there.
    for (size_t j = 0; j < _graphs.size(); ++j) {
      Resolve(nav, ids, _graphs[j].pid, _graphs[j].plmid);
      Entity(_graphOwners[j]).xRevisionGraphId = _graphs[j].plmid;
    }
  }
  // Drops the results alone. The working tables are cleared or rebuilt by Run, and keep what
  // capacity they have.
  void Reset() {
    entities = EntityRecords();
    dictionaries = DictionaryRecords();
  }

  std::string_view body;
  EntityRecords entities;
  DictionaryRecords dictionaries;

 private:
  // The Add and Reserve overloads hide the difference between the two container families. The
  // element type is deduced from both arguments, so Add accepts temporaries and moved records but
  // no plain variable.
  template <class T>
  static void Add(std::vector<T>& records, T&& record) {
    records.push_back(std::move(record));
  }
  template <class T>
  static void Add(QORListVal<T>& records, T&& record) {
    records.Append(std::move(record));
  }
  template <class T>
  static void Reserve(std::vector<T>& records, size_t n) {
    records.reserve(n);
  }
  template <class T>
  static void Reserve(QORListVal<T>& records, size_t n) {
    records.Reserve(static_cast<int>(n));
  }
  // 0-based, unlike the list types' subscript. The reference must not be kept while records are
  // still being added.
  QORCfgConfiguredEntityInfo& Entity(size_t i) { return *(entities.begin() + static_cast<std::ptrdiff_t>(i)); }
  const QORPLMID& DictionaryId(size_t k) const {
    return (dictionaries.begin() + static_cast<std::ptrdiff_t>(k))->plmid;
  }
  static void Resolve(QORCfgFilteringNavServices* nav, const QORPLMIDMap& ids, const QORUnicodeString& pid,
                      QORPLMID& out) {
    if (nav->GetPLMIDFromPid(ids, pid, out) < 0) std::abort();
  }

  void Request() {
    _pids.resize(static_cast<size_t>(_entities.Size()));
    _json.Start(kVector ? "1.2" : "1.0");
    _json.Key("pidList");
    _json.writer.StartArray();
    for (int i = 1; i <= _entities.Size(); ++i) {
      // The input list starts at 1 and _pids at 0, so input i goes to slot i - 1.
      QORUnicodeString& pid = _pids[static_cast<size_t>(i) - 1];
      if (QORCfgBasicInfraServices::GetPhysicalID(_entities[i], pid) < 0) std::abort();
      _json.String(pid.View());
    }
    _json.writer.EndArray();
    _json.Put("cfgCtxt", "YES");
    _json.Put("enabledCriteria", "YES");
    if (kVector) _json.Put("xRevisionContent", "YES");
    body = _json.Finish();
  }

  simdjson::dom::array Dictionaries(simdjson::dom::element root) {
    const simdjson::dom::array contexts = QORRefArray(root, "contextInfo");
    Reserve(dictionaries, contexts.size());
    for (simdjson::dom::element c : contexts) {
      QORCfgDictionaryInfo record;
      record.pid = QORUnicodeString(QORRefText(c, "modelPID"));
      // Ids enter the batch while the records are added in context order, so context k belongs to
      // dictionary k; Fill depends on this.
      _batch.push_back(record.pid);
      Add(dictionaries, std::move(record));
    }
    return contexts;
  }

  void References(simdjson::dom::element root) {
    const simdjson::dom::array references = QORRefArray(root, "referencesInfo");
    // One reference per input is required, because Graphs finds a position among the inputs and
    // uses it as a position among the records.
    if (references.size() != _pids.size()) std::abort();
    Reserve(entities, references.size());
    for (simdjson::dom::element r : references) {
      QORCfgConfiguredEntityInfo record;
      const std::string_view pid = QORRefText(r, "pid");
      if (kVector) {
        std::string_view flag;
        // A simdjson error code of zero means success, so this branch needs the flag to be present
        // and a string. Without it the record keeps an empty id and stays out of the batch, but is
        // still added so that positions do not shift.
        if (!r["hasXRevisionGraph"].get_string().get(flag)) {
          // Any other text leaves the flag at its initial value.
          if (flag == "YES" || flag == "NO") record.hasXRevisionGraph = flag == "YES";
          record.pid = QORUnicodeString(pid);
          _batch.push_back(record.pid);
        }
      } else {
        record.pid = QORUnicodeString(pid);
        _batch.push_back(record.pid);
      }
      Add(entities, std::move(record));
    }
  }

  // The cross-revision graphs; the owner is found by physical id among the
  // inputs, first position first.
  void Graphs(simdjson::dom::element root) {
    _graphs.clear();
    _graphOwners.clear();
    simdjson::dom::array graphs;
    // An answer without this section simply has no graphs, so it is not treated as a failure.
    if (root["xRevisionContent"].get_array().get(graphs)) return;
    _inputs.Build(_pids.size(), [this](size_t i) { return _pids[i].View(); });
    for (simdjson::dom::element g : graphs) {
      const int32_t group = _inputs.Find(QORRefText(g, "referencePID"));
      if (group == QORRefTextIndex::kNone) std::abort();
      size_t owner = 0;
      // Stored plus one, so that 0 can mean nothing found yet. If positions 2 and 5 share the id
      // and 2 is visited first, owner becomes 3 and stays 3, and owner - 1 gives back 2.
      _inputs.ForEach(group, [&](size_t i) { owner = owner ? owner : i + 1; });
      const simdjson::dom::element graph = g["xRevisionGraph"].value_unsafe();
      QORCfgxRevisionGraphInfo record;
      record.pid = QORUnicodeString(QORRefText(graph, "physicalid"));
      record.name = QORUnicodeString(QORRefText(graph, "name"));
      _batch.push_back(record.pid);
      // The name is known now, but the graph's identifier has to wait for the batch lookup;
      // _graphOwners remembers where to put it.
      Entity(owner - 1).xRevisionGraphName = record.name;
      _graphs.push_back(std::move(record));
      _graphOwners.push_back(owner - 1);
    }
  }

  // Identifiers, then each context and criterion list once: every record
  // whose physical id a list names gets that dictionary or criterion once.
  void Fill(QORCfgFilteringNavServices* nav, const QORPLMIDMap& ids, simdjson::dom::array contexts,
            simdjson::dom::array criteria) {
    const size_t n = _pids.size();
    _records.Build(n, [this](size_t i) { return Entity(i).pid.View(); });
    // Records left without an id all share the group of the empty text. Remembering it lets Once
    // skip them if a list contains an empty entry.
    _emptyGroup = _records.Find(std::string_view());
    for (size_t i = 0; i < n; ++i) {
      if (!Entity(i).pid.IsEmpty()) Resolve(nav, ids, Entity(i).pid, Entity(i).plmid);
    }
    // For each record, the number of the last list that named it; -1 lies below every list number.
    _last.assign(n, -1);
    int32_t k = 0;
    for (simdjson::dom::element c : contexts) {
      const QORPLMID& id = DictionaryId(static_cast<size_t>(k));
      _records.ForEachFound(QORRefArray(c, "contextOf"), Once(k, [&](size_t i) { Entity(i).dictionaries.Append(id); }));
      ++k;
    }
    // The counter k runs on from the contexts: after 350 contexts the first criterion is list 350.
    _last.assign(n, -1);
    for (simdjson::dom::element c : criteria) {
      int32_t code = 0;
      QORCfgCriterionCodeOf(QORUnicodeString(QORRefText(c, "criteriaName")), code);
      _records.ForEachFound(QORRefArray(c, "activatedFor"),
                            Once(k, [&](size_t i) { Entity(i).criteria.Append(code); }));
      ++k;
    }
  }
  // For a group found in list `list`: f(i) for each record of the group
  // that this list has not named yet (records with no physical id: none).
  template <class F>
  auto Once(int32_t list, F f) {
    // f is copied in, but it still refers to the caller's loop variables, so the returned function
    // must be used up within that loop step.
    return [this, list, f](int32_t group) {
      if (group == QORRefTextIndex::kNone || group == _emptyGroup) return;
      _records.ForEach(group, [&](size_t i) {
        // For a list holding A, B, A the second A finds its own list number and is skipped, so the
        // value is appended once. The next list has a new number and appends again.
        if (_last[i] == list) return;
        _last[i] = list;
        f(i);
      });
    };
  }

  simdjson::padded_string _answer;
  const QORListValQORPLMID& _entities;
  QORRefJson _json;
  std::vector<QORUnicodeString> _pids, _batch;
  std::vector<QORCfgxRevisionGraphInfo> _graphs;
  std::vector<size_t> _graphOwners;
  // Both tables refer to texts kept elsewhere, _inputs to _pids and _records to the ids in the
  // entity records, so each is rebuilt in the run that uses it.
  QORRefTextIndex _inputs, _records;
  std::vector<int32_t> _last;
  int32_t _emptyGroup = QORRefTextIndex::kNone;
};
