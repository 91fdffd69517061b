#include "cfgnav_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "QORResultNames.h"
#include "QORUnicodeString.h"

namespace cfgnav {

Sink::Sink(int fd) : _fd(fd) { _buffer.resize(_fd >= 0 ? kChunk : 256); }

void Sink::Room(size_t n) {
  if (_fd >= 0) {
    Drain();
    // A long output is written in larger pieces, with fewer system calls;
    // a short one never needs more than the first chunk.
    if (_buffer.size() < kLargestChunk) _buffer.resize(std::min(_buffer.size() * 4, kLargestChunk));
    if (_buffer.size() >= n) return;
  }
  _buffer.resize(std::max(_buffer.size() * 2, _used + n));
}

void Sink::Drain() {
  size_t done = 0;
  while (_error == 0 && done < _used) {
    const ssize_t n = write(_fd, _buffer.data() + done, _used - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      _error = n < 0 ? errno : EIO;
    }
  }
  _used = 0;
}

bool Sink::Flush() {
  if (_fd >= 0) Drain();
  return _error == 0;
}

OutputFile::~OutputFile() { Abandon(); }

void OutputFile::Abandon() {
  if (_fd >= 0) close(_fd);
  _fd = -1;
  if (!_committed && !_temporary.empty()) unlink(_temporary.c_str());
  _temporary.clear();
}

namespace {

// The path a chain of symbolic links ends at (the path itself when it is
// none), whether that exists or not; false for a loop or an unreadable link.
bool FinalTarget(std::string path, std::string& target) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target = path;
      return true;
    }
    std::string link(4096, '\0');
    const ssize_t n = readlink(path.c_str(), &link[0], link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    // A relative link is relative to the directory that holds it.
    const size_t slash = path.rfind('/');
    if (link[0] == '/' || slash == std::string::npos) {
      path = link;
    } else {
      path.resize(slash + 1);
      path += link;
    }
  }
  errno = ELOOP;
  return false;
}

}  // namespace

bool OutputFile::Open(std::string& error) {
  // What the path ends at, through any links (/dev/stdout's among them,
  // which name a pipe or a terminal by no path).
  struct stat st {};
  if (stat(_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      error = std::strerror(EISDIR);
      return false;
    }
    // A device or a FIFO takes the bytes as they come; it is never replaced.
    _fd = open(_path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (_fd < 0) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  }
  std::string target;
  if (!FinalTarget(_path, target)) {
    error = std::strerror(errno);
    return false;
  }
  _path = target;
  std::string pattern = _path + ".tmp-XXXXXX";
  _fd = mkostemp(&pattern[0], O_CLOEXEC);
  if (_fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  _temporary = pattern;
  // mkstemp makes the file private; the result gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(_fd, 0666 & ~mask) != 0) {
    error = std::strerror(errno);
    Abandon();
    return false;
  }
  return true;
}

bool OutputFile::Commit(std::string& error) {
  const int fd = _fd;
  _fd = -1;
  const bool closed = close(fd) == 0;
  if (!closed || (!_temporary.empty() && rename(_temporary.c_str(), _path.c_str()) != 0)) {
    error = std::strerror(errno);
    Abandon();
    return false;
  }
  _committed = true;
  return true;
}

std::string ResultName(int32_t code) { return QORResultName(code); }

Report ResultFields(int32_t code) {
  Report fields;
  fields.push_back({"rc", [code](Values& v) { v.Text(ResultName(code)); }, 0, {}});
  fields.push_back({"code", [code](Values& v) { v.Int(code); }, 0, {}});
  // The web-service layer gives 0x80190000 | status for a status outside 2xx.
  const uint32_t u = static_cast<uint32_t>(code);
  if ((u & 0xFFFF0000u) == 0x80190000u && (u & 0xFFFFu) >= 100 && (u & 0xFFFFu) <= 999) {
    const int status = static_cast<int>(u & 0xFFFFu);
    fields.push_back({"httpStatus", [status](Values& v) { v.Int(status); }, 0, {}});
  }
  return fields;
}

namespace {

// Bytes that are not copied as they are: controls, DEL, quote, backslash,
// and the non-ASCII bytes that call for the UTF-8 check.
struct SpecialBytes {
  bool table[256] = {};
  constexpr SpecialBytes() {
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c >= 0x80;
  }
  constexpr bool operator[](unsigned char c) const { return table[c]; }
};
constexpr SpecialBytes kSpecial;

const char kHex[] = "0123456789ABCDEF";

// The code point of the C1 control (U+0080 to U+009F) or bidirectional
// control (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) that starts
// at `i` in valid UTF-8, with its length in bytes; 0 for anything else.
// Such characters can drive a terminal or reorder what it shows.
unsigned ControlAt(std::string_view text, size_t i, size_t& length) {
  const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    length = 2;
    return at(1);
  }
  if (at(0) != 0xE2 || (at(1) != 0x80 && at(1) != 0x81)) return 0;
  const unsigned cp = 0x2000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
  const bool bidi = cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  length = 3;
  return bidi ? cp : 0;
}

// The four hexadecimal digits of a code point below U+10000.
std::string Hex4(unsigned cp) {
  return {kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
}

// The JSON escape of an ASCII byte that needs one.
void EscapeAscii(Sink& out, unsigned char c) {
  switch (c) {
    case '"':
      return out.Put("\\\"");
    case '\\':
      return out.Put("\\\\");
    case '\n':
      return out.Put("\\n");
    case '\r':
      return out.Put("\\r");
    case '\t':
      return out.Put("\\t");
    case '\b':
      return out.Put("\\b");
    case '\f':
      return out.Put("\\f");
    default:
      out.Put("\\u");
      out.Put(Hex4(c));
  }
}

// Whether one of the eight bytes of `w` is special: below 0x20, '"', '\\',
// DEL, or 0x80 and up. Ids and names are mostly plain ASCII, which this
// passes eight bytes at a time.
inline bool HasSpecialByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below = (w - kOnes * 0x20) & ~w;
  return ((below | w | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | hasZero(w ^ (kOnes * 0x7f))) &
          kHigh) != 0;
}

// The length of the leading bytes of `text` that are copied as they are.
size_t PlainPrefix(std::string_view text) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (HasSpecialByte(w)) break;
  }
  while (i < text.size() && !kSpecial[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// A JSON string with the characters JSON requires escaped, and DEL and the
// C1 and bidirectional controls as \uXXXX. An ASCII text needs no UTF-8
// check; a text with other bytes gets the platform's one check, and is
// repaired when it is not valid UTF-8.
void JsonString(Sink& out, std::string_view text) {
  const size_t plain = PlainPrefix(text);
  out.Put('"');
  if (plain == text.size()) {
    out.Put(text);
    out.Put('"');
    return;
  }
  bool checked = false;
  std::string repaired;
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = plain; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) continue;
    if (c >= 0x80) {
      // The bytes before are ASCII, which a repair keeps as they are: the
      // walk goes on in the repaired text from the same position.
      if (!checked && !QORUtf8::IsValid(text.data(), text.size())) {
        repaired = QORUtf8::Repaired(text);
        text = repaired;
      }
      checked = true;
      size_t length = 0;
      const unsigned cp = ControlAt(text, i, length);
      if (cp == 0) continue;
      out.Put(text.substr(run, i - run));
      out.Put("\\u");
      out.Put(Hex4(cp));
      i += length - 1;
      run = i + 1;
      continue;
    }
    out.Put(text.substr(run, i - run));
    run = i + 1;
    EscapeAscii(out, c);
  }
  out.Put(text.substr(run));
  out.Put('"');
}

}  // namespace

void PutJsonText(Sink& out, std::string_view text) { JsonString(out, text); }

void PutJsonInt(Sink& out, int64_t i) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  out.Put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

namespace {

class JsonValues : public Values {
 public:
  explicit JsonValues(Sink& out) : _out(out) {}
  void Null() override {
    Separate();
    _out.Put("null");
  }
  void Bool(bool b) override {
    Separate();
    _out.Put(b ? "true" : "false");
  }
  void Int(int64_t i) override {
    Separate();
    PutJsonInt(_out, i);
  }
  void Text(std::string_view text) override {
    Separate();
    JsonString(_out, text);
  }
  void BeginList() override {
    Separate();
    _out.Put('[');
    _first.push_back(true);
  }
  void EndList() override {
    _out.Put(']');
    _first.pop_back();
  }
  // The next value starts a new container member: no separator.
  void Restart() { _first.clear(); }

 private:
  void Separate() {
    if (_first.empty()) return;
    if (!_first.back()) _out.Put(',');
    _first.back() = false;
  }
  Sink& _out;
  std::vector<bool> _first;
};

// Display width in terminal columns: two for a wide character (CJK, most
// emoji), none for a combining mark or a zero-width character, one for the
// rest. utf8proc's tables follow the current Unicode version, independent
// of the locale. A byte outside well-formed UTF-8 counts one column.
size_t Width(std::string_view s) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) {
      ++n;
      ++p;
      --left;
      continue;
    }
    const int w = utf8proc_charwidth(cp);
    n += w > 0 ? static_cast<size_t>(w) : 0;
    p += len;
    left -= len;
  }
  return n;
}

// One cell of the readable form, built into a reused text.
class CellValues : public Values {
 public:
  void Clear() {
    _text.clear();
    _lists.clear();
  }
  const std::string& Cell() const { return _text; }

  void Null() override { Scalar("-"); }
  void Bool(bool b) override { Scalar(b ? "yes" : "no"); }
  void Int(int64_t i) override { Scalar(std::to_string(i)); }
  void Text(std::string_view text) override { Scalar(text.empty() ? std::string("\"\"") : Printable(text)); }
  void BeginList() override {
    Separate();
    _lists.push_back(0);
  }
  void EndList() override {
    if (_lists.back() == 0) _text += "(none)";
    _lists.pop_back();
  }

 private:
  void Separate() {
    if (_lists.empty()) return;
    if (_lists.back()++ > 0) _text += ", ";
  }
  void Scalar(const std::string& s) {
    Separate();
    _text += s;
  }
  std::string _text;
  std::vector<size_t> _lists;  // items so far of each open list
};

void Pad(Sink& out, std::string_view s, size_t width) {
  out.Put(s);
  for (size_t w = Width(s); w < width; ++w) out.Put(' ');
}

bool ShownAsTable(const Field& f) { return f.IsTable() && f.rows > 0; }

// The records of a table: widths from a first pass, lines from a second.
void Table(Sink& out, const Field& f, CellValues& cell) {
  out.Put('\n');
  out.Put(f.key);
  out.Put('\n');
  const size_t nbColumns = f.columns.size();
  std::vector<size_t> widths(nbColumns);
  for (size_t c = 0; c < nbColumns; ++c) widths[c] = Width(f.columns[c].key);
  for (size_t r = 0; r < f.rows; ++r) {
    for (size_t c = 0; c < nbColumns; ++c) {
      cell.Clear();
      f.columns[c].cell(r, cell);
      widths[c] = std::max(widths[c], Width(cell.Cell()));
    }
  }
  out.Put("  ");
  for (size_t c = 0; c < nbColumns; ++c) Pad(out, f.columns[c].key, c + 1 < nbColumns ? widths[c] + 2 : 0);
  out.Put('\n');
  for (size_t r = 0; r < f.rows; ++r) {
    out.Put("  ");
    for (size_t c = 0; c < nbColumns; ++c) {
      cell.Clear();
      f.columns[c].cell(r, cell);
      Pad(out, cell.Cell(), c + 1 < nbColumns ? widths[c] + 2 : 0);
    }
    out.Put('\n');
  }
}

// The records of a table as an array of objects. Each column's key, with
// its separators, is made once: '{"key":' for the first, ',"key":' after.
void Records(const Field& f, JsonValues& values, Sink& out) {
  std::vector<std::string> keys;
  for (size_t c = 0; c < f.columns.size(); ++c) {
    Sink key;
    key.Put(c ? ',' : '{');
    JsonString(key, f.columns[c].key);
    key.Put(':');
    keys.push_back(key.Text());
  }
  out.Put('[');
  for (size_t r = 0; r < f.rows; ++r) {
    if (r) out.Put(',');
    for (size_t c = 0; c < keys.size(); ++c) {
      out.Put(keys[c]);
      values.Restart();
      f.columns[c].cell(r, values);
    }
    out.Put(keys.empty() ? "{}" : "}");
  }
  out.Put(']');
}

}  // namespace

void WriteJson(const Report& report, Sink& out) {
  JsonValues values(out);
  out.Put('{');
  bool firstField = true;
  for (const Field& f : report) {
    if (f.form == Field::Form::HumanOnly) continue;
    if (!firstField) out.Put(',');
    firstField = false;
    JsonString(out, f.key);
    out.Put(':');
    values.Restart();
    if (f.json) {
      f.json(out);
      continue;
    }
    if (!f.IsTable()) {
      f.value(values);
      continue;
    }
    Records(f, values, out);
  }
  out.Put("}\n");
}

void WriteHuman(const Report& report, Sink& out) {
  size_t width = 0;
  for (const Field& f : report) {
    if (!ShownAsTable(f) && f.form != Field::Form::JsonOnly) width = std::max(width, f.key.size());
  }
  CellValues cell;
  // Scalars and plain lists first, as "key  value" lines; then the tables.
  for (const Field& f : report) {
    if (ShownAsTable(f) || f.form == Field::Form::JsonOnly) continue;
    cell.Clear();
    if (f.IsTable()) {
      cell.BeginList();
      cell.EndList();
    } else {
      f.value(cell);
    }
    Pad(out, f.key, width + 2);
    out.Put(cell.Cell());
    out.Put('\n');
  }
  for (const Field& f : report) {
    if (ShownAsTable(f) && f.form != Field::Form::JsonOnly) Table(out, f, cell);
  }
}

std::string Printable(std::string_view text, size_t max) {
  const std::string repaired = QORUtf8::Repaired(text.substr(0, max));
  std::string clean;
  clean.reserve(repaired.size());
  for (size_t i = 0; i < repaired.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(repaired[i]);
    size_t length = 0;
    const unsigned cp = u >= 0x80 ? ControlAt(repaired, i, length) : 0;
    if (cp != 0) {
      clean += "\\u{" + Hex4(cp) + "}";
      i += length - 1;
    } else {
      clean += u < 0x20 || u == 0x7f ? '?' : static_cast<char>(u);
    }
  }
  if (text.size() > max) clean += "...";
  return clean;
}

std::string MaskUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           static_cast<unsigned char>(text[end]) > 0x20)
      ++end;
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    out.append(text.data() + pos, start - pos);
    if (at == std::string_view::npos) {
      out.append(authority.data(), authority.size());
    } else {
      const std::string_view user = authority.substr(0, at);
      const size_t colon = user.find(':');
      if (colon == std::string_view::npos)
        out += "***";
      else
        out.append(user.data(), colon + 1).append("***");
      out.append(authority.data() + at, authority.size() - at);
    }
    pos = end;
  }
  out.append(text.data() + pos, text.size() - pos);
  return out;
}

}  // namespace cfgnav
