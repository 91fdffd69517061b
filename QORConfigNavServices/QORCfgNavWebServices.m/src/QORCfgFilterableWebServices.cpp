// Filterable-instance services.
#include "QORCfgFilterableWebServices.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"
#include "QORCfgWebServices.h"
#include "QOROmxCollections.h"
#include "QOROmxJson.h"

using QORCfgNav::EnvSwitch;
using QORCfgNav::Exchange;
using QORCfgNav::Frame;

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
    if (effectivityType.Compare(texts.evolution) == 2) {
      Add(QORCfgDomain_Evolution);
    } else if (effectivityType.Compare(texts.variant) == 2) {
      Add(QORCfgDomain_Variant);
    } else if (effectivityType.Compare(texts.evolutionAndVariant) == 2) {
      Add(QORCfgDomain_Evolution);
      Add(QORCfgDomain_Variant);
    } else if (effectivityType.Compare(texts.configChange) == 2) {
      Add(QORCfgDomain_Variant);
    }
    if (configuredChange.Compare(texts.allChangesCompleted) == 2) {
      hasConfiguredChange = 1;
      allChangesCompleted = 1;
    } else if (configuredChange.Compare(texts.atLeastOneActiveChange) == 2) {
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

// The physical ids of a call's instances (input order), indexed once: each
// distinct id is a group, and every position belongs to the group of its id.
// It holds views into the ids, which must outlive the index and stay
// unchanged while it is used.
class PidIndex {
 public:
  static constexpr int32_t kNone = -1;

  template <class TextAt>
  PidIndex(size_t count, TextAt textAt) : _groupOf(count), _next(count, kNone) {
    _index.Reserve(count);
    std::vector<int32_t> tails;  // group -> its last position
    for (size_t i = 0; i < count; ++i) {
      const std::string_view text = textAt(i);
      const int32_t position = static_cast<int32_t>(i);
      const auto found = _index.FindOrAdd(Hash(text), _heads.size(), SameAs(text));
      if (found.second) {
        _heads.push_back(position);
        _texts.push_back(text);
        tails.push_back(position);
      } else {
        int32_t& tail = tails[found.first];
        _next[static_cast<size_t>(tail)] = position;
        tail = position;
      }
      _groupOf[i] = static_cast<int32_t>(found.first);
    }
  }

  static uint64_t Hash(std::string_view text) { return std::hash<std::string_view>()(text); }
  // Starts loading the table entry of a hash, ahead of its Find.
  void Prefetch(uint64_t hash) const { _index.Prefetch(hash); }

  size_t Groups() const { return _heads.size(); }
  int32_t GroupOf(size_t position) const { return _groupOf[position]; }
  // The group of an id, kNone when no instance has it.
  int32_t Find(std::string_view text, uint64_t hash) const {
    const size_t group = _index.Find(hash, SameAs(text));
    return group == QOROmxHashIndex::kNone ? kNone : static_cast<int32_t>(group);
  }
  // Calls f(position) for every position of a group, in input order.
  template <class F>
  void ForEachPosition(int32_t group, F f) const {
    for (int32_t i = _heads[static_cast<size_t>(group)]; i != kNone; i = _next[static_cast<size_t>(i)])
      f(static_cast<size_t>(i));
  }

 private:
  struct SameText {
    const std::vector<std::string_view>& texts;
    std::string_view text;
    bool operator()(size_t group) const { return texts[group] == text; }
  };
  SameText SameAs(std::string_view text) const { return SameText{_texts, text}; }

  QOROmxHashIndex _index;                // id -> group
  std::vector<std::string_view> _texts;  // group -> its id
  std::vector<int32_t> _groupOf;         // position -> group
  std::vector<int32_t> _heads;           // group -> its first position
  std::vector<int32_t> _next;            // position -> next position of its group
};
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
    HRESULT rc = QORCfgWebServices::BuildJsonList(in_Instances, pids);
    if (rc < 0) {
      QOR_ERROR("ERROR: BuildJsonList failed");
      return rc;
    }
    {
      QOROmxJsonArray resources;
      out_BelongToFrozenEvolution.Reserve(out_BelongToFrozenEvolution.Size() + static_cast<int>(pids.size()));
      for (const QORUnicodeString& pid : pids) {
        QOR_VALUE("pid", pid);
        resources.PutString(pid);
        out_BelongToFrozenEvolution.Append(0);
      }

      if (exchange.TestProviderBypass(__LINE__)) return S_OK;

      // From here on the list stays empty unless every flag is known.
      out_BelongToFrozenEvolution.RemoveAll(1);
      exchange.Body().PutJsonArray(QOROmxKeyString("resources"), resources);
    }

    QOROmxAny root;
    bool walk = false;
    rc = exchange.Send(__LINE__, root, walk);
    if (!walk) return rc;

    QOROmxAny answers;
    // Read as it stands: a value that is not an array counts -1 elements and
    // fails the count check.
    rc = QORCfgNav::Member(frame, __LINE__, root, "resources", answers, "ERROR: MapGetValue resources failed");
    if (rc < 0) return rc;
    const int nbBool = answers.Size();
    QOR_COUNT("nbBool", nbBool);
    if (nbBool != nbInst) {
      QOR_ERROR("ERROR: wrong nb Booleans returned from the webservice");
      return E_FAIL;
    }

    // Flags by physical id: the first element that names an id decides the
    // flag of every instance with that id.
    const PidIndex index(pids.size(), [&pids](size_t i) { return pids[i].View(); });
    std::vector<int8_t> flags(index.Groups(), -1);  // -1: not named yet
    const QORUnicodeString yes("Yes");
    for (int i = 1; i <= nbBool; ++i) {
      const QOROmxAny element = answers[i];
      QORUnicodeString identifier;
      rc = QORCfgNav::TextMember(frame, __LINE__, element, "identifier", identifier,
                                 "ERROR: MapGetValue identifier failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", identifier);
      const uint64_t hash = PidIndex::Hash(identifier.View());
      index.Prefetch(hash);
      QORUnicodeString status;
      rc = QORCfgNav::TextMember(frame, __LINE__, element, "isFrozenEvolution", status,
                                 "ERROR: MapGetValue isFrozenEvolution failed");
      if (rc < 0) return rc;
      QOR_VALUE("status", status);
      const int32_t group = index.Find(identifier.View(), hash);
      if (group != PidIndex::kNone && flags[static_cast<size_t>(group)] < 0)
        flags[static_cast<size_t>(group)] = status.Compare(yes) == 2 ? 1 : 0;
    }

    // Flags in input order. An instance the answer does not name has no flag
    // to give: the call fails rather than report a guess.
    for (size_t i = 0; i < pids.size(); ++i) {
      if (flags[static_cast<size_t>(index.GroupOf(i))] < 0) {
        QOR_ERROR("ERROR: identifier not returned by the webservice");
        return E_FAIL;
      }
    }
    out_BelongToFrozenEvolution.Reserve(static_cast<int>(pids.size()));
    for (size_t i = 0; i < pids.size(); ++i)
      out_BelongToFrozenEvolution.Append(static_cast<QORBoolean>(flags[static_cast<size_t>(index.GroupOf(i))]));
    return rc;
  }());
}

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
    const int nbInputInst = static_cast<int>(records.size());
    QOR_COUNT("nbInputInst", nbInputInst);
    if (records.empty()) {
      QOR_ERROR("ERROR: no instances");
      return E_INVALIDARG;
    }

    exchange.StartBody(__LINE__, "2.0");

    // Working lists are scoped so that they are released before the call.
    HRESULT rc = S_OK;
    {
      QORListValQORPLMID plmids;
      plmids.Reserve(nbInputInst);
      for (const QORCfgFilterableInfo& record : records) {
        if (record.plmid == QORPLMID_Null) {
          QOR_ERROR("ERROR: null plmid");
          return E_INVALIDARG;
        }
        plmids.Append(record.plmid);
      }

      std::vector<QORUnicodeString> pids;
      rc = QORCfgWebServices::BuildJsonList(plmids, pids);
      if (rc < 0) {
        QOR_ERROR("ERROR: BuildJsonList failed");
        return rc;
      }
      // Paired by position; callers rely on this exception when ids are
      // missing. Extra ids are ignored.
      for (size_t i = 0; i < records.size(); ++i) {
        if (i >= pids.size()) throw std::out_of_range("invalid vector subscript");
        records[i].pid = std::move(pids[i]);
      }
    }

    if (exchange.TestProviderBypass(__LINE__)) return S_OK;

    {
      QOROmxJsonArray pidList;
      for (const QORCfgFilterableInfo& record : records) {
        QOR_VALUE("pid", record.pid);
        QORUnicodeString compiledForm;
        rc = QORCfgTypesConversionServices::ConvertBinaryToString(record.compiledForm, compiledForm);
        if (rc < 0) {
          QOR_ERROR("ERROR: ConvertBinaryToString failed");
          return rc;
        }
        QOR_VALUE("bin", compiledForm);
        QOROmxJsonObject entry;
        entry.PutString(QOROmxKeyString("physicalID"), record.pid);
        entry.PutString(QOROmxKeyString("compiledForm"), compiledForm);
        pidList.PutObject(entry);
      }
      exchange.Body().PutBoolean(QOROmxKeyString("withCompiledForm"), withCompiledForm);
      exchange.Body().PutJsonArray(QOROmxKeyString("pidList"), pidList);
    }

    QOROmxAny root;
    bool walk = false;
    rc = exchange.Send(__LINE__, root, walk);
    if (!walk) return rc;

    QORUnicodeString status;
    rc = QORCfgNav::TextMember(frame, __LINE__, root, "status", status, "ERROR: MapGetValue availableDomains failed");
    if (rc < 0) return rc;
    QOR_VALUE("status", status);
    if (status.Compare(sFailed) != 0) {
      QOR_ERROR("INDEX WARNING: some PIDs was not indexed yet");
      return E_NOT_INDEXED;
    }
    const bool partiallyFailed = status.Compare(sPartiallyFailed) != 0;

    QOROmxAny answers;
    rc = QORCfgNav::ArrayMember(frame, __LINE__, root, "availableDomains", answers,
                                "ERROR: MapGetValue availableDomains failed");
    if (rc < 0) return rc;
    const int nbOutputInst = answers.Size();
    QOR_COUNT("nbOutputInst", nbOutputInst);
    if (nbOutputInst == 0) return rc;

    const PidIndex index(records.size(), [&records](size_t i) { return records[i].pid.View(); });
    const DomainTexts texts;
    for (int k = 1; k <= nbOutputInst; ++k) {
      const QOROmxAny element = answers[k];
      QORUnicodeString pid;
      rc = QORCfgNav::TextMember(frame, __LINE__, element, "physicalID", pid, "ERROR: MapGetValue physicalID failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", pid);
      const uint64_t hash = PidIndex::Hash(pid.View());
      index.Prefetch(hash);
      QORUnicodeString effectivityType;
      rc = QORCfgNav::TextMember(frame, __LINE__, element, "effectivitytype", effectivityType,
                                 "ERROR: MapGetValue effectivitytype failed");
      if (rc < 0) return rc;
      QOR_VALUE("domain", effectivityType);
      QORUnicodeString configuredChange;
      rc = QORCfgNav::TextMember(frame, __LINE__, element, "configuredChange", configuredChange,
                                 "ERROR: MapGetValue configuredChange failed");
      if (rc < 0) return rc;
      QOR_VALUE("configuredChange", configuredChange);

      const DomainState state(texts, effectivityType, configuredChange);
      const int32_t group = index.Find(pid.View(), hash);
      if (group != PidIndex::kNone) index.ForEachPosition(group, [&](size_t i) { state.ApplyTo(records[i]); });
      if (partiallyFailed) rc = S_PARTIALLY_FAILED;
    }
    return rc;
  }());
}
