#include "demo_data.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

extern "C" const unsigned char cfgnav_embedded_data[];
extern "C" const size_t cfgnav_embedded_data_size;

namespace cfgnav {
namespace {

constexpr size_t kMaxIdBytes = 256;
constexpr size_t kMaxTextBytes = 4096;

using Value = rapidjson::Value;

// Reads one data set; the first problem found ends the load with a reason
// that names where it is (e.g. "entities[2].criteria[0]").
class Reader {
 public:
  bool Fail(const std::string& where, const std::string& what) {
    if (_error.empty()) _error = where + ": " + what;
    return false;
  }
  const std::string& Error() const { return _error; }

  bool Keys(const Value& object, const std::string& where, std::initializer_list<const char*> allowed) {
    if (!object.IsObject()) return Fail(where, "expected an object");
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
      const std::string key(it->name.GetString(), it->name.GetStringLength());
      bool known = false;
      for (const char* a : allowed) known = known || key == a;
      if (!known) return Fail(where, "unknown member \"" + Printable(key) + "\"");
    }
    return true;
  }

  // An identifier: non-empty, bounded, without control characters.
  bool Id(const Value& v, const std::string& where, std::string& out) {
    if (!v.IsString() || v.GetStringLength() == 0) return Fail(where, "expected a non-empty string");
    if (v.GetStringLength() > kMaxIdBytes) return Fail(where, "longer than 256 bytes");
    std::string text(v.GetString(), v.GetStringLength());
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) return Fail(where, "holds a control character");
    }
    out = std::move(text);
    return true;
  }

  bool Text(const Value& v, const std::string& where, std::string& out) {
    if (!v.IsString()) return Fail(where, "expected a string");
    if (v.GetStringLength() > kMaxTextBytes) return Fail(where, "longer than 4096 bytes");
    out.assign(v.GetString(), v.GetStringLength());
    return true;
  }

  bool Flag(const Value& object, const char* key, const std::string& where, bool& out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsBool()) return Fail(where + "." + key, "expected true or false");
    out = it->value.GetBool();
    return true;
  }

  // The array member `key`, null when absent or (with a reason) not an array.
  // `place` names the member in the reason.
  const Value* Array(const Value& object, const char* key, const std::string& place) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return nullptr;
    if (!it->value.IsArray()) {
      Fail(place, "expected an array");
      return nullptr;
    }
    return &it->value;
  }

  static std::string At(const std::string& where, rapidjson::SizeType i) {
    return where + "[" + std::to_string(i) + "]";
  }

  static std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 64)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
  }

 private:
  std::string _error;
};

bool ReadDictionaries(Reader& r, const Value& root, DataSet& ds, std::set<std::string>& seen) {
  const Value* list = r.Array(root, "dictionaries", "dictionaries");
  if (!list) return r.Error().empty();
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string where = Reader::At("dictionaries", i);
    const Value& d = (*list)[i];
    if (!r.Keys(d, where, {"pid", "name", "marketingName"})) return false;
    DemoDictionary dict;
    if (!d.HasMember("pid")) return r.Fail(where + ".pid", "missing");
    if (!r.Id(d["pid"], where + ".pid", dict.pid)) return false;
    if (d.HasMember("name") && !r.Text(d["name"], where + ".name", dict.name)) return false;
    if (d.HasMember("marketingName") && !r.Text(d["marketingName"], where + ".marketingName", dict.marketingName))
      return false;
    if (!seen.insert(dict.pid).second) return r.Fail(where + ".pid", "listed twice");
    ds.dictionaries.push_back(std::move(dict));
  }
  return true;
}

bool ReadIdList(Reader& r, const Value& object, const char* key, const std::string& where,
                std::vector<std::string>& out, bool unique) {
  const Value* list = r.Array(object, key, where + "." + key);
  if (!list) return r.Error().empty();
  std::set<std::string> seen;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    std::string id;
    const std::string at = Reader::At(where + "." + key, i);
    if (!r.Id((*list)[i], at, id)) return false;
    if (unique && !seen.insert(id).second) return r.Fail(at, "listed twice");
    out.push_back(std::move(id));
  }
  return true;
}

bool ReadEntities(Reader& r, const Value& root, DataSet& ds, const std::set<std::string>& dictionaries) {
  const Value* list = r.Array(root, "entities", "entities");
  if (!list) return r.Error().empty();
  std::set<std::string> seen;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string where = Reader::At("entities", i);
    const Value& e = (*list)[i];
    if (!r.Keys(e, where,
                {"pid", "configured", "uniqueInDB", "configurationRevisions", "dictionaries", "criteria",
                 "xRevisionGraph"}))
      return false;
    DemoEntity entity;
    if (!e.HasMember("pid")) return r.Fail(where + ".pid", "missing");
    if (!r.Id(e["pid"], where + ".pid", entity.pid)) return false;
    if (!r.Flag(e, "configured", where, entity.configured) || !r.Flag(e, "uniqueInDB", where, entity.uniqueInDB) ||
        !r.Flag(e, "configurationRevisions", where, entity.configurationRevisions))
      return false;
    if (!ReadIdList(r, e, "dictionaries", where, entity.dictionaries, true)) return false;
    for (size_t k = 0; k < entity.dictionaries.size(); ++k) {
      if (!dictionaries.count(entity.dictionaries[k]))
        return r.Fail(where + ".dictionaries[" + std::to_string(k) + "]", "names no dictionary of the data set");
    }
    if (!ReadIdList(r, e, "criteria", where, entity.criteria, true)) return false;
    auto graph = e.FindMember("xRevisionGraph");
    if (graph != e.MemberEnd()) {
      const std::string at = where + ".xRevisionGraph";
      if (!r.Keys(graph->value, at, {"physicalid", "name"})) return false;
      if (!graph->value.HasMember("physicalid")) return r.Fail(at + ".physicalid", "missing");
      if (!r.Id(graph->value["physicalid"], at + ".physicalid", entity.graph.physicalid)) return false;
      if (graph->value.HasMember("name") && !r.Text(graph->value["name"], at + ".name", entity.graph.name))
        return false;
      entity.hasGraph = true;
    }
    if (!entity.configured && (!entity.dictionaries.empty() || !entity.criteria.empty() || entity.hasGraph))
      return r.Fail(where, "a non-configured entity has no dictionaries, criteria or cross-revision graph");
    if (!seen.insert(entity.pid).second) return r.Fail(where + ".pid", "listed twice");
    ds.entities.push_back(std::move(entity));
  }
  return true;
}

bool ReadInstances(Reader& r, const Value& root, DataSet& ds) {
  const Value* list = r.Array(root, "instances", "instances");
  if (!list) return r.Error().empty();
  std::set<std::string> seen;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string where = Reader::At("instances", i);
    const Value& v = (*list)[i];
    if (!r.Keys(v, where, {"pid", "frozen", "effectivityType", "configuredChange"})) return false;
    DemoInstance inst;
    if (!v.HasMember("pid")) return r.Fail(where + ".pid", "missing");
    if (!r.Id(v["pid"], where + ".pid", inst.pid) || !r.Flag(v, "frozen", where, inst.frozen)) return false;
    if (v.HasMember("effectivityType") && !r.Id(v["effectivityType"], where + ".effectivityType", inst.effectivityType))
      return false;
    if (v.HasMember("configuredChange")) {
      if (inst.effectivityType.empty())
        return r.Fail(where + ".configuredChange", "given without an effectivityType (the instance is not indexed)");
      if (!r.Id(v["configuredChange"], where + ".configuredChange", inst.configuredChange)) return false;
    } else if (!inst.effectivityType.empty()) {
      inst.configuredChange = "NO_CHANGE";
    }
    if (!seen.insert(inst.pid).second) return r.Fail(where + ".pid", "listed twice");
    ds.instances.push_back(std::move(inst));
  }
  return true;
}

bool ReadConfigurations(Reader& r, const Value& root, DataSet& ds) {
  const Value* list = r.Array(root, "productConfigurations", "productConfigurations");
  if (!list) return r.Error().empty();
  std::set<std::string> seen;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string where = Reader::At("productConfigurations", i);
    const Value& v = (*list)[i];
    if (!r.Keys(v, where, {"id", "members"})) return false;
    DemoProductConfiguration pc;
    if (!v.HasMember("id")) return r.Fail(where + ".id", "missing");
    if (!r.Id(v["id"], where + ".id", pc.id)) return false;
    if (!ReadIdList(r, v, "members", where, pc.members, false)) return false;
    if (!seen.insert(pc.id).second) return r.Fail(where + ".id", "listed twice");
    ds.productConfigurations.push_back(std::move(pc));
  }
  return true;
}

// "line L, column C" of a byte offset; columns count characters.
std::string LineColumn(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The first object member whose name the same object already has, as the
// path of the object and the name; false when there is none. The walk keeps
// its own stack, so nesting depth cannot exhaust the thread's.
bool DuplicateKey(const Value& root, std::string& where, std::string& key) {
  struct Frame {
    const Value* value;
    rapidjson::SizeType next;
  };
  std::vector<Frame> stack{{&root, 0}};
  std::set<std::string_view> names;
  auto path = [&stack] {
    std::string p = "data set";
    for (size_t i = 0; i + 1 < stack.size(); ++i) {
      const Value& v = *stack[i].value;
      const rapidjson::SizeType at = stack[i].next - 1;
      if (v.IsArray()) {
        p += "[" + std::to_string(at) + "]";
      } else {
        const Value& name = (v.MemberBegin() + at)->name;
        if (i == 0) {
          p.clear();
        } else {
          p += ".";
        }
        p += Reader::Printable(std::string(name.GetString(), name.GetStringLength()));
      }
    }
    return p;
  };
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value& v = *top.value;
    if (v.IsObject() && top.next == 0) {
      names.clear();
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        if (!names.insert(std::string_view(it->name.GetString(), it->name.GetStringLength())).second) {
          where = path();
          key = Reader::Printable(std::string(it->name.GetString(), it->name.GetStringLength()));
          return true;
        }
      }
    }
    const rapidjson::SizeType size = v.IsObject() ? v.MemberCount() : v.IsArray() ? v.Size() : 0;
    if (top.next >= size) {
      stack.pop_back();
      continue;
    }
    const Value* child = v.IsObject() ? &(v.MemberBegin() + top.next)->value : &v[top.next];
    ++top.next;
    if (child->IsObject() || child->IsArray()) stack.push_back({child, 0});
  }
  return false;
}

template <class T>
const T* Find(const std::map<std::string, size_t>& index, const std::vector<T>& items, const std::string& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &items[it->second];
}

}  // namespace

const DemoDictionary* DataSet::Dictionary(const std::string& pid) const {
  return Find(_dictionaries, dictionaries, pid);
}
const DemoEntity* DataSet::Entity(const std::string& pid) const { return Find(_entities, entities, pid); }
const DemoInstance* DataSet::Instance(const std::string& pid) const { return Find(_instances, instances, pid); }
const DemoProductConfiguration* DataSet::ProductConfiguration(const std::string& id) const {
  return Find(_configurations, productConfigurations, id);
}

void DataSet::Index() {
  _dictionaries.clear();
  _entities.clear();
  _instances.clear();
  _configurations.clear();
  for (size_t i = 0; i < dictionaries.size(); ++i) _dictionaries.emplace(dictionaries[i].pid, i);
  for (size_t i = 0; i < entities.size(); ++i) _entities.emplace(entities[i].pid, i);
  for (size_t i = 0; i < instances.size(); ++i) _instances.emplace(instances[i].pid, i);
  for (size_t i = 0; i < productConfigurations.size(); ++i) _configurations.emplace(productConfigurations[i].id, i);
}

bool LoadDataSet(std::string_view text, DataSet& out, std::string& error) {
  if (text.size() > kMaxDataSetBytes) {
    error = "larger than 16 MiB";
    return false;
  }
  // A byte-order mark is not JSON; saying so is clearer than the parser's
  // "invalid value".
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.substr(0, 2) == "\xFE\xFF" || text.substr(0, 2) == "\xFF\xFE") {
    error = "line 1, column 1: starts with a byte-order mark; a data set is UTF-8 without one";
    return false;
  }
  // The parser takes a NUL byte for the end of the text, and would accept
  // what follows it unread; JSON has no place for one.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    error = "not JSON: a NUL byte at " + LineColumn(text, nul);
    return false;
  }
  rapidjson::Document doc;
  // Iterative parsing: deep nesting cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    error = std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) + " at " +
            LineColumn(text, doc.GetErrorOffset());
    return false;
  }
  // The parser keeps every member of a repeated name, and look-ups would see
  // only the first: a repeated name is refused instead of half-used.
  std::string where, key;
  if (DuplicateKey(doc, where, key)) {
    error = where + ": member \"" + key + "\" given twice";
    return false;
  }
  Reader r;
  DataSet ds;
  std::set<std::string> dictionaries;
  const bool ok = r.Keys(doc, "data set", {"dictionaries", "entities", "instances", "productConfigurations"}) &&
                  ReadDictionaries(r, doc, ds, dictionaries) && ReadEntities(r, doc, ds, dictionaries) &&
                  ReadInstances(r, doc, ds) && ReadConfigurations(r, doc, ds);
  if (!ok) {
    error = r.Error();
    return false;
  }
  out = std::move(ds);
  out.Index();
  return true;
}

bool LoadDataSetFile(const std::string& path, DataSet& out, std::string& error) {
  // Opened without blocking, then checked: opening a FIFO for reading
  // would otherwise wait for a writer, and reading a device might never end.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot be read";
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = "cannot be read";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  if (st.st_size > static_cast<off_t>(kMaxDataSetBytes)) {
    error = "larger than 16 MiB";
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = "cannot be read";
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot be read";
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxDataSetBytes) {
      error = "larger than 16 MiB";
      return false;
    }
  }
  return LoadDataSet(text, out, error);
}

std::string_view EmbeddedDataSetText() {
  return std::string_view(reinterpret_cast<const char*>(cfgnav_embedded_data), cfgnav_embedded_data_size);
}

const DataSet& EmbeddedDataSet() {
  static const DataSet data = [] {
    DataSet ds;
    std::string error;
    if (!LoadDataSet(EmbeddedDataSetText(), ds, error)) {
      std::fprintf(stderr, "cfgnav: the bundled data set is invalid: %s\n", error.c_str());
    }
    return ds;
  }();
  return data;
}

}  // namespace cfgnav
