// The filterable-instance operations written directly: physical ids, the
// request, the parse, and the answer's elements matched to the inputs by
// physical id through one table.
#pragma once

#include <string>
#include <vector>

#include "QORCfgFilterableInfo.h"
#include "QORCfgInfraServices.h"
#include "QORCfgWebServices.h"
#include "ref_common.h"

// The operations refuse to send a text that is not UTF-8; the references
// check their whole body once instead, which guards the same.
inline std::string_view QORRefCheckedBody(std::string_view body) {
  // The check covers the whole body in one pass and aborts on bad bytes. The returned view still
  // points into the writer's buffer, so it holds until the next Start clears that buffer.
  if (!simdjson::validate_utf8(body.data(), body.size())) std::abort();
  return body;
}

// Calls f(element, text) for each element of `elements` with the text of its
// member `key`, that text's slot in `index` fetched a few elements ahead, as
// the operations do.
template <class F>
void QORRefLookAhead(simdjson::dom::array elements, const char* key, const QORRefTextIndex& index, F f) {
  constexpr size_t kAhead = 8;
  simdjson::dom::element ring[kAhead];
  std::string_view texts[kAhead];
  size_t n = 0;
  for (simdjson::dom::element e : elements) {
    const size_t at = n++ % kAhead;
    // n already counts the current element, so the first call comes at the ninth: its place is 0,
    // which still holds the first element and must be visited before it is overwritten.
    if (n > kAhead) f(ring[at], texts[at]);
    ring[at] = e;
    texts[at] = QORRefText(e, key);
    index.Prefetch(texts[at]);
  }
  // Visits what the ring still holds, oldest first, so f sees the answer's order. With 10 elements
  // the loop above has visited 0 and 1, and this one visits 2 to 9; with 3 it starts at 0.
  for (size_t m = n > kAhead ? n - kAhead : 0; m < n; ++m) f(ring[m % kAhead], texts[m % kAhead]);
}

class QORRefFrozen {
 public:
  // The answer is copied into padded storage, but the instances are kept by reference and must
  // outlive this object.
  QORRefFrozen(const std::string& answer, const QORListValQORPLMID& instances)
      : _answer(answer), _instances(instances) {}
  void Run() {
    _pids.clear();
    if (QORCfgWebServices::BuildJsonList(_instances, _pids) < 0) std::abort();
    _json.Start("1.0");
    _json.Key("resources");
    _json.writer.StartArray();
    for (const QORUnicodeString& pid : _pids) _json.String(pid.View());
    _json.writer.EndArray();
    body = QORRefCheckedBody(_json.Finish());
    const simdjson::dom::array resources = QORRefArray(_json.Parse(_answer), "resources");
    // Repeated inputs count on both sides here. Equal sizes do not prove that each id was
    // answered, which the flag check below covers.
    if (resources.size() != _pids.size()) std::abort();
    _index.Build(_pids.size(), [this](size_t i) { return _pids[i].View(); });
    // One flag per distinct id: -1 until answered, then 0 or 1. Inputs A, B, A form groups 0, 1, 0
    // and need two flags.
    _flags.assign(_index.Groups(), -1);
    QORRefLookAhead(resources, "identifier", _index, [this](simdjson::dom::element e, std::string_view pid) {
      const int32_t group = _index.Find(pid);
      // Ids that were not asked for are skipped, and the first answer for an id wins over later
      // ones.
      if (group != QORRefTextIndex::kNone && _flags[static_cast<size_t>(group)] < 0)
        _flags[static_cast<size_t>(group)] = QORRefText(e, "isFrozenEvolution") == "Yes";
    });
    out.Reserve(static_cast<int>(_pids.size()));
    for (size_t i = 0; i < _pids.size(); ++i) {
      const int8_t flag = _flags[static_cast<size_t>(_index.GroupOf(i))];
      if (flag < 0) std::abort();
      out.Append(static_cast<QORBoolean>(flag));
    }
  }
  // Run appends to out without emptying it, so this must come between two runs.
  void Reset() { out.RemoveAll(); }

  std::string_view body;
  QORListValQORBoolean out;

 private:
  simdjson::padded_string _answer;
  const QORListValQORPLMID& _instances;
  std::vector<QORUnicodeString> _pids;
  QORRefTextIndex _index;
  std::vector<int8_t> _flags;
  QORRefJson _json;
};

class QORRefDomains {
 public:
  QORRefDomains(const std::string& answer, std::vector<QORCfgFilterableInfo> records)
      : records(std::move(records)), _answer(answer) {}
  void Run() {
    _json.Start("2.0");
    _json.Key("withCompiledForm");
    _json.writer.Bool(false);
    _json.Key("pidList");
    _json.writer.StartArray();
    QORUnicodeString compiledForm;
    for (QORCfgFilterableInfo& r : records) {
      // The id is stored in the record because the index built after the parse reads it from
      // there.
      if (QORCfgBasicInfraServices::GetPhysicalID(r.plmid, r.pid) < 0) std::abort();
      if (QORCfgTypesConversionServices::ConvertBinaryToString(r.compiledForm, compiledForm) < 0) std::abort();
      _json.writer.StartObject();
      _json.Put("physicalID", r.pid.View());
      _json.Put("compiledForm", compiledForm.View());
      _json.writer.EndObject();
    }
    _json.writer.EndArray();
    body = QORRefCheckedBody(_json.Finish());
    const simdjson::dom::element root = _json.Parse(_answer);
    const std::string_view status = QORRefText(root, "status");
    // The comparison is exact, letter case included; a status other than these two gives S_OK.
    if (status == "Failed") std::abort();
    rc = status == "PartiallyFAILED" ? S_PARTIALLY_FAILED : S_OK;
    _index.Build(records.size(), [this](size_t i) { return records[i].pid.View(); });
    QORRefLookAhead(QORRefArray(root, "availableDomains"), "physicalID", _index,
                    [this](simdjson::dom::element e, std::string_view pid) { Apply(e, pid); });
  }
  void Reset() {
    for (QORCfgFilterableInfo& r : records) {
      r.pid = QORUnicodeString();
      r.hasAvailableDomain = r.hasConfiguredChange = r.allChangesCompleted = 0;
      // Swapping with an empty vector releases the storage, which clear() would keep, so the next
      // Run allocates it again.
      std::vector<int32_t>().swap(r.domains);
    }
  }

  std::vector<QORCfgFilterableInfo> records;
  std::string_view body;
  HRESULT rc = S_OK;

 private:
  // Writes one answered element into each record sharing its physical id; a later element for the
  // same id overwrites an earlier one.
  void Apply(simdjson::dom::element e, std::string_view pid) {
    const int32_t group = _index.Find(pid);
    const std::string_view type = QORRefText(e, "effectivitytype"), change = QORRefText(e, "configuredChange");
    int32_t codes[2];
    int n = 0;
    // EVOLUTION_AND_VARIANT passes both tests and gives two codes, evolution first. An unlisted
    // type leaves n at 0, hence an empty domain list and a false hasAvailableDomain.
    if (type == "EVOLUTION" || type == "EVOLUTION_AND_VARIANT") codes[n++] = QORCfgDomain_Evolution;
    if (type == "VARIANT" || type == "EVOLUTION_AND_VARIANT" || type == "CONFIG_CHANGE")
      codes[n++] = QORCfgDomain_Variant;
    const QORBoolean completed = change == "ALL_CHANGES_COMPLETED";
    // Completed changes also count as configured, so allChangesCompleted is never set without
    // hasConfiguredChange.
    const QORBoolean configured = completed || change == "AT_LEAST_ONE_ACTIVE_CHANGE";
    if (group == QORRefTextIndex::kNone) return;
    _index.ForEach(group, [&](size_t i) {
      QORCfgFilterableInfo& r = records[i];
      r.hasAvailableDomain = n > 0;
      r.hasConfiguredChange = configured;
      r.allChangesCompleted = completed;
      r.domains.assign(codes, codes + n);
    });
  }
  simdjson::padded_string _answer;
  QORRefTextIndex _index;
  QORRefJson _json;
};
