// Filterable-instance services.
#include "QORCfgFilterableWebServices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"
#include "QORCfgNavIndexes.h"
#include "QORCfgWebServices.h"
#include "QOROmxCollections.h"
#include "QOROmxJson.h"

using QORCfgNav::EnvSwitch;
using QORCfgNav::Exchange;
using QORCfgNav::Frame;
using QORCfgNav::PidIndex;

namespace {
PLMCfgInTraceClass g_traceObject("QORCfgFilterableWebServices", "CfgNav");
PLMCfgInTraceClass* const g_trace = &g_traceObject;
constexpr const char* kFile = QORCfgNav::BaseName(__FILE__);

constexpr const char* kInstancesBelongToFrozenEvolution =
    "/resources/modeler/configuration/navigationServices/instancesBelongToFrozenEvolution";
constexpr const char* kGetAvailableDomains = "/resources/modeler/configuration/expressionServices/getAvailableDomains";

// The texts of the effectivity-type and configured-change tables, made once
// per call rather than once per comparison.
struct DomainTexts {
  const QORUnicodeString evolution{"EVOLUTION"};
  const QORUnicodeString variant{"VARIANT"};
  const QORUnicodeString evolutionAndVariant{"EVOLUTION_AND_VARIANT"};
  const QORUnicodeString configChange{"CONFIG_CHANGE"};
  const QORUnicodeString allChangesCompleted{"ALL_CHANGES_COMPLETED"};
  const QORUnicodeString atLeastOneActiveChange{"AT_LEAST_ONE_ACTIVE_CHANGE"};
};

// A record's domain members as one answer element sets them: everything
// reset, then the effectivity type, then the configured change.
struct DomainState {
  QORBoolean hasAvailableDomain = 0;
  QORBoolean hasConfiguredChange = 0;
  QORBoolean allChangesCompleted = 0;
  int32_t codes[2] = {0, 0};
  int nbCodes = 0;

  DomainState(const DomainTexts& texts, const QORUnicodeString& effectivityType,
              const QORUnicodeString& configuredChange) {
    using QORCfgNav::Identical;
    if (Identical(effectivityType, texts.evolution)) {
      Add(QORCfgDomain_Evolution);
    } else if (Identical(effectivityType, texts.variant) || Identical(effectivityType, texts.configChange)) {
      Add(QORCfgDomain_Variant);
    } else if (Identical(effectivityType, texts.evolutionAndVariant)) {
      Add(QORCfgDomain_Evolution);
      Add(QORCfgDomain_Variant);
    }
    if (Identical(configuredChange, texts.allChangesCompleted)) {
      hasConfiguredChange = 1;
      allChangesCompleted = 1;
    } else if (Identical(configuredChange, texts.atLeastOneActiveChange)) {
      hasConfiguredChange = 1;
    }
  }
  void Add(int32_t code) {
    hasAvailableDomain = 1;
    codes[nbCodes++] = code;
  }
  void ApplyTo(QORCfgFilterableInfo& record) const {
    record.hasAvailableDomain = hasAvailableDomain;
    record.hasConfiguredChange = hasConfiguredChange;
    record.allChangesCompleted = allChangesCompleted;
    record.domains.assign(codes, codes + nbCodes);
  }
};

// InstancesBelongToFrozenEvolution's request: the instances' physical ids as
// "resources". The output gets one unset flag per id while the request is
// built; it is emptied again unless the test provider answers in place of the
// server (`bypassed`).
HRESULT PutResources(const Frame& frame, Exchange& exchange, const QORListValQORPLMID& instances,
                     std::vector<QORUnicodeString>& pids, QORListValQORBoolean& out, bool& bypassed) {
  HRESULT rc = QORCfgWebServices::BuildJsonList(instances, pids);
  if (rc < 0) {
    QOR_ERROR("ERROR: BuildJsonList failed");
    return rc;
  }
  QOROmxJsonArray resources;
  out.Reserve(out.Size() + static_cast<int>(pids.size()));
  for (const QORUnicodeString& pid : pids) {
    QOR_VALUE("pid", pid);
    resources.PutString(pid);
    out.Append(0);
  }
  bypassed = exchange.TestProviderBypass(__LINE__);
  if (bypassed) return S_OK;
  // From here on the list stays empty unless every flag is known.
  out.RemoveAll(1);
  exchange.Body().PutJsonArray(QOROmxKeyString("resources"), resources);
  return rc;
}

// Flags by physical id group: the first element that names an id decides the
// flag of every instance with that id; -1 where no element named it.
HRESULT ReadFrozenFlags(const Frame& frame, const QOROmxAny& answers, const PidIndex& index,
                        std::vector<int8_t>& flags) {
  static const QORUnicodeString yes("Yes");
  HRESULT rc = S_OK;
  flags.assign(index.Groups(), -1);
  const int nbBool = answers.Size();
  QORCfgNav::Walker walk(frame);
  QORUnicodeString identifier, status;  // their room is reused
  for (int i = 1; i <= nbBool; ++i) {
    const QOROmxAny element = answers[i];
    QOR_TRY(rc, QOR_READ(element, "identifier", identifier, "ERROR: MapGetValue identifier failed"));
    QOR_VALUE("pid", identifier);
    index.Prefetch(identifier.View());
    QOR_TRY(rc, QOR_READ(element, "isFrozenEvolution", status, "ERROR: MapGetValue isFrozenEvolution failed"));
    QOR_VALUE("status", status);
    const int32_t group = index.Find(identifier.View());
    if (group != PidIndex::kNone && flags[static_cast<size_t>(group)] < 0)
      flags[static_cast<size_t>(group)] = QORCfgNav::Identical(status, yes) ? 1 : 0;
  }
  return rc;
}

// The flags in input order. An instance the answer does not name has no flag
// to give: the call fails rather than report a guess.
HRESULT AppendFrozenFlags(const Frame& frame, const PidIndex& index, size_t count, const std::vector<int8_t>& flags,
                          QORListValQORBoolean& out) {
  for (size_t i = 0; i < count; ++i) {
    if (flags[static_cast<size_t>(index.GroupOf(i))] < 0) {
      QOR_ERROR("ERROR: identifier not returned by the webservice");
      return E_FAIL;
    }
  }
  out.Reserve(static_cast<int>(count));
  for (size_t i = 0; i < count; ++i) out.Append(static_cast<QORBoolean>(flags[static_cast<size_t>(index.GroupOf(i))]));
  return S_OK;
}
}  // namespace

long QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(const QORListValQORPLMID& in_Instances,
                                                                   QORListValQORBoolean& out_BelongToFrozenEvolution) {
  Frame frame(g_trace, kFile,
              "long QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(const QORListValQORPLMID&, "
              "QORListValQORBoolean&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    static const EnvSwitch s404("ODT_404_ERROR");
    Exchange exchange(frame, __LINE__, "POST", kInstancesBelongToFrozenEvolution, s404);

    const int nbInst = in_Instances.Size();
    QOR_COUNT("nbInst", nbInst);
    if (nbInst == 0) {
      QOR_ERROR("ERROR: no instances");
      return E_INVALIDARG;
    }

    exchange.StartBody(__LINE__, "1.0");
    std::vector<QORUnicodeString> pids;
    bool bypassed = false;
    HRESULT rc = PutResources(frame, exchange, in_Instances, pids, out_BelongToFrozenEvolution, bypassed);
    if (rc < 0 || bypassed) return rc;

    QOROmxAny root;
    bool answered = false;
    rc = exchange.Send(__LINE__, root, answered);
    if (!answered) return rc;
    QORCfgNav::Walker walk(frame);

    QOROmxAny answers;
    // Read as it stands: a value that is not an array counts -1 elements and
    // fails the count check.
    QOR_TRY(rc, QOR_MEMBER(root, "resources", answers, "ERROR: MapGetValue resources failed"));
    const int nbBool = answers.Size();
    QOR_COUNT("nbBool", nbBool);
    if (nbBool != nbInst) {
      QOR_ERROR("ERROR: wrong nb Booleans returned from the webservice");
      return E_FAIL;
    }

    const PidIndex index(pids.size(), [&pids](size_t i) { return pids[i].View(); });
    std::vector<int8_t> flags;
    if ((rc = ReadFrozenFlags(frame, answers, index, flags)) < 0) return rc;
    const HRESULT appended = AppendFrozenFlags(frame, index, pids.size(), flags, out_BelongToFrozenEvolution);
    return appended < 0 ? appended : rc;
  }());
}

namespace {
// The records' identifiers, lent to a list for the batch call, and the
// physical ids it gives. Each record gets its identifier back when the
// request takes it, or when the lender goes, however the call ends; its
// physical id comes with it only once the batch call has succeeded, so a
// failed batch leaves every record's `pid` as the caller left it. Moved both ways, identifiers are never copied, so no
// reference count changes; and as the records are large, each pass over
// them does all it has to do there.
class LentIds {
 public:
  explicit LentIds(std::vector<QORCfgFilterableInfo>& records) : _records(records) {
    _ids.Reserve(static_cast<int>(records.size()));
  }
  ~LentIds() { GiveBackAll(); }
  LentIds(const LentIds&) = delete;
  LentIds& operator=(const LentIds&) = delete;

  // Lends every identifier; false at the first null one.
  bool LendAll() {
    for (QORCfgFilterableInfo& record : _records) {
      if (record.plmid == QORPLMID_Null) return false;
      _ids.Append(std::move(record.plmid));
      ++_lent;
    }
    return true;
  }
  const QORListValQORPLMID& Ids() const { return _ids; }
  std::vector<QORUnicodeString>& Pids() { return _pids; }
  // The batch call succeeded: the records may take their physical ids.
  void PidsMade() { _pidsMade = true; }
  bool PidsComplete() const { return _pids.size() >= _lent; }
  void GiveBackAll() { GiveBackUpTo(_lent); }
  // Gives records [given, end) back their identifiers and, paired by
  // position, their physical ids (extra ids are ignored).
  void GiveBackUpTo(size_t end) {
    for (end = std::min(end, _lent); _given < end; ++_given) {
      QORCfgFilterableInfo& record = _records[_given];
      record.plmid = std::move(*(_ids.begin() + static_cast<std::ptrdiff_t>(_given)));
      if (_pidsMade && _given < _pids.size()) record.pid = std::move(_pids[_given]);
    }
  }

 private:
  std::vector<QORCfgFilterableInfo>& _records;
  QORListValQORPLMID _ids;
  std::vector<QORUnicodeString> _pids;
  size_t _lent = 0, _given = 0;
  bool _pidsMade = false;
};

// GetAvailableDomains: each record's physical id, from its identifier.
HRESULT TakePids(const Frame& frame, LentIds& lent) {
  if (!lent.LendAll()) {
    QOR_ERROR("ERROR: null plmid");
    return E_INVALIDARG;
  }
  const HRESULT rc = QORCfgWebServices::BuildJsonList(lent.Ids(), lent.Pids());
  if (rc < 0) {
    QOR_ERROR("ERROR: BuildJsonList failed");
    return rc;
  }
  lent.PidsMade();
  // Callers rely on this exception when ids are missing, thrown after the
  // records got those there are.
  if (!lent.PidsComplete()) {
    lent.GiveBackAll();
    throw std::out_of_range("invalid vector subscript");
  }
  return rc;
}

// The entries are alike: after the first, room for `count` of its size with
// a margin (up to a bound), so that the list is not copied as it grows. Room
// never written to takes no memory; a list that outgrows it grows as usual.
void ReserveEntries(QOROmxJsonArray& list, size_t count) {
  constexpr size_t kMaxRoom = size_t(64) << 20;
  const size_t each = list.TextSize() + list.TextSize() / 4 + 1;
  list.Reserve(count > kMaxRoom / each ? kMaxRoom : each * count);
}

// GetAvailableDomains' request: "withCompiledForm" and one "pidList" entry per
// record with its physical id, which the record gets here, and its compiled
// form. One entry object serves every record: assigning the empty object
// clears it and keeps its room.
HRESULT PutDomainsRequest(const Frame& frame, Exchange& exchange, std::vector<QORCfgFilterableInfo>& records,
                          LentIds& lent, bool withCompiledForm) {
  const bool on = frame.On();
  const QOROmxKeyString physicalId("physicalID"), compiledFormKey("compiledForm");
  const QOROmxJsonObject empty;
  QOROmxJsonObject entry;
  QOROmxJsonArray pidList;
  QORUnicodeString compiledForm;  // its room is reused
  for (size_t i = 0; i < records.size(); ++i) {
    lent.GiveBackUpTo(i + 1);
    const QORCfgFilterableInfo& record = records[i];
    if (on) frame.Value(__LINE__, "pid", record.pid);
    compiledForm.Clear();
    const HRESULT rc = QORCfgTypesConversionServices::ConvertBinaryToString(record.compiledForm, compiledForm);
    if (rc < 0) {
      QOR_ERROR("ERROR: ConvertBinaryToString failed");
      return rc;
    }
    if (on) frame.Value(__LINE__, "bin", compiledForm);
    entry = empty;
    entry.PutString(physicalId, record.pid);
    entry.PutString(compiledFormKey, compiledForm);
    pidList.PutObject(entry);
    if (i == 0) ReserveEntries(pidList, records.size());
  }
  exchange.Body().PutBoolean(QOROmxKeyString("withCompiledForm"), withCompiledForm);
  exchange.Body().PutJsonArray(QOROmxKeyString("pidList"), pidList);
  return S_OK;
}

// Takes the physical ids and builds the request; `bypassed` when the test
// provider answers in place of the server. The working lists are released
// before the request is sent.
HRESULT BuildDomainsRequest(const Frame& frame, Exchange& exchange, std::vector<QORCfgFilterableInfo>& records,
                            bool withCompiledForm, bool& bypassed) {
  LentIds lent(records);
  HRESULT rc = TakePids(frame, lent);
  if (rc < 0) return rc;
  bypassed = exchange.TestProviderBypass(__LINE__);
  if (bypassed) return S_OK;
  return PutDomainsRequest(frame, exchange, records, lent, withCompiledForm);
}

// The status texts of the answer, set up at the operation's first call.
struct StatusTexts {
  const QORUnicodeString& failed;
  const QORUnicodeString& partiallyFailed;
};

// The answer's "status": E_NOT_INDEXED when it is "Failed"; `partiallyFailed`
// when it is "PartiallyFAILED"; any other text is full success.
HRESULT ReadDomainsStatus(const Frame& frame, const QOROmxAny& root, const StatusTexts& texts, bool& partiallyFailed) {
  QORCfgNav::Walker walk(frame);
  QORUnicodeString status;
  HRESULT rc = S_OK;
  QOR_TRY(rc, QOR_READ(root, "status", status, "ERROR: MapGetValue availableDomains failed"));
  QOR_VALUE("status", status);
  if (QORCfgNav::Alike(status, texts.failed)) {
    QOR_ERROR("INDEX WARNING: some PIDs was not indexed yet");
    return E_NOT_INDEXED;
  }
  partiallyFailed = QORCfgNav::Alike(status, texts.partiallyFailed);
  return rc;
}

// One "availableDomains" element: its physical id, effectivity type and
// configured change.
HRESULT ReadDomainElement(const Frame& frame, QORCfgNav::Walker& walk, const QOROmxAny& element, QORUnicodeString& pid,
                          QORUnicodeString& effectivityType, QORUnicodeString& configuredChange) {
  HRESULT rc = S_OK;
  QOR_TRY(rc, QOR_READ(element, "physicalID", pid, "ERROR: MapGetValue physicalID failed"));
  QOR_VALUE("pid", pid);
  QOR_TRY(rc, QOR_READ(element, "effectivitytype", effectivityType, "ERROR: MapGetValue effectivitytype failed"));
  QOR_VALUE("domain", effectivityType);
  QOR_TRY(rc, QOR_READ(element, "configuredChange", configuredChange, "ERROR: MapGetValue configuredChange failed"));
  QOR_VALUE("configuredChange", configuredChange);
  return rc;
}

// What the look-ahead of ApplyDomains read of one element: the element and,
// when its physical id reads, that id's hash, whose table cell is then on its
// way. The look-ahead reports nothing: an element that does not read is
// reported by its own turn, after every element before it has been applied.
struct DomainAhead {
  QOROmxAny element;
  QORUnicodeString pid;  // its room is reused
  uint64_t hash = 0;
  bool hashed = false;
};

// Every answer element sets the domain members of each record with its
// physical id; elements naming no record are skipped.
HRESULT ApplyDomains(const Frame& frame, const QOROmxAny& answers, int nbOutputInst, bool partiallyFailed,
                     std::vector<QORCfgFilterableInfo>& records) {
  const PidIndex index(records.size(), [&records](size_t i) { return records[i].pid.View(); });
  const DomainTexts texts;
  const QOROmxKeyString physicalId("physicalID");
  HRESULT rc = S_OK;
  QORCfgNav::Walker walk(frame);
  QORUnicodeString pid, effectivityType, configuredChange;  // their room is reused
  // The look-ahead reads the elements in order through a cursor of its own.
  const QOROmxAny ahead = answers;
  QOROmxAny member;
  QOROmxLookAheadWalk(
      static_cast<size_t>(nbOutputInst), QOROmxLookAheadRing<DomainAhead>(),
      [&](size_t k, DomainAhead& slot) {
        slot.element = ahead[static_cast<int>(k) + 1];
        slot.hashed = slot.element.MapGetValue(physicalId, member) == S_OK && member.TryGetString(slot.pid) >= 0;
        if (slot.hashed) {
          slot.hash = QORPidHash(slot.pid.View());
          index.Prefetch(slot.hash);
        }
      },
      [&](size_t, const DomainAhead& slot) {
        rc = ReadDomainElement(frame, walk, slot.element, pid, effectivityType, configuredChange);
        if (rc < 0) return false;
        const DomainState state(texts, effectivityType, configuredChange);
        const int32_t group =
            slot.hashed && pid.View() == slot.pid.View() ? index.Find(pid.View(), slot.hash) : index.Find(pid.View());
        if (group != PidIndex::kNone) index.ForEachPosition(group, [&](size_t i) { state.ApplyTo(records[i]); });
        if (partiallyFailed) rc = S_PARTIALLY_FAILED;
        return true;
      });
  return rc;
}
}  // namespace

long QORCfgFilterableWebServices::GetAvailableDomains(std::vector<QORCfgFilterableInfo>& inout_FilterableInfos) {
  Frame frame(g_trace, kFile,
              "long QORCfgFilterableWebServices::GetAvailableDomains(std::vector<QORCfgFilterableInfo>&)", __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    // Set up at the first call, in this order, each once and thread-safely.
    static const QORUnicodeString sFailed("Failed");
    static const QORUnicodeString sPartiallyFailed("PartiallyFAILED");
    static const EnvSwitch sUseCompiledForm("ODT_USE_CF");
    static const EnvSwitch s404("ODT_404_ERROR");
    Exchange exchange(frame, __LINE__, "POST", kGetAvailableDomains, s404);
    const bool withCompiledForm = sUseCompiledForm.On();

    std::vector<QORCfgFilterableInfo>& records = inout_FilterableInfos;
    QOR_COUNT("nbInputInst", static_cast<int>(records.size()));
    if (records.empty()) {
      QOR_ERROR("ERROR: no instances");
      return E_INVALIDARG;
    }

    exchange.StartBody(__LINE__, "2.0");
    bool bypassed = false;
    HRESULT rc = BuildDomainsRequest(frame, exchange, records, withCompiledForm, bypassed);
    if (rc < 0 || bypassed) return rc;

    QOROmxAny root;
    bool answered = false;
    rc = exchange.Send(__LINE__, root, answered);
    if (!answered) return rc;
    QORCfgNav::Walker walk(frame);

    bool partiallyFailed = false;
    if ((rc = ReadDomainsStatus(frame, root, StatusTexts{sFailed, sPartiallyFailed}, partiallyFailed)) < 0) return rc;
    QOROmxAny answers;
    QOR_TRY(rc, QOR_ARRAY(root, "availableDomains", answers, "ERROR: MapGetValue availableDomains failed"));
    const int nbOutputInst = answers.Size();
    QOR_COUNT("nbOutputInst", nbOutputInst);
    if (nbOutputInst == 0) return rc;
    return ApplyDomains(frame, answers, nbOutputInst, partiallyFailed, records);
  }());
}
