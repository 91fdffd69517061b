#include "demo_server.h"

#include <rapidjson/document.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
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

DemoReply Error(int status, const char* reason) {
  TextOut out;
  Writer w(out);
  w.StartObject();
  w.Key("error");
  w.String(reason);
  w.EndObject();
  return DemoReply{status, std::move(out.text)};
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
    return Error(400, "unknown query");
  }
  w.EndObject();
  return DemoReply{200, std::move(out.text)};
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

  TextOut out;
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
  return DemoReply{200, std::move(out.text)};
}

DemoReply Frozen(const DataSet& data, const std::string& body) {
  rapidjson::Document doc;
  std::vector<std::string> pids;
  const char* bad = ParseBody(body, doc);
  if (!bad) bad = StringArray(doc, "resources", pids);
  if (bad) return Error(400, bad);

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
  if (!pc) return Error(404, "unknown product configuration");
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
    if (method != "GET") return Error(405, "method not allowed");
    std::string id;
    const std::string raw = path.substr(std::strlen(info ? kPathConfiguredObjectInfo : kPathProductConfiguration));
    if (!PercentDecode(raw, id)) return Error(400, "malformed percent escape in the path");
    if (id.empty()) return Error(400, info ? "missing physical id" : "missing product configuration id");
    if (!QORUtf8::IsValid(id)) return Error(400, "id is not UTF-8");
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

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The request line and header fields together.
constexpr uint32_t kMaxHeaderBytes = 16 << 10;
// What the read buffer may hold at once: the header, or one piece of the body.
constexpr size_t kMaxBufferedBytes = 64 << 10;
// After an answer the server stops sending and reads what the client still
// sends, for at most this long, before it closes: closing with unread bytes
// would reset the connection and could destroy the answer before the client
// reads it (a client told 413 in the middle of its upload is the usual case).
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kMaxLingerBytes = size_t(4) << 20;
// What computing an answer holds per byte of its request body, at most: the
// parsed body, the ids read from it and the answer being written.
constexpr size_t kWorkPerBodyByte = 12;
// Answers this small are sent whatever the budget holds.
constexpr size_t kUncountedAnswerBytes = 4 << 10;

std::string_view View(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

const boost::system::error_category& HttpCategory() { return make_error_code(http::error::bad_method).category(); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The names a gzip content coding goes by.
bool IsGzipName(std::string_view s) { return EqualsNoCase(s, "gzip") || EqualsNoCase(s, "x-gzip"); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an Accept-Encoding value admits gzip: named (or "*" when gzip is
// not named) with a weight above zero.
bool AcceptsGzip(std::string_view header) {
  std::optional<bool> named, any;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    bool weighted = true;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          // A weight is 0 only when all its digits are zeros ("0", "0.000").
          const std::string_view q = Trim(param.substr(2));
          weighted = q.find_first_not_of("0.") != std::string_view::npos;
        }
      }
    }
    if (IsGzipName(coding)) named = named.value_or(false) || weighted;
    if (coding == "*") any = any.value_or(false) || weighted;
  }
  return named ? *named : any.value_or(false);
}

// The text gzip-compressed; fast rather than small, since the answers travel
// over loopback.
bool Gzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Decodes a gzip or zlib ("deflate") body into `out`, never past `limit`:
// 413 when the decoded text would exceed it, 400 when it is not one complete
// compressed stream, 0 on success.
int Inflate(const std::string& in, size_t limit, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return 500;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  std::array<char, 64 << 10> piece;
  int rc = Z_OK;
  int status = 0;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = piece.size() - zs.avail_out;
    if (out.size() + produced > limit) {
      status = 413;
      break;
    }
    out.append(piece.data(), produced);
  }
  if (!status && (rc != Z_STREAM_END || zs.avail_in != 0)) status = 400;
  inflateEnd(&zs);
  return status;
}

class Session;

// The connections whose request has not arrived in full, oldest first: when
// the server is full, the oldest of them makes room for a new connection.
class WaitingList {
 public:
  using Place = std::list<std::weak_ptr<Session>>::iterator;
  // `place` is the session's own and is only read or written under the lock.
  void Add(std::weak_ptr<Session> session, std::optional<Place>& place) {
    std::lock_guard<std::mutex> lock(_mutex);
    place = _waiting.insert(_waiting.end(), std::move(session));
  }
  // Idempotent: `place` is cleared once the session has left the list.
  void Remove(std::optional<Place>& place) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (place) _waiting.erase(*place);
    place.reset();
  }
  // Takes the oldest session still alive off the list; null when none.
  std::shared_ptr<Session> TakeOldest();

 private:
  std::mutex _mutex;
  std::list<std::weak_ptr<Session>> _waiting;
};

// Bytes held for clients over all connections: request bodies being read and
// answers not yet handed to the system. This is what clients that send large
// requests, or do not read their answers, can make the server hold.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : _limit(limit) {}
  bool Full() const { return _held.load() >= _limit; }
  // Takes `bytes` from the budget; false when they do not fit.
  bool Take(size_t bytes) {
    size_t held = _held.load();
    do {
      if (bytes > _limit - std::min(held, _limit)) return false;
    } while (!_held.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void Give(size_t bytes) { _held -= bytes; }

 private:
  const size_t _limit;
  std::atomic<size_t> _held{0};
};

// A request body that takes its bytes from the budget as it grows, in steps,
// and gives them back when it is released or destroyed. A body that does not
// fit ends the read with not_enough_memory.
struct BudgetedBody {
  struct value_type {
    value_type() = default;
    value_type(value_type&& o) noexcept : text(std::move(o.text)), budget(o.budget), held(std::exchange(o.held, 0)) {}
    value_type& operator=(value_type&& o) noexcept {
      Release();
      text = std::move(o.text);
      budget = o.budget;
      held = std::exchange(o.held, 0);
      return *this;
    }
    ~value_type() { Release(); }
    void Release() {
      if (budget) budget->Give(std::exchange(held, 0));
    }
    // Makes room for `size` bytes in all; false when the budget has none.
    bool Hold(size_t size) {
      if (!budget || size <= held) return true;
      const size_t step = std::max(size - held, size_t(64) << 10);
      if (!budget->Take(step)) return false;
      held += step;
      return true;
    }
    std::string text;
    ByteBudget* budget = nullptr;
    size_t held = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : _body(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (!length) return;
      if (!_body.Hold(static_cast<size_t>(*length))) return ec.assign(ENOMEM, boost::system::generic_category());
      _body.text.reserve(static_cast<size_t>(*length));
    }
    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      const size_t size = _body.text.size(), extra = net::buffer_size(buffers);
      if (!_body.Hold(size + extra)) {
        ec.assign(ENOMEM, boost::system::generic_category());
        return 0;
      }
      _body.text.resize(size + extra);
      net::buffer_copy(net::buffer(&_body.text[size], extra), buffers);
      return extra;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& _body;
  };
};

// What the whole server shares with its connections.
struct Shared {
  Shared(DataSet d, const DemoServerLimits& l) : data(std::move(d)), limits(l), budget(l.budgetBytes) {}
  const DataSet data;
  const DemoServerLimits limits;
  std::atomic<int> connections{0};
  WaitingList waiting;
  ByteBudget budget;
};

DemoReply Busy() { return Error(503, "server busy"); }

// One connection: one request, one answer, then close. Its strand runs one of
// its handlers at a time; one timer carries the phase's deadline.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // A counted connection holds one of the server's connection places.
  Session(Shared& shared, tcp::socket socket, bool counted)
      : _shared(shared),
        _socket(std::move(socket)),
        _timer(_socket.get_executor()),
        _buffer(kMaxBufferedBytes),
        _counted(counted) {
    if (_counted) ++_shared.connections;
  }
  ~Session() {
    _shared.budget.Give(_held);
    _shared.waiting.Remove(_waitingAt);
    if (_counted) --_shared.connections;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  tcp::socket::executor_type Executor() { return _socket.get_executor(); }

  // Serves the connection.
  void Run() {
    _shared.waiting.Add(weak_from_this(), _waitingAt);
    Arm(_shared.limits.requestDeadline);
    _parser.emplace();
    _parser->get().body().budget = &_shared.budget;
    _parser->header_limit(kMaxHeaderBytes);
    _parser->body_limit(std::uint64_t(_shared.limits.maxRequestBytes));
    http::async_read_header(_socket, _buffer, *_parser,
                            [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Answers at once without reading the request (too many connections).
  void Refuse(int status, const char* reason) { Answer(Error(status, reason)); }

  // Drops the connection to make room for a new one, unless its request has
  // arrived in the meantime.
  void Evict() {
    if (_phase == Phase::kReading) Close();
  }

  // Whether its place is taken by a waiting list.
  friend class WaitingList;

 private:
  enum class Phase { kReading, kAnswering, kLingering, kClosed };

  // The phase's deadline; a timer that fired for an earlier phase is ignored.
  void Arm(std::chrono::steady_clock::duration after) {
    const unsigned generation = ++_generation;
    _timer.expires_after(after);
    _timer.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (!ec && generation == self->_generation) self->OnDeadline();
    });
  }

  void OnDeadline() {
    if (_phase == Phase::kReading) {
      // The pending read ends with operation_aborted and answers 408. A read
      // step of the composed read that was already complete when the cancel
      // came is not cancelled, and the next one waits for the client again:
      // the cancel is repeated until the read has ended.
      _timedOut = true;
      error_code ignored;
      _socket.cancel(ignored);
      Arm(std::chrono::milliseconds(100));
    } else {
      Close();
    }
  }

  // Maps a failed read to its answer; a client that went away gets none.
  void OnReadError(error_code ec) {
    if (_timedOut) return Answer(Error(408, "request not received in time"));
    if (ec == http::error::body_limit) return Answer(Error(413, "request body too large"));
    if (ec == http::error::header_limit) return Answer(Error(431, "request header too large"));
    if (ec == boost::system::errc::not_enough_memory) return Answer(Busy());
    // A client that closed or reset its side, or a failure of the socket:
    // nobody to answer.
    if (ec.category() != HttpCategory() || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::short_read || ec == http::error::bad_alloc)
      return Close();
    Answer(Error(400, "bad request"));
  }

  void OnHeader(error_code ec) {
    if (ec || _timedOut) return OnReadError(ec);
    const auto& req = _parser->get();
    _gzip = AcceptsGzip(View(req[http::field::accept_encoding]));
    const std::string_view encoding = Trim(View(req[http::field::content_encoding]));
    if (!encoding.empty() && !EqualsNoCase(encoding, "identity") && !IsGzipName(encoding) &&
        !EqualsNoCase(encoding, "deflate"))
      return Answer(Error(415, "unsupported request content encoding"));
    _compressed = !encoding.empty() && !EqualsNoCase(encoding, "identity");
    if (_parser->is_done()) return Process();
    if (req.version() >= 11 && EqualsNoCase(Trim(View(req[http::field::expect])), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(_socket, net::buffer(kContinue, sizeof kContinue - 1),
                              [self = shared_from_this()](error_code ec, size_t) {
                                if (ec || self->_timedOut) return self->OnReadError(ec);
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(_socket, _buffer, *_parser, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->Process();
    });
  }

  void Process() {
    auto& req = _parser->get();
    _head = req.method() == http::verb::head;
    // No room for another answer: none is computed.
    if (_shared.budget.Full()) return Answer(Busy());
    DemoReply reply;
    {
      std::string body = std::move(req.body().text);
      if (_compressed) {
        std::string decoded;
        const int status = Inflate(body, _shared.limits.maxRequestBytes, decoded);
        if (status == 413) return Answer(Error(413, "request body too large"));
        if (status) return Answer(Error(400, "malformed compressed request body"));
        body = std::move(decoded);
      }
      // The parse of the body and the answer being written are held too.
      const size_t work = body.size() > kUncountedAnswerBytes ? kWorkPerBodyByte * body.size() : 0;
      if (!_shared.budget.Take(std::min(work, _shared.limits.budgetBytes))) return Answer(Busy());
      reply =
          AnswerRequest(_shared.data, std::string(View(req.method_string())), std::string(View(req.target())), body);
      _shared.budget.Give(std::min(work, _shared.limits.budgetBytes));
    }
    req.body().Release();
    Answer(std::move(reply));
  }

  void Answer(DemoReply reply) {
    _shared.waiting.Remove(_waitingAt);
    _phase = Phase::kAnswering;
    Arm(_shared.limits.answerDeadline);
    _response.emplace();
    _response->version(_parser && _parser->is_header_done() ? _parser->get().version() : 11);
    _response->set(http::field::content_type, "application/json");
    _response->set(http::field::connection, "close");
    if (_parser && _parser->is_header_done()) _response->set(http::field::vary, "Accept-Encoding");
    bool gzip = Encode(reply);
    // Answers of a few KiB, refusals among them, are not counted: the system
    // takes them at once.
    const size_t size = _head ? 0 : reply.body.size();
    if (size > kUncountedAnswerBytes && !_shared.budget.Take(size)) {
      reply = Busy();
      gzip = Encode(reply);
    } else if (size > kUncountedAnswerBytes) {
      _held = size;
    }
    _response->result(static_cast<unsigned>(reply.status));
    if (reply.status == 503) _response->set(http::field::retry_after, "1");
    if (gzip) _response->set(http::field::content_encoding, "gzip");
    _response->content_length(reply.body.size());
    if (!_head) _response->body() = std::move(reply.body);
    http::async_write(_socket, *_response, [self = shared_from_this()](error_code ec, size_t) {
      self->_shared.budget.Give(std::exchange(self->_held, 0));
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Compresses the body when the client accepts it; whether it did.
  bool Encode(DemoReply& reply) const {
    std::string compressed;
    if (!_gzip || !Gzip(reply.body, compressed)) return false;
    reply.body = std::move(compressed);
    return true;
  }

  // Sends the end of the stream, then reads and drops what still arrives
  // until the client closes, for a bounded time and amount.
  void Linger() {
    _phase = Phase::kLingering;
    _response.reset();
    _parser.reset();
    error_code ignored;
    _socket.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLinger);
    _drain.reset(new char[16 << 10]);
    Drain();
  }

  void Drain() {
    _socket.async_read_some(net::buffer(_drain.get(), 16 << 10), [self = shared_from_this()](error_code ec, size_t n) {
      self->_drained += n;
      if (ec || self->_drained > kMaxLingerBytes) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    if (_phase == Phase::kClosed) return;
    _shared.waiting.Remove(_waitingAt);
    _phase = Phase::kClosed;
    ++_generation;
    error_code ignored;
    _timer.cancel();
    _socket.close(ignored);
  }

  Shared& _shared;
  tcp::socket _socket;
  net::steady_timer _timer;
  boost::beast::flat_buffer _buffer;
  std::optional<http::request_parser<BudgetedBody>> _parser;
  std::optional<http::response<http::string_body>> _response;
  std::unique_ptr<char[]> _drain;
  std::optional<WaitingList::Place> _waitingAt;
  size_t _drained = 0;
  size_t _held = 0;  // bytes taken from the answer budget
  unsigned _generation = 0;
  Phase _phase = Phase::kReading;
  bool _counted = false, _timedOut = false, _gzip = false, _compressed = false, _head = false;
};

std::shared_ptr<Session> WaitingList::TakeOldest() {
  std::lock_guard<std::mutex> lock(_mutex);
  // A session being destroyed cannot be locked any more; its destructor
  // takes it off the list.
  for (auto it = _waiting.begin(); it != _waiting.end(); ++it) {
    std::shared_ptr<Session> oldest = it->lock();
    if (!oldest) continue;
    _waiting.erase(it);
    oldest->_waitingAt.reset();
    return oldest;
  }
  return nullptr;
}

// Drops the connection that has waited longest for its request, on its own
// strand; false when every connection has sent its request.
bool EvictOldestWaiting(Shared& shared) {
  std::shared_ptr<Session> oldest = shared.waiting.TakeOldest();
  if (!oldest) return false;
  net::dispatch(oldest->Executor(), [oldest] { oldest->Evict(); });
  return true;
}

// Raises the soft limit on open files, within the hard one, so that the
// connection cap rather than the descriptors bounds the connections.
void RaiseFileLimit(int connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct DemoServer::Impl {
  Impl(DataSet d, const DemoServerLimits& limits) : shared(std::move(d), limits) {}

  void Accept() {
    acceptor->async_accept(net::make_strand(*io), [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) return Retry(ec);
      // A full server makes room by dropping the connection that has waited
      // longest for its request; it refuses only when there is none.
      const bool full = shared.connections.load() >= shared.limits.maxConnections && !EvictOldestWaiting(shared);
      auto session = std::make_shared<Session>(shared, std::move(socket), !full);
      net::dispatch(session->Executor(), [session, full] {
        if (full) {
          session->Refuse(503, "too many connections");
        } else {
          session->Run();
        }
      });
      Accept();
    });
  }

  // Out of descriptors: a waiting connection gives its own up; then, or for
  // another passing failure, accepting resumes shortly instead of spinning.
  void Retry(error_code ec) {
    const bool outOfFiles =
        ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
    if (outOfFiles && EvictOldestWaiting(shared)) {
      retry->expires_after(std::chrono::milliseconds(1));
    } else {
      retry->expires_after(std::chrono::milliseconds(50));
    }
    retry->async_wait([this](error_code e) {
      if (!e) Accept();
    });
  }

  Shared shared;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::vector<std::thread> threads;
  int port = 0;
};

DemoServer::DemoServer(DataSet data) : DemoServer(std::move(data), DemoServerLimits()) {}

DemoServer::DemoServer(DataSet data, const DemoServerLimits& limits) : _impl(new Impl(std::move(data), limits)) {}

DemoServer::~DemoServer() { Stop(); }

bool DemoServer::Start(int port, std::string& error) {
  Impl& impl = *_impl;
  if (!impl.threads.empty()) {
    error = "already started";
    return false;
  }
  if (port < 0 || port > 65535) {
    error = "cannot bind 127.0.0.1:" + std::to_string(port);
    return false;
  }
  impl.io.reset(new net::io_context());
  impl.acceptor.reset(new tcp::acceptor(net::make_strand(*impl.io)));
  impl.retry.reset(new net::steady_timer(impl.acceptor->get_executor()));
  error_code ec;
  const tcp::endpoint at(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  // Address reuse only (no port sharing): a port that another server listens
  // on cannot be bound.
  impl.acceptor->open(at.protocol(), ec);
  if (!ec) impl.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor->bind(at, ec);
  if (ec) {
    error = "cannot bind 127.0.0.1:" + std::to_string(port);
    impl.acceptor.reset();
    return false;
  }
  impl.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    impl.acceptor.reset();
    return false;
  }
  impl.port = impl.acceptor->local_endpoint().port();
  RaiseFileLimit(impl.shared.limits.maxConnections);
  impl.Accept();
  // Two threads: one answer being computed or compressed never holds up the
  // other connections' reads and writes.
  for (int i = 0; i < 2; ++i) {
    impl.threads.emplace_back([io = impl.io.get()] {
      // A handler that throws (out of memory) ends only its own connection:
      // the session it held is released as the exception leaves it.
      while (!io->stopped()) {
        try {
          io->run();
        } catch (const std::exception&) {
        }
      }
    });
  }
  return true;
}

void DemoServer::Stop() {
  if (!_impl || _impl->threads.empty()) return;
  _impl->io->stop();
  for (std::thread& t : _impl->threads) t.join();
  _impl->threads.clear();
  // Destroying the context destroys the pending handlers and with them the
  // connections they hold.
  _impl->retry.reset();
  _impl->acceptor.reset();
  _impl->io.reset();
}

int DemoServer::Port() const { return _impl->port; }
std::string DemoServer::Url() const { return "http://127.0.0.1:" + std::to_string(_impl->port); }
const DataSet& DemoServer::Data() const { return _impl->shared.data; }

}  // namespace cfgnav
