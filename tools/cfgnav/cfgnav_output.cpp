#include "cfgnav_output.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>

#include "PLMCfgInTraceClass.h"

namespace cfgnav {

Out Out::Bool(bool b) {
  Out o;
  o._kind = Kind::Bool;
  o._bool = b;
  return o;
}
Out Out::Int(int64_t i) {
  Out o;
  o._kind = Kind::Int;
  o._int = i;
  return o;
}
Out Out::Text(std::string s) {
  Out o;
  o._kind = Kind::Text;
  o._text = std::move(s);
  return o;
}
Out Out::Array() {
  Out o;
  o._kind = Kind::Array;
  return o;
}
Out Out::Object() {
  Out o;
  o._kind = Kind::Object;
  return o;
}
Out Out::IdOrNull(bool isNull, const std::string& pid) { return isNull ? Out() : Text(pid); }

Out& Out::Push(Out item) {
  _items.push_back(std::move(item));
  return *this;
}
Out& Out::Set(const std::string& key, Out value) {
  _members.emplace_back(key, std::move(value));
  return *this;
}
const Out* Out::Find(const std::string& key) const {
  for (const auto& m : _members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

std::string ResultName(int32_t code) {
  if (const char* name = PLMCfgInTraceClass::valueToMacro.Find(static_cast<long>(code))) return name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(code)));
  return hex;
}

Out ResultObject(int32_t code) {
  Out o = Out::Object();
  o.Set("rc", Out::Text(ResultName(code)));
  o.Set("code", Out::Int(code));
  return o;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when there is none.
size_t Utf8SequenceAt(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void WriteJson(rapidjson::Writer<rapidjson::StringBuffer>& w, const Out& v) {
  switch (v.kind()) {
    case Out::Kind::Null:
      w.Null();
      break;
    case Out::Kind::Bool:
      w.Bool(v.boolean());
      break;
    case Out::Kind::Int:
      w.Int64(v.integer());
      break;
    case Out::Kind::Text: {
      const std::string t = Utf8Clean(v.text());
      w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
      break;
    }
    case Out::Kind::Array:
      w.StartArray();
      for (const Out& item : v.items()) WriteJson(w, item);
      w.EndArray();
      break;
    case Out::Kind::Object:
      w.StartObject();
      for (const auto& m : v.members()) {
        w.Key(m.first.data(), static_cast<rapidjson::SizeType>(m.first.size()));
        WriteJson(w, m.second);
      }
      w.EndObject();
      break;
  }
}

// Display width: one column per code point.
size_t Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Cell(const Out& v) {
  switch (v.kind()) {
    case Out::Kind::Null:
      return "-";
    case Out::Kind::Bool:
      return v.boolean() ? "yes" : "no";
    case Out::Kind::Int:
      return std::to_string(v.integer());
    case Out::Kind::Text:
      return v.text().empty() ? "\"\"" : Printable(v.text());
    case Out::Kind::Array: {
      if (v.items().empty()) return "(none)";
      std::string s;
      for (const Out& item : v.items()) s += (s.empty() ? "" : ", ") + Cell(item);
      return s;
    }
    case Out::Kind::Object: {
      std::string s;
      for (const auto& m : v.members()) s += (s.empty() ? "" : ", ") + m.first + "=" + Cell(m.second);
      return s;
    }
  }
  return std::string();
}

void Pad(std::string& out, const std::string& s, size_t width) {
  out += s;
  out.append(width > Width(s) ? width - Width(s) : 0, ' ');
}

// A table of the array's objects: the columns are the keys of the first.
void Table(std::string& out, const std::string& title, const std::vector<Out>& rows) {
  out += "\n" + title + "\n";
  if (rows.empty()) {
    out += "  (none)\n";
    return;
  }
  std::vector<std::string> keys;
  for (const auto& m : rows.front().members()) keys.push_back(m.first);
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> widths;
  for (const std::string& k : keys) widths.push_back(Width(k));
  for (const Out& row : rows) {
    std::vector<std::string> line;
    for (size_t c = 0; c < keys.size(); ++c) {
      const Out* v = row.Find(keys[c]);
      line.push_back(v ? Cell(*v) : "-");
      widths[c] = std::max(widths[c], Width(line.back()));
    }
    cells.push_back(std::move(line));
  }
  auto emit = [&](const std::vector<std::string>& line) {
    std::string text = "  ";
    for (size_t c = 0; c < line.size(); ++c) Pad(text, line[c], c + 1 < line.size() ? widths[c] + 2 : 0);
    out += text + "\n";
  };
  emit(keys);
  for (const auto& line : cells) emit(line);
}

}  // namespace

std::string Utf8Clean(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string Printable(const std::string& text, size_t max) {
  std::string clean = Utf8Clean(text.size() > max ? text.substr(0, max) : text);
  for (char& c : clean) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  if (text.size() > max) clean += "...";
  return clean;
}

std::string ToJson(const Out& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  WriteJson(w, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ToHuman(const Out& value) {
  if (value.kind() != Out::Kind::Object) return Cell(value) + "\n";
  std::string out;
  size_t width = 0;
  for (const auto& m : value.members()) {
    const bool table = m.second.kind() == Out::Kind::Array && !m.second.items().empty() &&
                       m.second.items().front().kind() == Out::Kind::Object;
    if (!table) width = std::max(width, m.first.size());
  }
  // Scalars and plain lists first, as "key  value" lines; then the tables.
  for (const auto& m : value.members()) {
    const bool table = m.second.kind() == Out::Kind::Array && !m.second.items().empty() &&
                       m.second.items().front().kind() == Out::Kind::Object;
    if (table) continue;
    std::string line;
    Pad(line, m.first, width + 2);
    out += line + Cell(m.second) + "\n";
  }
  for (const auto& m : value.members()) {
    const bool table = m.second.kind() == Out::Kind::Array && !m.second.items().empty() &&
                       m.second.items().front().kind() == Out::Kind::Object;
    if (table) Table(out, m.first, m.second.items());
  }
  return out;
}

}  // namespace cfgnav
