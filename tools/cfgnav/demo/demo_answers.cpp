// The demo server's answers: each computed from the method, the target and
// the body of a request, and the data set.
#include "demo_answers.h"

#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QORUnicodeString.h"

namespace cfgnav {
namespace {

// The writer's output, appended to the answer's own text: a large answer is
// not copied out of a buffer when it is done.
struct TextOut {
  using Ch = char;
  void Put(char c) { text.push_back(c); }
  void Flush() {}
  std::string text;
};

using Writer = rapidjson::Writer<TextOut>;

}  // namespace

DemoReply ErrorReply(int status, const char* reason) {
  TextOut out;
  Writer w(out);
  w.StartObject();
  w.Key("error");
  w.String(reason);
  w.EndObject();
  return DemoReply{status, std::move(out.text)};
}

namespace {

void Str(Writer& w, const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XY escapes once; false for a malformed escape.
bool PercentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// A decoded query: name to value; false when malformed or a name repeats.
bool ParseQuery(const std::string& query, std::map<std::string, std::string>& out) {
  if (query.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    std::string name, value;
    if (!PercentDecode(pair.substr(0, eq), name)) return false;
    if (eq != std::string::npos && !PercentDecode(pair.substr(eq + 1), value)) return false;
    if (name.empty() || !out.emplace(name, value).second) return false;
    if (end == query.size()) return true;
    start = end + 1;
  }
}

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Parses a JSON request body into `doc`; an object with a string "version"
// is required of every body.
const char* ParseBody(const std::string& body, rapidjson::Document& doc) {
  // JSON text is UTF-8; the platform's check runs before the parse.
  if (!QORUtf8::IsValid(body)) return "request body is not JSON";
  doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
  if (doc.HasParseError()) return "request body is not JSON";
  if (!doc.IsObject()) return "request body is not a JSON object";
  auto v = doc.FindMember("version");
  if (v == doc.MemberEnd() || !v->value.IsString()) return "request body has no \"version\" text";
  return nullptr;
}

// An optional flag member given as the text "YES"; 400 when not a string.
const char* YesFlag(const rapidjson::Document& doc, const char* key, bool& out) {
  out = false;
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd()) return nullptr;
  if (!it->value.IsString()) return "a flag member is not a text";
  out = std::strcmp(it->value.GetString(), "YES") == 0;
  return nullptr;
}

// An array of strings under `key`, required.
const char* StringArray(const rapidjson::Document& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd() || !it->value.IsArray()) return "request body has no id array";
  out.reserve(it->value.Size());
  for (const auto& e : it->value.GetArray()) {
    if (!e.IsString()) return "an id in the request is not a text";
    out.emplace_back(e.GetString(), e.GetStringLength());
  }
  return nullptr;
}

// The ids in first-seen order, each once.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

DemoReply SingleEntity(const DataSet& data, const std::string& pid, const std::map<std::string, std::string>& query) {
  const DemoEntity* entity = data.Entity(pid);
  TextOut out;
  Writer w(out);
  w.StartObject();
  if (query.size() == 1 && query.count("isUniqueInDB") && query.at("isUniqueInDB") == "1") {
    w.Key("isUniqueInDB");
    w.Bool(entity && entity->uniqueInDB);
  } else if (query.size() == 1 && query.count("hasConfigurationRevision") &&
             query.at("hasConfigurationRevision") == "1") {
    w.Key("hasConfigurationRevision");
    w.Bool(entity && entity->configurationRevisions);
  } else if (query.size() == 2 && query.count("configurations") && query.at("configurations") == "1" &&
             query.count("cfgCtxt") && query.at("cfgCtxt") == "1") {
    const bool configured = entity && entity->configured;
    w.Key("isConfigured");
    w.String(configured ? "true" : "false");
    w.Key("contexts");
    w.StartObject();
    w.Key("content");
    w.StartObject();
    w.Key("results");
    w.StartArray();
    if (configured) {
      for (const std::string& dict : entity->dictionaries) {
        w.StartObject();
        w.Key("physicalID");
        Str(w, dict);
        w.EndObject();
      }
    }
    w.EndArray();
    w.EndObject();
    w.EndObject();
  } else {
    return ErrorReply(400, "unknown query");
  }
  w.EndObject();
  return DemoReply{200, std::move(out.text)};
}

// "contextInfo": per dictionary, in data-set order, the entities asked about
// that it is a context of.
void WriteContexts(Writer& w, const DataSet& data, const std::vector<const DemoEntity*>& asked) {
  for (const DemoDictionary& dict : data.dictionaries) {
    std::vector<const std::string*> of;
    for (const DemoEntity* e : asked) {
      for (const std::string& d : e->dictionaries) {
        if (d == dict.pid) of.push_back(&e->pid);
      }
    }
    if (of.empty()) continue;
    w.StartObject();
    w.Key("modelPID");
    Str(w, dict.pid);
    w.Key("contextOf");
    w.StartArray();
    for (const std::string* p : of) Str(w, *p);
    w.EndArray();
    w.EndObject();
  }
}

// "referencesInfo": one per id of the request, in order.
void WriteReferences(Writer& w, const DataSet& data, const std::vector<std::string>& pids, bool xrev) {
  for (const std::string& pid : pids) {
    const DemoEntity* e = data.Entity(pid);
    w.StartObject();
    w.Key("pid");
    Str(w, pid);
    if (xrev) {
      w.Key("hasXRevisionGraph");
      w.String(e && e->hasGraph ? "YES" : "NO");
    }
    w.EndObject();
  }
}

// "enabledCriteria": each criterion in first-seen order, with the entities
// it is activated for.
void WriteCriteria(Writer& w, const std::vector<const DemoEntity*>& asked) {
  std::vector<std::string> names;
  std::map<std::string, std::vector<const std::string*>> activated;
  for (const DemoEntity* e : asked) {
    for (const std::string& c : e->criteria) {
      auto& list = activated[c];
      if (list.empty()) names.push_back(c);
      list.push_back(&e->pid);
    }
  }
  for (const std::string& name : names) {
    w.StartObject();
    w.Key("criteriaName");
    Str(w, name);
    w.Key("activatedFor");
    w.StartArray();
    for (const std::string* p : activated[name]) Str(w, *p);
    w.EndArray();
    w.EndObject();
  }
}

// "xRevisionContent": the graph of each entity asked about that has one.
void WriteGraphs(Writer& w, const std::vector<const DemoEntity*>& asked) {
  for (const DemoEntity* e : asked) {
    if (!e->hasGraph) continue;
    w.StartObject();
    w.Key("referencePID");
    Str(w, e->pid);
    w.Key("xRevisionGraph");
    w.StartObject();
    w.Key("physicalid");
    Str(w, e->graph.physicalid);
    w.Key("name");
    Str(w, e->graph.name);
    w.EndObject();
    w.EndObject();
  }
}

DemoReply ContextInfo(const DataSet& data, const std::string& body) {
  rapidjson::Document doc;
  std::vector<std::string> pids;
  bool cfgCtxt = false, criteria = false, xrev = false;
  const char* bad = ParseBody(body, doc);
  if (!bad) bad = StringArray(doc, "pidList", pids);
  if (!bad) bad = YesFlag(doc, "cfgCtxt", cfgCtxt);
  if (!bad) bad = YesFlag(doc, "enabledCriteria", criteria);
  if (!bad) bad = YesFlag(doc, "xRevisionContent", xrev);
  if (bad) return ErrorReply(400, bad);

  // Configured entities that were asked about, each once, in request order.
  std::vector<const DemoEntity*> asked;
  for (const std::string& pid : Distinct(pids)) {
    const DemoEntity* e = data.Entity(pid);
    if (e && e->configured) asked.push_back(e);
  }

  TextOut out;
  Writer w(out);
  w.StartObject();
  w.Key("contextInfo");
  w.StartArray();
  if (cfgCtxt) WriteContexts(w, data, asked);
  w.EndArray();
  w.Key("referencesInfo");
  w.StartArray();
  WriteReferences(w, data, pids, xrev);
  w.EndArray();
  w.Key("enabledCriteria");
  w.StartArray();
  if (criteria) WriteCriteria(w, asked);
  w.EndArray();
  if (xrev) {
    w.Key("xRevisionContent");
    w.StartArray();
    WriteGraphs(w, asked);
    w.EndArray();
  }
  w.EndObject();
  return DemoReply{200, std::move(out.text)};
}

DemoReply Frozen(const DataSet& data, const std::string& body) {
  rapidjson::Document doc;
  std::vector<std::string> pids;
  const char* bad = ParseBody(body, doc);
  if (!bad) bad = StringArray(doc, "resources", pids);
  if (bad) return ErrorReply(400, bad);

  TextOut out;
  Writer w(out);
  w.StartObject();
  w.Key("resources");
  w.StartArray();
  for (const std::string& pid : pids) {
    const DemoInstance* inst = data.Instance(pid);
    w.StartObject();
    w.Key("identifier");
    Str(w, pid);
    w.Key("isFrozenEvolution");
    w.String(inst && inst->frozen ? "Yes" : "No");
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return DemoReply{200, std::move(out.text)};
}

DemoReply Domains(const DataSet& data, const std::string& body) {
  rapidjson::Document doc;
  const char* bad = ParseBody(body, doc);
  if (bad) return ErrorReply(400, bad);
  auto cf = doc.FindMember("withCompiledForm");
  if (cf != doc.MemberEnd() && !cf->value.IsBool()) return ErrorReply(400, "\"withCompiledForm\" is not a boolean");
  auto list = doc.FindMember("pidList");
  if (list == doc.MemberEnd() || !list->value.IsArray())
    return ErrorReply(400, "request body has no \"pidList\" array");
  std::vector<std::string> pids;
  for (const auto& e : list->value.GetArray()) {
    if (!e.IsObject()) return ErrorReply(400, "a \"pidList\" element is not an object");
    auto pid = e.FindMember("physicalID");
    if (pid == e.MemberEnd() || !pid->value.IsString())
      return ErrorReply(400, "a \"pidList\" element has no \"physicalID\" text");
    auto form = e.FindMember("compiledForm");
    if (form != e.MemberEnd() && !form->value.IsString()) return ErrorReply(400, "a \"compiledForm\" is not a text");
    pids.emplace_back(pid->value.GetString(), pid->value.GetStringLength());
  }

  // Instances without an effectivity type, and unknown ones, are not
  // indexed: they are left out, and the status says so.
  const std::vector<std::string> asked = Distinct(pids);
  std::vector<const DemoInstance*> indexed;
  for (const std::string& pid : asked) {
    const DemoInstance* inst = data.Instance(pid);
    if (inst && !inst->effectivityType.empty()) indexed.push_back(inst);
  }
  const char* status = indexed.size() == asked.size() ? "Success" : indexed.empty() ? "Failed" : "PartiallyFAILED";

  TextOut out;
  Writer w(out);
  w.StartObject();
  w.Key("status");
  w.String(status);
  w.Key("availableDomains");
  w.StartArray();
  for (const DemoInstance* inst : indexed) {
    w.StartObject();
    w.Key("physicalID");
    Str(w, inst->pid);
    w.Key("effectivitytype");
    Str(w, inst->effectivityType);
    w.Key("configuredChange");
    Str(w, inst->configuredChange);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return DemoReply{200, std::move(out.text)};
}

DemoReply Members(const DataSet& data, const std::string& id) {
  const DemoProductConfiguration* pc = data.ProductConfiguration(id);
  if (!pc) return ErrorReply(404, "unknown product configuration");
  TextOut out;
  Writer w(out);
  w.StartObject();
  w.Key("member");
  w.StartArray();
  for (const std::string& m : pc->members) {
    w.StartObject();
    w.Key("id");
    Str(w, m);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return DemoReply{200, std::move(out.text)};
}

DemoReply Dispatch(const DataSet& data, const std::string& method, const std::string& target, const std::string& body) {
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

  const bool info = StartsWith(path, kPathConfiguredObjectInfo);
  const bool members = StartsWith(path, kPathProductConfiguration);
  if (info || members) {
    if (method != "GET") return ErrorReply(405, "method not allowed");
    std::string id;
    const std::string raw = path.substr(std::strlen(info ? kPathConfiguredObjectInfo : kPathProductConfiguration));
    if (!PercentDecode(raw, id)) return ErrorReply(400, "malformed percent escape in the path");
    if (id.empty()) return ErrorReply(400, info ? "missing physical id" : "missing product configuration id");
    if (!QORUtf8::IsValid(id)) return ErrorReply(400, "id is not UTF-8");
    if (members) {
      if (q != std::string::npos) return ErrorReply(400, "unexpected query");
      return Members(data, id);
    }
    std::map<std::string, std::string> params;
    if (!ParseQuery(query, params)) return ErrorReply(400, "malformed query");
    return SingleEntity(data, id, params);
  }

  DemoReply (*post)(const DataSet&, const std::string&) = nullptr;
  if (path == kPathContextInfo) post = &ContextInfo;
  if (path == kPathFrozen) post = &Frozen;
  if (path == kPathDomains) post = &Domains;
  if (!post) return ErrorReply(404, "no such service");
  if (method != "POST") return ErrorReply(405, "method not allowed");
  if (q != std::string::npos) return ErrorReply(400, "unexpected query");
  return post(data, body);
}

}  // namespace

DemoReply AnswerRequest(const DataSet& data, const std::string& method, const std::string& target,
                        const std::string& body) {
  try {
    return Dispatch(data, method, target, body);
  } catch (const std::bad_alloc&) {
    return ErrorReply(500, "out of memory");
  } catch (const std::exception&) {
    return ErrorReply(500, "internal error");
  }
}

}  // namespace cfgnav
