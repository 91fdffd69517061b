#include "cfgnav_commands.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgFilterableWebServices.h"
#include "QORCfgGetProductConfigurationWS.h"
#include "QORCfgInfraServices.h"
#include "QORCfgNavigationServices.h"
#include "QOROmxCollections.h"
#include "QORPLMID.h"

namespace cfgnav {
namespace {

// While an operation runs, whatever the library writes to standard output
// (the member count of the product-configuration query, under tracing) goes
// to standard error: standard output holds the one JSON result only.
class StdoutAside {
 public:
  StdoutAside() {
    std::fflush(stdout);
    _saved = dup(STDOUT_FILENO);
    if (_saved >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      close(_saved);
      _saved = -1;
    }
  }
  ~StdoutAside() {
    std::fflush(stdout);
    if (_saved >= 0) {
      dup2(_saved, STDOUT_FILENO);
      close(_saved);
    }
  }
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;

 private:
  int _saved = -1;
};

// A value the library never writes into a flag, to tell "not written".
constexpr unsigned char kUnset = 2;

Out Flag(unsigned char value) { return value == kUnset ? Out() : Out::Bool(value != 0); }
Out Id(const QORPLMID& id) { return Out::IdOrNull(id.Size() == 0, id.PhysicalIdText().Std()); }

QORListValQORPLMID Ids(const std::vector<std::string>& pids) {
  QORListValQORPLMID list;
  list.Reserve(static_cast<int>(pids.size()));
  for (const std::string& pid : pids) list.Append(QORPLMID::FromPhysicalId(pid));
  return list;
}

Out IdArray(const QORListValQORPLMID& ids) {
  Out a = Out::Array();
  for (const QORPLMID& id : ids) a.Push(Id(id));
  return a;
}

Out EntityRecord(const QORCfgConfiguredEntityInfo& e) {
  Out criteria = Out::Array();
  for (int32_t c : e.criteria) criteria.Push(Out::Int(c));
  Out o = Out::Object();
  o.Set("pid", Out::Text(e.pid.Std()));
  o.Set("plmid", Id(e.plmid));
  o.Set("dictionaries", IdArray(e.dictionaries));
  o.Set("criteria", std::move(criteria));
  o.Set("hasXRevisionGraph", Out::Bool(e.hasXRevisionGraph != 0));
  o.Set("xRevisionGraphId", Id(e.xRevisionGraphId));
  o.Set("xRevisionGraphName", Out::Text(e.xRevisionGraphName.Std()));
  return o;
}

Out DictionaryRecord(const QORCfgDictionaryInfo& d) {
  Out o = Out::Object();
  o.Set("pid", Out::Text(d.pid.Std()));
  o.Set("plmid", Id(d.plmid));
  o.Set("name", Out::Text(d.name.Std()));
  o.Set("marketingName", Out::Text(d.marketingName.Std()));
  return o;
}

Out SingleFlag(const std::string& pid, bool unique, const char* key, int32_t& rc) {
  QORStandInObject object(QORPLMID::FromPhysicalId(pid));
  unsigned char flag = kUnset;
  {
    StdoutAside aside;
    rc = unique ? QORCfgConfiguredEntityWebServices::IsUnique(&object, flag)
                : QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, flag);
  }
  Out o = ResultObject(rc);
  o.Set(key, Flag(flag));
  return o;
}

}  // namespace

bool IsPlausibleId(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(text[0])) return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return text.find("..") == std::string::npos;
}

DomainArg SplitDomainArg(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return DomainArg{arg, std::string()};
  return DomainArg{arg.substr(0, eq), arg.substr(eq + 1)};
}

Out RunIsUnique(const std::string& pid, int32_t& rc) { return SingleFlag(pid, true, "unique", rc); }

Out RunHasRevisions(const std::string& pid, int32_t& rc) {
  return SingleFlag(pid, false, "hasConfigurationRevisions", rc);
}

Out RunDictionaries(const std::string& pid, int32_t& rc) {
  QORListValQORPLMID dictionaries;
  {
    StdoutAside aside;
    rc = QORCfgConfiguredEntityWebServices::GetDictionaries(QORPLMID::FromPhysicalId(pid), dictionaries);
  }
  Out o = ResultObject(rc);
  o.Set("dictionaries", IdArray(dictionaries));
  return o;
}

Out RunInfo(const std::vector<std::string>& pids, bool listForm, int32_t& rc) {
  const QORListValQORPLMID ids = Ids(pids);
  Out entities = Out::Array(), dictionaries = Out::Array();
  if (listForm) {
    QORListValQORCfgConfiguredEntityInfo e;
    QORListValQORCfgDictionaryInfo d;
    {
      StdoutAside aside;
      rc = QORCfgConfiguredEntityWebServices::GetInfo(ids, e, d);
    }
    for (const auto& r : e) entities.Push(EntityRecord(r));
    for (const auto& r : d) dictionaries.Push(DictionaryRecord(r));
  } else {
    std::vector<QORCfgConfiguredEntityInfo> e;
    std::vector<QORCfgDictionaryInfo> d;
    {
      StdoutAside aside;
      rc = QORCfgConfiguredEntityWebServices::GetInfo(ids, e, d);
    }
    for (const auto& r : e) entities.Push(EntityRecord(r));
    for (const auto& r : d) dictionaries.Push(DictionaryRecord(r));
  }
  Out o = ResultObject(rc);
  o.Set("entities", std::move(entities));
  o.Set("dictionaries", std::move(dictionaries));
  return o;
}

Out RunFrozen(const std::vector<std::string>& pids, int32_t& rc) {
  QORListValQORBoolean flags;
  {
    StdoutAside aside;
    rc = static_cast<int32_t>(QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(Ids(pids), flags));
  }
  Out frozen = Out::Array();
  for (QORBoolean f : flags) frozen.Push(Out::Bool(f != 0));
  Out o = ResultObject(rc);
  o.Set("frozen", std::move(frozen));
  return o;
}

Out RunDomains(const std::vector<DomainArg>& args, int32_t& rc) {
  std::vector<QORCfgFilterableInfo> records(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    records[i].plmid = QORPLMID::FromPhysicalId(args[i].pid);
    records[i].compiledForm = QORBinary(args[i].compiledForm);
  }
  {
    StdoutAside aside;
    rc = static_cast<int32_t>(QORCfgFilterableWebServices::GetAvailableDomains(records));
  }
  Out instances = Out::Array();
  for (const QORCfgFilterableInfo& r : records) {
    Out domains = Out::Array();
    for (int32_t d : r.domains) domains.Push(Out::Int(d));
    Out o = Out::Object();
    o.Set("pid", Out::Text(r.pid.Std()));
    o.Set("hasAvailableDomain", Out::Bool(r.hasAvailableDomain != 0));
    o.Set("hasConfiguredChange", Out::Bool(r.hasConfiguredChange != 0));
    o.Set("allChangesCompleted", Out::Bool(r.allChangesCompleted != 0));
    o.Set("domains", std::move(domains));
    instances.Push(std::move(o));
  }
  Out o = ResultObject(rc);
  o.Set("instances", std::move(instances));
  return o;
}

Out RunMembers(const std::string& configurationId, int32_t& rc) {
  QOROmxOSet<QORPLMID> members;
  {
    StdoutAside aside;
    rc = QORCfgGetProductConfigurationWS::GetProdConfInfo(QORUnicodeString(configurationId), members);
  }
  Out list = Out::Array();
  for (const QORPLMID& id : members) list.Push(Id(id));
  Out o = ResultObject(rc);
  o.Set("members", std::move(list));
  return o;
}

void FillAttributeStore(const DataSet& data) {
  for (const DemoDictionary& d : data.dictionaries) {
    QORCfgModelServices::SetAttribute(d.pid, A_name, d.name);
    QORCfgModelServices::SetAttribute(d.pid, A_MarketingName, d.marketingName);
  }
}

}  // namespace cfgnav
