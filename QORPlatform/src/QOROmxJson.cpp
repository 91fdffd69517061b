// JSON facility, writing: arrays and objects build their text as members are
// put; strings are escaped through RapidJSON's Writer.
#include "QOROmxJson.h"

#include <rapidjson/writer.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// Writing

// RapidJSON output stream appending to a std::string: no intermediate buffer,
// and a failed allocation surfaces as std::bad_alloc.
class AppendStream {
 public:
  typedef char Ch;
  explicit AppendStream(std::string& out) : _out(out) {}
  void Put(char c) { _out.push_back(c); }
  void Flush() {}

 private:
  std::string& _out;
};

constexpr size_t kFirstRoom = 128;
// Arrays from this size on are put into objects without a copy.
constexpr size_t kSpliceFrom = size_t(64) << 10;
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The bytes of `word` that are below `n` (n at most 128), as their high bits.
constexpr uint64_t Below(uint64_t word, uint64_t n) { return (word - kOnes * n) & ~word & kHighBits; }
constexpr uint64_t Equal(uint64_t word, uint64_t c) { return Below(word ^ (kOnes * c), 1); }

// What a text needs on its way into a JSON string literal: whether it holds
// a byte a literal escapes (a control character, a quote or a backslash, as
// RapidJSON's Writer escapes them), and whether it holds any byte beyond
// ASCII, so that its UTF-8 must be checked.
struct TextNeeds {
  bool escape = false;
  bool check = false;
};

// Accumulates the high bits of a word's bytes beyond ASCII and of those a
// literal escapes (read right for ASCII words only: any word with a byte
// beyond ASCII is escaped through the writer anyway).
inline void ScanWord(const char* at, uint64_t& high, uint64_t& escape) {
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  high |= w & kHighBits;
  escape |= Below(w, 0x20) | Equal(w, '"') | Equal(w, '\\');
}

#if defined(__SSE2__)
// The same for sixteen bytes; the signed comparison also flags the bytes
// beyond ASCII as escaped, which they are.
inline void ScanBlock(const char* at, uint64_t& high, uint64_t& escape) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i special =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  high |= static_cast<unsigned>(_mm_movemask_epi8(v));
  escape |= static_cast<unsigned>(_mm_movemask_epi8(special));
}
#else
inline void ScanBlock(const char* at, uint64_t& high, uint64_t& escape) {
  ScanWord(at, high, escape);
  ScanWord(at + 8, high, escape);
}
#endif

// What a text needs: sixteen bytes at a time, the last block overlapping the
// one before it; a short text in two overlapping words, or byte by byte.
TextNeeds Needs(std::string_view text) {
  uint64_t escape = 0, high = 0;
  const char* data = text.data();
  const size_t n = text.size();
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) ScanBlock(data + i, high, escape);
    if (n % 16 != 0) ScanBlock(data + n - 16, high, escape);
  } else if (n >= 8) {
    ScanWord(data, high, escape);
    ScanWord(data + n - 8, high, escape);
  } else {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char u = static_cast<unsigned char>(data[i]);
      high |= u & 0x80;
      escape |= u < 0x20 || u == '"' || u == '\\';
    }
  }
  TextNeeds needs;
  needs.check = high != 0;
  needs.escape = escape != 0 || high != 0;
  return needs;
}

// Whether `text` may go into a literal (valid UTF-8), and whether it must be
// escaped on the way.
bool Acceptable(std::string_view text, bool& escape) {
  const TextNeeds needs = Needs(text);
  escape = needs.escape;
  return !needs.check || QORUtf8::IsValid(text);
}

// Appends `text`, valid UTF-8, as a JSON string literal: as it is when it
// needs no escape, else through RapidJSON's Writer.
void AppendString(std::string& out, std::string_view text, bool escape) {
  if (text.size() > std::numeric_limits<rapidjson::SizeType>::max()) throw std::bad_alloc();
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + 2);
  if (!escape) {
    out.push_back('"');
    out.append(text.data(), text.size());
    out.push_back('"');
    return;
  }
  AppendStream stream(out);
  rapidjson::CrtAllocator allocator;  // the writer's stack, unused for a string, allocates nothing
  rapidjson::Writer<AppendStream> writer(stream, &allocator);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Appends `size` bytes to `out` that `write` fills, from their first byte on,
// growing `out` once; room for at least `least` bytes in all when it grows.
template <typename W>
void AppendWritten(std::string& out, size_t size, size_t least, W&& write) {
  const size_t from = out.size();
  if (out.capacity() - from < size) out.reserve(std::max(from + size, least));
  out.resize(from + size);
  write(&out[from]);
}

inline char* Put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// Runs `append` on `out`. A failed allocation restores `out` as it was and
// passes on as std::bad_alloc: a put either adds its member whole or leaves
// the caller with the exception, never with a result code that a caller
// could overlook while it goes on to send a document short of that member.
template <typename F>
HRESULT Appending(std::string& out, F&& append) {
  const size_t size = out.size();
  try {
    append();
    return S_OK;
  } catch (const std::bad_alloc&) {
    out.resize(size);
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// QOROmxJsonArray / QOROmxJsonObject

std::string* QOROmxJsonArray::Items() {
  if (!_items)
    _items = std::make_shared<std::string>();
  else if (_items.use_count() > 1)
    _items = std::make_shared<std::string>(*_items);
  return _items.get();
}

HRESULT QOROmxJsonArray::Reserve(size_t bytes) {
  // Room is only a hint: an array that cannot have it keeps every element,
  // so this one failure is reported by result and loses nothing.
  try {
    Items()->reserve(bytes);
  } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT QOROmxJsonArray::PutString(const QORUnicodeString& value) {
  // A text that is not UTF-8 is refused rather than sent altered; the array
  // remembers it, so whatever is built from it fails too.
  bool escape = false;
  if (!Acceptable(value.View(), escape)) return _status = E_INVALIDARG;
  std::string* items = Items();
  HRESULT hr = Appending(*items, [&] {
    const bool comma = _count > 0;
    if (!escape) {
      const std::string_view text = value.View();
      AppendWritten(*items, text.size() + 2 + comma, 0, [&](char* at) {
        if (comma) *at++ = ',';
        *at++ = '"';
        at = Put(at, text);
        *at = '"';
      });
      return;
    }
    if (comma) items->push_back(',');
    AppendString(*items, value.View(), escape);
  });
  if (hr == S_OK) ++_count;
  return hr;
}

HRESULT QOROmxJsonArray::PutObject(const QOROmxJsonObject& value) {
  if (value._status < 0) return _status = value._status;
  std::string* items = Items();
  HRESULT hr = Appending(*items, [&] {
    const bool comma = _count > 0;
    if (value._splices.empty()) {
      // One write of the members, braces and comma around them.
      const std::string_view members = value._members;
      AppendWritten(*items, members.size() + 2 + comma, 0, [&](char* at) {
        if (comma) *at++ = ',';
        *at++ = '{';
        at = Put(at, members);
        *at = '}';
      });
      return;
    }
    const size_t room = items->size() + value.TextSize() + 3;
    if (room > items->capacity()) items->reserve(room);
    if (comma) items->push_back(',');
    items->push_back('{');
    value.AppendTo(*items);
    items->push_back('}');
  });
  if (hr == S_OK) ++_count;
  return hr;
}

QORUnicodeString QOROmxJsonArray::ToString() const {
  const std::string_view items = ItemsText();
  std::string text;
  text.reserve(items.size() + 2);
  text.push_back('[');
  text.append(items.data(), items.size());
  text.push_back(']');
  return QORUnicodeString(std::move(text));
}

namespace {
// What a key's check found, as the key keeps it.
enum KeyState : uint8_t { kUnchecked = 0, kPlain, kEscaped, kRefused };
}  // namespace

bool QOROmxJsonObject::AcceptableKey(const QOROmxKeyString& key, bool& escape) {
  uint8_t state = key._checked.load(std::memory_order_relaxed);
  if (state == kUnchecked) {
    state = !Acceptable(key.Text(), escape) ? kRefused : escape ? kEscaped : kPlain;
    key._checked.store(state, std::memory_order_relaxed);
  }
  escape = state == kEscaped;
  return state != kRefused;
}

void QOROmxJsonObject::Key(const QOROmxKeyString& key, bool escape) {
  if (!_members.empty()) _members.push_back(',');
  AppendString(_members, key.Text(), escape);
  _members.push_back(':');
}

HRESULT QOROmxJsonObject::PutString(const QOROmxKeyString& key, const QORUnicodeString& value) {
  bool keyEscape = false, valueEscape = false;
  if (!AcceptableKey(key, keyEscape) || !Acceptable(value.View(), valueEscape)) return _status = E_INVALIDARG;
  return Appending(_members, [&] {
    // An object's first member takes room for a few: one allocation for
    // the small objects of a request.
    const std::string_view name = key.Text(), text = value.View();
    if (!keyEscape && !valueEscape) {
      // Nothing to escape: one write of ,"name":"text".
      const bool comma = !_members.empty();
      AppendWritten(_members, name.size() + text.size() + 5 + comma, kFirstRoom, [&](char* at) {
        if (comma) *at++ = ',';
        *at++ = '"';
        at = Put(at, name);
        *at++ = '"';
        *at++ = ':';
        *at++ = '"';
        at = Put(at, text);
        *at = '"';
      });
      return;
    }
    const size_t room = _members.size() + name.size() + text.size() + 6;
    if (room > _members.capacity()) _members.reserve(std::max(room, kFirstRoom));
    Key(key, keyEscape);
    AppendString(_members, text, valueEscape);
  });
}

HRESULT QOROmxJsonObject::PutBoolean(const QOROmxKeyString& key, bool value) {
  bool keyEscape = false;
  if (!AcceptableKey(key, keyEscape)) return _status = E_INVALIDARG;
  return Appending(_members, [&] {
    Key(key, keyEscape);
    _members += value ? "true" : "false";
  });
}

HRESULT QOROmxJsonObject::PutJsonArray(const QOROmxKeyString& key, const QOROmxJsonArray& value) {
  if (value._status < 0) return _status = value._status;
  bool keyEscape = false;
  if (!AcceptableKey(key, keyEscape)) return _status = E_INVALIDARG;
  const std::string_view items = value.ItemsText();
  // A large array is not copied: the object refers to its elements, which
  // the array copies before it changes them.
  const bool splice = items.size() >= kSpliceFrom;
  return Appending(_members, [&] {
    Key(key, keyEscape);
    _members.reserve(_members.size() + (splice ? 0 : items.size()) + 2);
    _members.push_back('[');
    if (!splice) _members.append(items.data(), items.size());
    _members.push_back(']');
    if (splice) _splices.push_back({_members.size() - 1, value._items});
  });
}

size_t QOROmxJsonObject::TextSize() const {
  size_t size = _members.size();
  for (const Splice& splice : _splices) size += splice.items->size();
  return size;
}

void QOROmxJsonObject::AppendTo(std::string& out) const {
  size_t from = 0;
  for (const Splice& splice : _splices) {
    out.append(_members, from, splice.at - from);
    out += *splice.items;
    from = splice.at;
  }
  out.append(std::string_view(_members).substr(from));
}

QORUnicodeString QOROmxJsonObject::ToString() const {
  std::string text;
  text.reserve(TextSize() + 2);
  text.push_back('{');
  AppendTo(text);
  text.push_back('}');
  return QORUnicodeString(std::move(text));
}

std::string QOROmxJsonObject::TextInSplice() {
  // The elements were made writable and nothing else refers to them.
  std::string& items = const_cast<std::string&>(*_splices.front().items);
  const size_t at = _splices.front().at;
  items.reserve(items.size() + _members.size() + 2);  // the only step that may fail
  items.insert(size_t(0), _members, size_t(0), at);
  items.insert(items.begin(), '{');
  items.append(_members, at, std::string::npos);
  items.push_back('}');
  std::string text = std::move(items);
  *this = QOROmxJsonObject();
  return text;
}

QORUnicodeString QOROmxJsonObject::TakeString() {
  if (_splices.size() == 1 && _splices.front().items.use_count() == 1) return QORUnicodeString(TextInSplice());
  QORUnicodeString text = ToString();
  *this = QOROmxJsonObject();
  return text;
}
