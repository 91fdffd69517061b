#include "demo_server.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cfgnav {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

DemoReply Error(int status, const char* reason) {
  rapidjson::StringBuffer out;
  Writer w(out);
  w.StartObject();
  w.Key("error");
  w.String(reason);
  w.EndObject();
  return DemoReply{status, out.GetString()};
}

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

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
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
  if (body.size() > kMaxRequestBytes) return "request body too large";
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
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
  rapidjson::StringBuffer out;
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
    return Error(400, "unknown query");
  }
  w.EndObject();
  return DemoReply{200, out.GetString()};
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
  if (bad) return Error(400, bad);

  // Configured entities that were asked about, each once, in request order.
  std::vector<const DemoEntity*> asked;
  for (const std::string& pid : Distinct(pids)) {
    const DemoEntity* e = data.Entity(pid);
    if (e && e->configured) asked.push_back(e);
  }

  rapidjson::StringBuffer out;
  Writer w(out);
  w.StartObject();
  w.Key("contextInfo");
  w.StartArray();
  if (cfgCtxt) {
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
  w.EndArray();

  w.Key("referencesInfo");
  w.StartArray();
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
  w.EndArray();

  w.Key("enabledCriteria");
  w.StartArray();
  if (criteria) {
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
  w.EndArray();

  if (xrev) {
    w.Key("xRevisionContent");
    w.StartArray();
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
    w.EndArray();
  }
  w.EndObject();
  return DemoReply{200, out.GetString()};
}

DemoReply Frozen(const DataSet& data, const std::string& body) {
  rapidjson::Document doc;
  std::vector<std::string> pids;
  const char* bad = ParseBody(body, doc);
  if (!bad) bad = StringArray(doc, "resources", pids);
  if (bad) return Error(400, bad);

  rapidjson::StringBuffer out;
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
  return DemoReply{200, out.GetString()};
}

DemoReply Domains(const DataSet& data, const std::string& body) {
  rapidjson::Document doc;
  const char* bad = ParseBody(body, doc);
  if (bad) return Error(400, bad);
  auto cf = doc.FindMember("withCompiledForm");
  if (cf != doc.MemberEnd() && !cf->value.IsBool()) return Error(400, "\"withCompiledForm\" is not a boolean");
  auto list = doc.FindMember("pidList");
  if (list == doc.MemberEnd() || !list->value.IsArray()) return Error(400, "request body has no \"pidList\" array");
  std::vector<std::string> pids;
  for (const auto& e : list->value.GetArray()) {
    if (!e.IsObject()) return Error(400, "a \"pidList\" element is not an object");
    auto pid = e.FindMember("physicalID");
    if (pid == e.MemberEnd() || !pid->value.IsString())
      return Error(400, "a \"pidList\" element has no \"physicalID\" text");
    auto form = e.FindMember("compiledForm");
    if (form != e.MemberEnd() && !form->value.IsString()) return Error(400, "a \"compiledForm\" is not a text");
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

  rapidjson::StringBuffer out;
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
  return DemoReply{200, out.GetString()};
}

DemoReply Members(const DataSet& data, const std::string& id) {
  const DemoProductConfiguration* pc = data.ProductConfiguration(id);
  if (!pc) return Error(404, "unknown product configuration");
  rapidjson::StringBuffer out;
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
  return DemoReply{200, out.GetString()};
}

DemoReply Dispatch(const DataSet& data, const std::string& method, const std::string& target, const std::string& body) {
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

  const bool info = StartsWith(path, kPathConfiguredObjectInfo);
  const bool members = StartsWith(path, kPathProductConfiguration);
  if (info || members) {
    if (method != "GET") return Error(405, "method not allowed");
    std::string id;
    const std::string raw = path.substr(std::strlen(info ? kPathConfiguredObjectInfo : kPathProductConfiguration));
    if (!PercentDecode(raw, id)) return Error(400, "malformed percent escape in the path");
    if (id.empty()) return Error(400, info ? "missing physical id" : "missing product configuration id");
    if (!ValidUtf8(id)) return Error(400, "id is not UTF-8");
    if (members) {
      if (q != std::string::npos) return Error(400, "unexpected query");
      return Members(data, id);
    }
    std::map<std::string, std::string> params;
    if (!ParseQuery(query, params)) return Error(400, "malformed query");
    return SingleEntity(data, id, params);
  }

  DemoReply (*post)(const DataSet&, const std::string&) = nullptr;
  if (path == kPathContextInfo) post = &ContextInfo;
  if (path == kPathFrozen) post = &Frozen;
  if (path == kPathDomains) post = &Domains;
  if (!post) return Error(404, "no such service");
  if (method != "POST") return Error(405, "method not allowed");
  if (q != std::string::npos) return Error(400, "unexpected query");
  return post(data, body);
}

}  // namespace

DemoReply AnswerRequest(const DataSet& data, const std::string& method, const std::string& target,
                        const std::string& body) {
  try {
    return Dispatch(data, method, target, body);
  } catch (const std::bad_alloc&) {
    return Error(500, "out of memory");
  } catch (const std::exception&) {
    return Error(500, "internal error");
  }
}

struct DemoServer::Impl {
  explicit Impl(DataSet d) : data(std::move(d)) {}

  void Reply(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    DemoReply r = AnswerRequest(data, req.method, req.target, body);
    res.status = r.status;
    res.set_content(r.body, "application/json");
  }

  DataSet data;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listening{false};
  int port = 0;
};

DemoServer::DemoServer(DataSet data) : _impl(new Impl(std::move(data))) {
  Impl* impl = _impl.get();
  httplib::Server& s = impl->server;
  s.set_payload_max_length(kMaxRequestBytes);
  // One request per connection: an idle kept-alive connection would hold
  // Stop() for the library's whole keep-alive timeout.
  s.set_keep_alive_max_count(1);
  // Address reuse only: without the library's default port sharing, a port
  // that another server listens on cannot be bound.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // GET requests carry no body that the server reads (cpp-httplib does not
  // hand one over); they are dispatched on the raw target before routing,
  // so no pattern is ever matched against an attacker-sized path.
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    impl->Reply(req, res, std::string());
    return httplib::Server::HandlerResponse::Handled;
  });
  for (const char* path : {kPathContextInfo, kPathFrozen, kPathDomains}) {
    s.Post(path, [impl](const httplib::Request& req, httplib::Response& res) { impl->Reply(req, res, req.body); });
  }
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content(res.status == 404   ? "{\"error\":\"no such service\"}"
                      : res.status == 413 ? "{\"error\":\"request body too large\"}"
                                          : "{\"error\":\"bad request\"}",
                      "application/json");
    }
  });
}

DemoServer::~DemoServer() { Stop(); }

bool DemoServer::Start(int port, std::string& error) {
  if (_impl->thread.joinable()) {
    error = "already started";
    return false;
  }
  httplib::Server& s = _impl->server;
  if (port == 0) {
    _impl->port = s.bind_to_any_port("127.0.0.1");
  } else {
    _impl->port = s.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (_impl->port <= 0) {
    error = "cannot bind 127.0.0.1:" + std::to_string(port);
    _impl->port = 0;
    return false;
  }
  _impl->listening = true;
  _impl->thread = std::thread([impl = _impl.get()] {
    impl->server.listen_after_bind();
    impl->listening = false;
  });
  while (!s.is_running() && _impl->listening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s.is_running()) {
    _impl->thread.join();
    error = "cannot listen on 127.0.0.1:" + std::to_string(_impl->port);
    _impl->port = 0;
    return false;
  }
  return true;
}

void DemoServer::Stop() {
  if (!_impl || !_impl->thread.joinable()) return;
  _impl->server.stop();
  _impl->thread.join();
}

int DemoServer::Port() const { return _impl->port; }
std::string DemoServer::Url() const { return "http://127.0.0.1:" + std::to_string(_impl->port); }
const DataSet& DemoServer::Data() const { return _impl->data; }

}  // namespace cfgnav
