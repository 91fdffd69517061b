// JSON facility: the writer escapes through RapidJSON's Writer; the value tree
// and the stream reader read simdjson's DOM tape in place.
#include "QOROmxJson.h"

#include <rapidjson/writer.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

// A parsed document and the values that hold it. It never moves once made,
// so the handles that point into it stay valid while one of its holders
// lives. When the last holder goes, its memory is kept for the next parse on
// the same thread (one document per thread, up to kMaxPooledCapacity),
// sparing the allocation and the page faults of a large answer.
struct QOROmxDocument : QOROmxTape {
  simdjson::dom::document doc;
  std::atomic<size_t> holders{1};
  // Element positions of the arrays read out of order, by the array's place.
  std::mutex indexMutex;
  std::unordered_map<uint64_t, std::vector<uint64_t>> indexes;
  ~QOROmxDocument();
};

namespace {
constexpr size_t kMaxPooledCapacity = size_t(64) << 20;
// Off: neither the parser's buffers nor released documents are kept.
std::atomic<bool> gKeepParserMemory{true};

struct DocumentPool {
  simdjson::dom::document doc;
  bool full = false;
  ~DocumentPool();
};
thread_local bool tPoolGone = false;  // trivially destructible: readable during thread exit
thread_local DocumentPool tPool;
DocumentPool::~DocumentPool() { tPoolGone = true; }

QOROmxDocument* AcquireDocument() {
  auto* doc = new QOROmxDocument;
  if (!tPoolGone && tPool.full) {
    doc->doc = std::move(tPool.doc);
    tPool.full = false;
  }
  return doc;
}

QOROmxDocument* DocumentOf(const QOROmxTape* tape) {
  return static_cast<QOROmxDocument*>(const_cast<QOROmxTape*>(tape));
}

void Retain(QOROmxDocument* doc) noexcept { doc->holders.fetch_add(1, std::memory_order_relaxed); }
void Release(QOROmxDocument* doc) noexcept {
  if (doc->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete doc;
}
}  // namespace

QOROmxDocument::~QOROmxDocument() {
  if (tPoolGone || tPool.full || doc.capacity() == 0 || doc.capacity() > kMaxPooledCapacity ||
      !gKeepParserMemory.load(std::memory_order_relaxed))
    return;
  tPool.doc = std::move(doc);
  tPool.full = true;
}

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
    if (_count > 0) items->push_back(',');
    AppendString(*items, value.View(), escape);
  });
  if (hr == S_OK) ++_count;
  return hr;
}

HRESULT QOROmxJsonArray::PutObject(const QOROmxJsonObject& value) {
  if (value._status < 0) return _status = value._status;
  std::string* items = Items();
  HRESULT hr = Appending(*items, [&] {
    const size_t room = items->size() + value.TextSize() + 3;
    if (room > items->capacity()) items->reserve(room);
    if (_count > 0) items->push_back(',');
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
    const size_t room = _members.size() + key.Text().size() + value.Size() + 6;
    if (room > _members.capacity()) _members.reserve(std::max(room, kFirstRoom));
    Key(key, keyEscape);
    AppendString(_members, value.View(), valueEscape);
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

// ---------------------------------------------------------------------------
// Reading: the tape. Each value is one 64-bit word (two for a number), its
// type in the top byte; an array or object word gives the place after its
// end and its element count (saturated), a string word its place in the
// string buffer, where its length precedes its bytes.

namespace {

thread_local simdjson::dom::parser tParser;

HRESULT ParseResult(simdjson::error_code error) {
  switch (error) {
    case simdjson::SUCCESS:
      return S_OK;
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
      return E_OUTOFMEMORY;
    case simdjson::UNSUPPORTED_ARCHITECTURE:
    case simdjson::UNINITIALIZED:
      return E_FAIL;
    default:
      return QOR_E_JSON_PARSE;
  }
}

// Which fresh buffers of the parse MakeRoom advised onto huge pages.
struct FreshRoom {
  bool tape = false;
  bool index = false;
};

// Gives the document and the parser room for a text of `len` bytes when
// they are short of it, as the parse would, but advises the fresh tape,
// string buffer and structural index onto huge pages before simdjson writes
// them: a 4 KiB fault per page of them otherwise weighs on a large parse.
// The sizes advised are the least simdjson allocates for `len`.
simdjson::error_code MakeRoom(simdjson::dom::document& doc, size_t len, FreshRoom& fresh) {
  len = std::max(len, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY);
  if (len > tParser.max_capacity()) return simdjson::SUCCESS;  // the parse reports it
  if (doc.capacity() < len) {
    if (doc.allocate(len) != simdjson::SUCCESS) return simdjson::MEMALLOC;
    fresh.tape = QORAdviseHugePages(doc.tape.get(), (len + 3) * sizeof(uint64_t));
    QORAdviseHugePages(doc.string_buf.get(), 5 * len / 3);
  }
  if (tParser.capacity() < len) {
    const simdjson::error_code error = tParser.allocate(len, tParser.max_depth());
    if (error != simdjson::SUCCESS) return error;
    fresh.index = QORAdviseHugePages(tParser.implementation->structural_indexes.get(), len * sizeof(uint32_t));
  }
  return simdjson::SUCCESS;
}

// After a parse into fresh advised buffers: the tape and the structural
// index give back what their last huge page holds past the parse's use
// (where the strings end is not kept). A buffer used again keeps its pages.
void ReleaseUnusedRoom(const simdjson::dom::document& doc, const FreshRoom& fresh) {
  if (fresh.tape) {
    const size_t words = (doc.tape[0] & simdjson::internal::JSON_VALUE_MASK) + 1;
    QORReleaseHugePageTail(doc.tape.get(), (doc.capacity() + 3) * sizeof(uint64_t), words * sizeof(uint64_t));
  }
  if (fresh.index) {
    // Stage 1 writes a few entries past the last structural; more are kept.
    constexpr size_t kSlack = 64;
    const size_t entries = tParser.implementation->n_structural_indexes + kSlack;
    QORReleaseHugePageTail(tParser.implementation->structural_indexes.get(), tParser.capacity() * sizeof(uint32_t),
                           entries * sizeof(uint32_t));
  }
}

// Element counts from this value on are saturated in the tape.
constexpr uint32_t kSaturatedCount = 0xFFFFFF;
// Stream readers parse texts larger than this with a fresh parser's memory.
constexpr size_t kReaderParserLimit = size_t(16) << 20;
// Arrays up to this many elements are walked rather than indexed.
constexpr size_t kDirectWalkLimit = 8;

using Tape = simdjson::internal::tape_type;

class TapeReader {
 public:
  explicit TapeReader(const QOROmxTape* doc) : _tape(doc->words), _strings(doc->strings) {}

  Tape Type(uint64_t at) const { return static_cast<Tape>(_tape[at] >> 56); }
  // The place after the array or object at `at` ends.
  uint64_t AfterScope(uint64_t at) const { return static_cast<uint32_t>(_tape[at]); }
  uint32_t Count(uint64_t at) const {
    return static_cast<uint32_t>((_tape[at] >> 32) & simdjson::internal::JSON_COUNT_MASK);
  }
  uint64_t After(uint64_t at) const {
    switch (Type(at)) {
      case Tape::START_ARRAY:
      case Tape::START_OBJECT:
        return AfterScope(at);
      case Tape::INT64:
      case Tape::UINT64:
      case Tape::DOUBLE:
        return at + 2;
      default:
        return at + 1;
    }
  }
  std::string_view String(uint64_t at) const {
    const uint8_t* p = _strings + (_tape[at] & simdjson::internal::JSON_VALUE_MASK);
    uint32_t size;
    std::memcpy(&size, p, sizeof size);
    return std::string_view(reinterpret_cast<const char*>(p + sizeof size), size);
  }
  template <typename T>
  T Number(uint64_t at) const {
    T x;
    std::memcpy(&x, &_tape[at + 1], sizeof x);
    return x;
  }

  // The place of member `key` of the object at `at`; false when it lacks it.
  bool Member(uint64_t at, std::string_view key, uint64_t& member) const {
    const uint64_t end = AfterScope(at) - 1;
    for (uint64_t field = at + 1; field < end; field = After(field + 1)) {
      if (String(field) == key) {
        member = field + 1;
        return true;
      }
    }
    return false;
  }

 private:
  const uint64_t* _tape;
  const uint8_t* _strings;
};

int ClampedSize(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// The text of a value, by TryGetString's rules.
HRESULT ValueText(const TapeReader& tape, uint64_t at, QORUnicodeString& out) {
  try {
    char buf[40];
    std::to_chars_result r{buf, std::errc()};
    switch (tape.Type(at)) {
      case Tape::STRING:
        out.Assign(tape.String(at));  // reuses the output's room
        return S_OK;
      case Tape::INT64:
        r = std::to_chars(buf, buf + sizeof buf, tape.Number<int64_t>(at));
        break;
      case Tape::UINT64:
        r = std::to_chars(buf, buf + sizeof buf, tape.Number<uint64_t>(at));
        break;
      case Tape::DOUBLE:
        r = std::to_chars(buf, buf + sizeof buf, tape.Number<double>(at));
        break;
      case Tape::TRUE_VALUE:
        out = "true";
        return S_OK;
      case Tape::FALSE_VALUE:
        out = "false";
        return S_OK;
      default:
        return QOR_E_JSON_TYPE;
    }
    if (r.ec != std::errc()) return E_UNEXPECTED;
    out.Assign(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// The place of the element at `pos` (from 1) of the array at `at` through
// the document's index of it, built on first use; 0 when there is none.
uint64_t IndexedElement(QOROmxDocument* doc, const TapeReader& tape, uint64_t at, uint64_t pos) {
  std::lock_guard<std::mutex> lock(doc->indexMutex);
  auto found = doc->indexes.find(at);
  if (found == doc->indexes.end()) {
    std::vector<uint64_t> places;
    if (tape.Count(at) < kSaturatedCount) places.reserve(tape.Count(at));
    const uint64_t end = tape.AfterScope(at) - 1;
    for (uint64_t e = at + 1; e < end; e = tape.After(e)) places.push_back(e);
    found = doc->indexes.emplace(at, std::move(places)).first;
  }
  return pos <= found->second.size() ? found->second[pos - 1] : 0;
}

}  // namespace

// Access to a value's parts for this file.
struct QOROmxAnyAccess {
  static QOROmxAny Borrowed(const QOROmxTape* doc, uint64_t at) { return QOROmxAny(doc, at); }
  static void Hold(QOROmxAny& out, QOROmxDocument* doc) noexcept {
    if (out._holder) QOROmxAny::Release(out._doc);
    out._doc = doc;
    out._tape = 1;  // the root follows the tape's first word
    out._cursorPos = 0;
    out._holder = true;
  }
  // The document of a holding value, handed over: the value becomes empty.
  static QOROmxDocument* Take(QOROmxAny& v) noexcept {
    QOROmxDocument* doc = v._holder ? DocumentOf(v._doc) : nullptr;
    v._holder = false;
    v._doc = nullptr;
    return doc;
  }
};

namespace {
// The place of the element at `pos` of the array at `array` when it is not
// the one after the cursor: the first, the cursor's own, walked in a short
// array, else through the index. 0 past the end.
uint64_t ElementOf(const QOROmxTape* doc, const TapeReader& tape, uint64_t array, uint64_t cursorTape,
                   uint32_t cursorPos, uint64_t pos) {
  const uint64_t end = tape.AfterScope(array) - 1;
  uint64_t at = 0;
  if (pos == 1) {
    at = array + 1;
  } else if (cursorPos != 0 && pos == cursorPos) {
    at = cursorTape;
  } else if (tape.Count(array) <= kDirectWalkLimit) {
    at = array + 1;
    for (uint64_t i = 1; i < pos && at < end; ++i) at = tape.After(at);
  } else {
    at = IndexedElement(DocumentOf(doc), tape, array, pos);
    if (at == 0) return 0;
  }
  return at < end ? at : 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// QOROmxAny

QOROmxAny::QOROmxAny(const QOROmxAny& o)
    : _doc(o._doc), _tape(o._tape), _cursorTape(o._cursorTape), _cursorPos(o._cursorPos), _holder(o._holder) {
  if (_holder) Retain(DocumentOf(_doc));
}

QOROmxAny& QOROmxAny::operator=(const QOROmxAny& o) {
  if (this == &o) return *this;
  if (o._holder) Retain(DocumentOf(o._doc));
  if (_holder) Release(_doc);
  _doc = o._doc;
  _tape = o._tape;
  _cursorTape = o._cursorTape;
  _cursorPos = o._cursorPos;
  _holder = o._holder;
  return *this;
}

QOROmxAny::QOROmxAny(QOROmxAny&& o) noexcept
    : _doc(o._doc), _tape(o._tape), _cursorTape(o._cursorTape), _cursorPos(o._cursorPos), _holder(o._holder) {
  o._doc = nullptr;
  o._holder = false;
  o._cursorPos = 0;
}

QOROmxAny& QOROmxAny::operator=(QOROmxAny&& o) noexcept {
  if (this == &o) return *this;
  if (_holder) Release(_doc);
  _doc = o._doc;
  _tape = o._tape;
  _cursorTape = o._cursorTape;
  _cursorPos = o._cursorPos;
  _holder = o._holder;
  o._doc = nullptr;
  o._holder = false;
  o._cursorPos = 0;
  return *this;
}

void QOROmxAny::Release(const QOROmxTape* doc) noexcept { ::Release(DocumentOf(doc)); }

int QOROmxAny::CountElements(const QOROmxTape* doc, uint64_t at) {
  const TapeReader tape(doc);
  uint64_t n = 0;  // the tape only says "at least": count them
  const uint64_t end = tape.AfterScope(at) - 1;
  for (uint64_t e = at + 1; e < end; e = tape.After(e)) ++n;
  return ClampedSize(n);
}

uint64_t QOROmxAny::ElementPlace(const QOROmxTape* doc, uint64_t at, uint64_t cursorTape, uint32_t cursorPos,
                                 uint32_t pos) {
  const TapeReader tape(doc);
  if (tape.Type(at) != Tape::START_ARRAY) return 0;
  const uint32_t count = tape.Count(at);
  if (count < kSaturatedCount && pos > count) return 0;
  return ElementOf(doc, tape, at, cursorTape, cursorPos, pos);
}

HRESULT QOROmxAny::ValueText(const QOROmxTape* doc, uint64_t at, QORUnicodeString& out) {
  if (!doc) return QOR_E_JSON_TYPE;
  return ::ValueText(TapeReader(doc), at, out);
}

// ---------------------------------------------------------------------------
// QOROmxJson

HRESULT QOROmxJson::parse(const QOROmxUTF8String& text, QOROmxAny& out) {
  QOROmxDocument* doc = nullptr;
  try {
    const std::string_view s = text.Text();
    // The parser reads up to SIMDJSON_PADDING bytes past the end: the
    // string's spare room serves when there is enough, sparing a copy.
    const bool copy = text.Spare() < simdjson::SIMDJSON_PADDING;
    doc = AcquireDocument();
    simdjson::dom::element root;
    FreshRoom fresh;
    simdjson::error_code error = MakeRoom(doc->doc, s.size(), fresh);
    if (error == simdjson::SUCCESS) error = tParser.parse_into_document(doc->doc, s.data(), s.size(), copy).get(root);
    if (error == simdjson::SUCCESS) ReleaseUnusedRoom(doc->doc, fresh);
    // The document holds what the tree needs; the parser's own buffers (the
    // structural index, four bytes per input byte) are only for parsing, and
    // are not kept beside a large document.
    if (!gKeepParserMemory.load(std::memory_order_relaxed) || tParser.capacity() > kMaxPooledCapacity)
      tParser = simdjson::dom::parser();
    if (error != simdjson::SUCCESS) {
      Release(doc);
      return ParseResult(error);
    }
    doc->words = doc->doc.tape.get();
    doc->strings = doc->doc.string_buf.get();
    QOROmxAnyAccess::Hold(out, doc);
    return S_OK;
  } catch (const std::bad_alloc&) {
    if (doc) Release(doc);
    return E_OUTOFMEMORY;
  }
}

void QOROmxJson::KeepParserMemory(bool keep) {
  gKeepParserMemory.store(keep, std::memory_order_relaxed);
  if (keep) return;
  tParser = simdjson::dom::parser();
  if (!tPoolGone) {
    tPool.doc = simdjson::dom::document();
    tPool.full = false;
  }
}

// ---------------------------------------------------------------------------
// JSON::JIStream

namespace JSON {

// What the readers of one Parse or one ReadObjects share: the document, held
// once for all of them, and their count. A ReadObjects block places its
// readers right after its holder, in 16-byte slots.
struct ReaderHolder {
  std::atomic<size_t> live;
  QOROmxDocument* doc;
};
static_assert(sizeof(ReaderHolder) == 16, "readers follow their holder in 16-byte slots");
static_assert(sizeof(JIStream) == 16, "a reader is two words");

namespace {
ReaderHolder* NewHolder(size_t readers, QOROmxDocument* doc) {
  void* raw = ::operator new(sizeof(ReaderHolder) + readers * sizeof(JIStream));
  auto* holder = new (raw) ReaderHolder;
  holder->live.store(readers == 0 ? 1 : readers, std::memory_order_relaxed);
  holder->doc = doc;
  Retain(doc);
  return holder;
}

// Drops one reader; the last one releases the document and the block, which
// may hold the reader itself.
void Drop(ReaderHolder* holder) noexcept {
  if (holder->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Release(holder->doc);
  holder->~ReaderHolder();
  ::operator delete(static_cast<void*>(holder));
}

// A reader made by new sits 8 bytes past a 16-byte boundary; one in a block
// on it, and its memory goes with the block.
constexpr uintptr_t kSlot = 16;
constexpr uintptr_t kOwnMemory = 8;
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ % kSlot == 0, "blocks start on a slot boundary");
}  // namespace

void* JIStream::operator new(std::size_t size) {
  return static_cast<char*>(::operator new(size + kOwnMemory)) + kOwnMemory;
}

void JIStream::operator delete(void* p) noexcept {
  if (p && reinterpret_cast<uintptr_t>(p) % kSlot == kOwnMemory) ::operator delete(static_cast<char*>(p) - kOwnMemory);
}

JIStream::JIStream() = default;
JIStream::~JIStream() {
  if (_holder) Drop(_holder);
}

bool JIStream::Parse(const QORUnicodeString& text, bool /*strict: the only mode*/) {
  if (_holder) Drop(_holder);
  _holder = nullptr;
  QOROmxAny value;
  const HRESULT hr = QOROmxJson().parse(QOROmxUTF8String(text), value);
  // Readers take memory per object: the parser's structural index of a large
  // answer is not kept beside them.
  if (text.Size() > kReaderParserLimit) tParser = simdjson::dom::parser();
  if (hr != S_OK || !value.IsObject()) return false;
  QOROmxDocument* doc = QOROmxAnyAccess::Take(value);
  try {
    _holder = NewHolder(0, doc);
  } catch (const std::bad_alloc&) {
    Release(doc);
    return false;
  }
  Release(doc);  // the holder has its own hold
  _tape = 1;
  return true;
}

std::vector<std::unique_ptr<JIStream>> JIStream::ReadObjects(const char* name) const {
  std::vector<std::unique_ptr<JIStream>> readers;
  if (!_holder) return readers;
  const TapeReader tape(_holder->doc);
  uint64_t array = 0;
  if (!tape.Member(_tape, QOROmxKeyString(name).Text(), array) || tape.Type(array) != Tape::START_ARRAY) return readers;
  const uint64_t end = tape.AfterScope(array) - 1;
  size_t count = 0;
  for (uint64_t e = array + 1; e < end; e = tape.After(e)) count += tape.Type(e) == Tape::START_OBJECT ? 1 : 0;
  if (count == 0) return readers;
  readers.reserve(count);
  ReaderHolder* holder = NewHolder(count, _holder->doc);
  auto* slot = reinterpret_cast<JIStream*>(holder + 1);
  for (uint64_t e = array + 1; e < end; e = tape.After(e)) {
    if (tape.Type(e) != Tape::START_OBJECT) continue;
    auto* reader = new (static_cast<void*>(slot++)) JIStream;
    reader->_holder = holder;
    reader->_tape = e;
    readers.emplace_back(reader);  // room reserved: cannot throw
  }
  return readers;
}

QORUnicodeString JIStream::ReadString(const char* name) const {
  QORUnicodeString text;
  if (!_holder) return text;
  const TapeReader tape(_holder->doc);
  uint64_t member = 0;
  if (!tape.Member(_tape, QOROmxKeyString(name).Text(), member)) return text;
  if (ValueText(tape, member, text) != S_OK) return QORUnicodeString();
  return text;
}

}  // namespace JSON
