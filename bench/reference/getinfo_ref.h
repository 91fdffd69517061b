// GetInfo, both forms, written directly: the request, the parse, the answer's
// sections walked once each, one batch resolution of the distinct physical
// ids, the identifiers taken from the map by position, and the lists'
// physical ids looked up in one table of the records, eight ahead.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavigationServices.h"
#include "ref_common.h"

template <class EntityRecords, class DictionaryRecords, bool kVector>
class QORRefGetInfo {
 public:
  QORRefGetInfo(const std::string& answer, const QORListValQORPLMID& entities) : _answer(answer), _entities(entities) {
    _attributeNames.Append(QORUnicodeString(A_name));
    _attributeNames.Append(QORUnicodeString(A_MarketingName));
  }

  void Run() {
    QORCfgFilteringNavServices* const nav = QORCfgFilteringNavServices::GetSingleton();
    Request();
    const simdjson::dom::element root = _json.Parse(_answer);
    const simdjson::dom::array contexts = QORRefArray(root, "contextInfo");
    const simdjson::dom::array references = QORRefArray(root, "referencesInfo");
    const simdjson::dom::array criteria = QORRefArray(root, "enabledCriteria");
    simdjson::dom::array graphs;
    const bool hasGraphs = kVector && !root["xRevisionContent"].get_array().get(graphs);
    _batch.clear();
    _batch.reserve(contexts.size() + references.size() + (hasGraphs ? graphs.size() : 0));
    Dictionaries(contexts);
    References(references);
    const size_t graphsAt = _batch.size();
    if (hasGraphs) Graphs(graphs);
    QORPLMIDMap ids;
    if (nav->GetPLMIDFromUUID(_batch, ids) < 0) std::abort();
    // With every physical id of the batch distinct, the map's entries are
    // the batch's, in its order.
    const bool byPosition = static_cast<size_t>(ids.Size()) == _batch.size();
    auto resolve = [&](size_t at, QORPLMID& out) {
      if (byPosition) {
        out = (ids.begin() + static_cast<std::ptrdiff_t>(at))->second;
      } else if (nav->GetPLMIDFromPid(ids, _batch[at], out) < 0) {
        std::abort();
      }
    };
    size_t k = 0;
    for (QORCfgDictionaryInfo& d : dictionaries) resolve(k++, d.plmid);
    if ((!kVector || contexts.size() != 0) && QORCfgModelServices::GetAttributes(_attributeNames, dictionaries) < 0)
      std::abort();
    const size_t n = _first.size();
    for (size_t i = 0; i < n; ++i) {
      if (_first[i] != QORRefPidTable::kNone) resolve(_batchAt[static_cast<size_t>(_first[i])], Entity(i).plmid);
    }
    Lists(contexts, criteria);
    for (size_t j = 0; j < _graphOwners.size(); ++j) resolve(graphsAt + j, Entity(_graphOwners[j]).xRevisionGraphId);
  }
  void Reset() {
    entities = EntityRecords();
    dictionaries = DictionaryRecords();
  }

  std::string_view body;
  EntityRecords entities;
  DictionaryRecords dictionaries;

 private:
  template <class T>
  static T& Add(std::vector<T>& records) {
    return records.emplace_back();
  }
  template <class T>
  static T& Add(QORListVal<T>& records) {
    records.Append(T());
    return *(records.end() - 1);
  }
  template <class T>
  static void Reserve(std::vector<T>& records, size_t n) {
    records.reserve(n);
  }
  template <class T>
  static void Reserve(QORListVal<T>& records, size_t n) {
    records.Reserve(static_cast<int>(n));
  }
  QORCfgConfiguredEntityInfo& Entity(size_t i) { return *(entities.begin() + static_cast<std::ptrdiff_t>(i)); }
  const QORPLMID& DictionaryId(size_t k) const {
    return (dictionaries.begin() + static_cast<std::ptrdiff_t>(k))->plmid;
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

  void Dictionaries(simdjson::dom::array contexts) {
    Reserve(dictionaries, contexts.size());
    for (simdjson::dom::element c : contexts) {
      const std::string_view pid = QORRefText(c, "modelPID");
      Add(dictionaries).pid = QORUnicodeString(pid);
      _batch.emplace_back(pid);
    }
  }

  // The records, each physical id noted once in the table (its first record
  // and its place in the batch); later records of the same id are chained.
  void References(simdjson::dom::array references) {
    const size_t n = references.size();
    if (n != _pids.size()) std::abort();
    Reserve(entities, n);
    _table.Start(n);
    _first.assign(n, QORRefPidTable::kNone);
    _next.assign(n, QORRefPidTable::kNone);
    _batchAt.resize(n);
    _inputsAreRecords = true;
    // The table's cell of each physical id is fetched eight records ahead.
    constexpr size_t kAhead = 8;
    simdjson::dom::element ring[kAhead];
    std::string_view texts[kAhead];
    uint64_t hashes[kAhead];
    int32_t i = 0;
    auto visit = [&](size_t at) {
      QORCfgConfiguredEntityInfo& record = Add(entities);
      const std::string_view pid = texts[at];
      if (kVector) {
        std::string_view flag;
        if (!ring[at]["hasXRevisionGraph"].get_string().get(flag) && (flag == "YES" || flag == "NO"))
          record.hasXRevisionGraph = flag == "YES";
      }
      record.pid = QORUnicodeString(pid);
      _inputsAreRecords = _inputsAreRecords && pid == _pids[static_cast<size_t>(i)].View();
      if (!pid.empty()) {
        const int32_t first = _table.Find<true>(pid, hashes[at], i);
        if (first == QORRefPidTable::kNone) {
          _first[static_cast<size_t>(i)] = i;
          _batchAt[static_cast<size_t>(i)] = _batch.size();
          _batch.emplace_back(pid);
        } else {
          _first[static_cast<size_t>(i)] = first;
          int32_t last = first;
          while (_next[static_cast<size_t>(last)] != QORRefPidTable::kNone) last = _next[static_cast<size_t>(last)];
          _next[static_cast<size_t>(last)] = i;
        }
      }
      ++i;
    };
    size_t m = 0;
    for (simdjson::dom::element r : references) {
      const size_t at = m++ % kAhead;
      if (m > kAhead) visit(at);
      ring[at] = r;
      texts[at] = QORRefText(r, "pid");
      hashes[at] = QORRefHash(texts[at]);
      _table.Prefetch(hashes[at]);
    }
    for (size_t k = m > kAhead ? m - kAhead : 0; k < m; ++k) visit(k % kAhead);
  }

  // The cross-revision graphs; the owner is the first input of the physical
  // id the graph names.
  void Graphs(simdjson::dom::array graphs) {
    _graphOwners.clear();
    _graphOwners.reserve(graphs.size());
    if (!_inputsAreRecords) _inputs.Build(_pids.size(), [this](size_t i) { return _pids[i].View(); });
    for (simdjson::dom::element g : graphs) {
      const std::string_view reference = QORRefText(g, "referencePID");
      size_t owner = 0;
      if (_inputsAreRecords) {
        const int32_t first =
            reference.empty() ? QORRefPidTable::kNone : _table.Find<false>(reference, QORRefHash(reference));
        if (first == QORRefPidTable::kNone) std::abort();
        owner = static_cast<size_t>(first);
      } else {
        const int32_t group = _inputs.Find(reference);
        if (group == QORRefTextIndex::kNone) std::abort();
        owner = _pids.size();
        _inputs.ForEach(group, [&](size_t i) { owner = std::min(owner, i); });
      }
      const simdjson::dom::element graph = g["xRevisionGraph"].value_unsafe();
      _batch.emplace_back(QORRefText(graph, "physicalid"));
      Entity(owner).xRevisionGraphName = QORUnicodeString(QORRefText(graph, "name"));
      _graphOwners.push_back(owner);
    }
  }

  // Each context and criterion list once, the table's cells fetched eight
  // texts ahead: the records each list names (each once) are noted, counted
  // per record and sorted by record, so that each record then gets its
  // dictionaries and criteria in list order, in room reserved for them, the
  // records written one after another.
  void Lists(simdjson::dom::array contexts, simdjson::dom::array criteria) {
    const size_t n = _first.size();
    _mark.assign(n, -1);
    _dictionaryCount.assign(n, 0);
    _criterionCount.assign(n, 0);
    _hits.clear();
    int32_t list = 0;
    for (simdjson::dom::element c : contexts) Note(QORRefArray(c, "contextOf"), list++, _dictionaryCount);
    const int32_t criteriaAt = list;
    _codes.clear();
    for (simdjson::dom::element c : criteria) {
      int32_t code = 0;
      const bool known = QORCfgCriterionCodeOf(QORUnicodeString(QORRefText(c, "criteriaName")), code);
      _codes.push_back(code);
      if (known) Note(QORRefArray(c, "activatedFor"), list, _criterionCount);
      ++list;
    }
    // Each record's lists, in list order, from _start[record].
    _start.resize(n + 1);
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      _start[i] = static_cast<uint32_t>(at);
      at += static_cast<size_t>(_dictionaryCount[i]) + static_cast<size_t>(_criterionCount[i]);
    }
    _start[n] = static_cast<uint32_t>(at);
    _sorted.resize(at);
    _fill.assign(_start.begin(), _start.end() - 1);
    for (const Hit& hit : _hits) _sorted[_fill[static_cast<size_t>(hit.record)]++] = hit.list;
    for (size_t i = 0; i < n; ++i) {
      if (_first[i] == QORRefPidTable::kNone) continue;
      const size_t f = static_cast<size_t>(_first[i]);
      QORCfgConfiguredEntityInfo& e = Entity(i);
      e.dictionaries.Reserve(_dictionaryCount[f]);
      e.criteria.Reserve(_criterionCount[f]);
      for (uint32_t h = _start[f]; h < _start[f + 1]; ++h) {
        const int32_t l = _sorted[h];
        if (l < criteriaAt) {
          e.dictionaries.Append(DictionaryId(static_cast<size_t>(l)));
        } else {
          e.criteria.Append(_codes[static_cast<size_t>(l - criteriaAt)]);
        }
      }
    }
  }
  // Notes each first record whose physical id `texts` names, once for list
  // `list`, and counts it in `count`.
  void Note(simdjson::dom::array texts, int32_t list, std::vector<int32_t>& count) {
    constexpr size_t kAhead = 8;
    std::string_view ring[kAhead];
    uint64_t hashes[kAhead];
    auto visit = [&](size_t at) {
      if (ring[at].empty()) return;
      const int32_t i = _table.Find<false>(ring[at], hashes[at]);
      if (i == QORRefPidTable::kNone || _mark[static_cast<size_t>(i)] == list) return;
      _mark[static_cast<size_t>(i)] = list;
      ++count[static_cast<size_t>(i)];
      _hits.push_back(Hit{i, list});
    };
    size_t n = 0;
    for (simdjson::dom::element e : texts) {
      const size_t at = n++ % kAhead;
      if (n > kAhead) visit(at);
      ring[at] = e.get_string().value_unsafe();
      hashes[at] = QORRefHash(ring[at]);
      _table.Prefetch(hashes[at]);
    }
    for (size_t m = n > kAhead ? n - kAhead : 0; m < n; ++m) visit(m % kAhead);
  }

  struct Hit {
    int32_t record, list;
  };
  simdjson::padded_string _answer;
  const QORListValQORPLMID& _entities;
  QORListValQORUnicodeString _attributeNames;
  QORRefJson _json;
  std::vector<QORUnicodeString> _pids, _batch;
  QORRefPidTable _table;
  // Per record: its id's first record (kNone without an id), the next record
  // of the same id, the first record's place in the batch, the last list
  // that named it.
  std::vector<int32_t> _first, _next, _mark;
  // The lists' hits, their counts per first record, the hits sorted by
  // record (from _start[record]) and the criterion codes by list.
  std::vector<Hit> _hits;
  std::vector<int32_t> _dictionaryCount, _criterionCount, _sorted, _codes;
  std::vector<uint32_t> _start, _fill;
  std::vector<size_t> _batchAt, _graphOwners;
  bool _inputsAreRecords = true;
  QORRefTextIndex _inputs;
};
