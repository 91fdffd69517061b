#include "QORCfgNavigationServices.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "QORCfgInfraServices.h"
#include "QORFaultPoint.h"

QORCfgConfiguredEntityInfo::~QORCfgConfiguredEntityInfo() = default;
QORCfgDictionaryInfo::~QORCfgDictionaryInfo() = default;
QORCfgxRevisionGraphInfo::~QORCfgxRevisionGraphInfo() = default;

namespace {
void AppendId(std::string& out, const QORPLMID& id) {
  if (id.Size() == 0)
    out += "null";
  else
    out += id.ToString(0).View();
}
}  // namespace

QORUnicodeString QORCfgConfiguredEntityInfo::toString() const {
  std::string s = "ConfiguredEntityInfo pid=" + std::string(pid.View()) + " plmid=";
  AppendId(s, plmid);
  s += " dictionaries=[";
  // These lists are indexed from 1, so the last valid index is Size() itself.
  for (int i = 1; i <= dictionaries.Size(); ++i) {
    if (i > 1) s += ',';
    AppendId(s, dictionaries[i]);
  }
  s += "] criteria=[";
  for (int i = 1; i <= criteria.Size(); ++i) {
    if (i > 1) s += ',';
    s += std::to_string(criteria[i]);
  }
  s += "] hasXRevisionGraph=";
  s += hasXRevisionGraph ? "TRUE" : "FALSE";
  s += " xRevisionGraphId=";
  AppendId(s, xRevisionGraphId);
  s += " xRevisionGraphName=" + std::string(xRevisionGraphName.View());
  // The fixed labels alone exceed the 39 inline bytes of QORUnicodeString, so the buffer is moved
  // into the result, not copied.
  return QORUnicodeString(std::move(s));
}

QORUnicodeString QORCfgDictionaryInfo::toString() const {
  std::string s = "DictionaryInfo pid=" + std::string(pid.View()) + " plmid=";
  AppendId(s, plmid);
  s += " name=" + std::string(name.View()) + " marketingName=" + std::string(marketingName.View());
  return QORUnicodeString(std::move(s));
}

QORUnicodeString QORCfgxRevisionGraphInfo::toString() const {
  std::string s = "xRevisionGraphInfo pid=" + std::string(pid.View()) + " name=" + std::string(name.View()) + " plmid=";
  AppendId(s, plmid);
  return QORUnicodeString(std::move(s));
}

// The match is exact and case-sensitive: "unit" is found, "Unit" is not. On false, out_code keeps
// its old value.
bool QORCfgCriterionCodeOf(const QORUnicodeString& name, int32_t& out_code) {
  static const std::unordered_map<std::string, int32_t> kCodes = {
      {"productState", QORCfgCriterion_ProductState},
      {"manufacturingPlan", QORCfgCriterion_ManufacturingPlan},
      {"unit", QORCfgCriterion_Unit},
      {"globalDate", QORCfgCriterion_GlobalDate},
      {"contextualDate", QORCfgCriterion_ContextualDate},
      {"milestone", QORCfgCriterion_Milestone},
      {"feature", QORCfgCriterion_Feature}};
  auto it = kCodes.find(std::string(name.View()));
  if (it == kCodes.end()) return false;
  out_code = it->second;
  return true;
}

// The instance is a function-local static, so callers borrow the pointer and must not delete it.
QORCfgFilteringNavServices* QORCfgFilteringNavServices::GetSingleton() {
  static QORCfgFilteringNavServices instance;
  return &instance;
}

HRESULT QORCfgFilteringNavServices::GetPLMIDFromUUID(const std::vector<QORUnicodeString>& pids, QORPLMIDMap& out_map) {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::GetPLMIDFromUUID, hr)) return hr;
  out_map.Reserve(static_cast<int>(pids.size()));
  QOROmxLookAheadWalk(
      pids.size(), [&](size_t i) { out_map.Prefetch(pids[i]); },
      [&](size_t i) {
        // The copy shares the key's record: the default resolution takes it.
        QORPLMID_Any key(pids[i]);
        const QORPLMID_Any kept = key;
        out_map.FindOrInsert(std::move(key), [&] { return QORPlatformIdentifiers::Resolve(kept); });
      });
  return S_OK;
}

HRESULT QORCfgFilteringNavServices::GetPLMIDFromPid(const QORPLMIDMap& map, const QORUnicodeString& pid,
                                                    QORPLMID& out_id) {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::GetPLMIDFromPid, hr)) return hr;
  // Callers often look up the map's keys in the order the batch made them;
  // otherwise the text hashes as its key does: no key is made.
  const QORPLMID* id = map.FindInOrder([&](const QORPLMID_Any& key) { return key.Text() == pid.View(); },
                                       [&] { return QOROmxKeyHash<QORPLMID_Any>()(pid); });
  if (!id) return QOR_E_PLMID_NOT_FOUND;
  out_id = *id;
  return S_OK;
}

namespace {
// Physical id text, then attribute name, then value. The mutex must be held for each access to the
// map.
struct AttributeStore {
  std::mutex mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, QORUnicodeString>> values;
};

AttributeStore& Store() {
  static AttributeStore store;
  return store;
}

template <class Records>
HRESULT FillAttributes(const QORListValQORUnicodeString& names, Records& records) {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::GetAttributes, hr)) return hr;
  AttributeStore& store = Store();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (store.values.empty()) return S_OK;
  for (auto& record : records) {
    auto it = store.values.find(std::string(record.plmid.PhysicalIdText()));
    if (it == store.values.end()) continue;
    for (const QORUnicodeString& name : names) {
      auto value = it->second.find(std::string(name.View()));
      if (value == it->second.end()) continue;
      if (name == A_name)
        record.name = value->second;
      else if (name == A_MarketingName)
        record.marketingName = value->second;
    }
  }
  return S_OK;
}
}  // namespace

HRESULT QORCfgModelServices::GetAttributes(const QORListValQORUnicodeString& names,
                                           std::vector<QORCfgDictionaryInfo>& records) {
  return FillAttributes(names, records);
}

HRESULT QORCfgModelServices::GetAttributes(const QORListValQORUnicodeString& names,
                                           QORListValQORCfgDictionaryInfo& records) {
  return FillAttributes(names, records);
}

// Adds the value or replaces an earlier one. The pid must be spelled exactly as PhysicalIdText()
// gives it, since FillAttributes looks records up by that text.
void QORCfgModelServices::SetAttribute(const QORUnicodeString& pid, const QORUnicodeString& attribute,
                                       const QORUnicodeString& value) {
  AttributeStore& store = Store();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.values[std::string(pid.View())][std::string(attribute.View())] = value;
}

// Afterwards GetAttributes returns S_OK without touching the records, until SetAttribute is called
// again; values already copied into records stay.
void QORCfgModelServices::ClearAttributes() {
  AttributeStore& store = Store();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.values.clear();
}
