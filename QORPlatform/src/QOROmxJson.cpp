// JSON facility: the writer escapes through RapidJSON's Writer; the value tree
// and the stream reader sit on simdjson's DOM.
#include "QOROmxJson.h"

#include <rapidjson/writer.h>
#include <simdjson.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

// A parsed document. It never moves once made, so the elements that point
// into it stay valid for as long as a value tree holds it. When the last value of its tree goes, its memory is kept
// for the next parse on the same thread (one document per thread, up to
// kMaxPooledCapacity), sparing the allocation and the page faults of a large
// answer; until then it belongs to its tree alone.
struct QOROmxDocument {
  simdjson::dom::document doc;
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

std::shared_ptr<QOROmxDocument> AcquireDocument() {
  auto doc = std::make_shared<QOROmxDocument>();
  if (!tPoolGone && tPool.full) {
    doc->doc = std::move(tPool.doc);
    tPool.full = false;
  }
  return doc;
}
}  // namespace

QOROmxDocument::~QOROmxDocument() {
  if (tPoolGone || tPool.full || doc.capacity() == 0 || doc.capacity() > kMaxPooledCapacity ||
      !gKeepParserMemory.load(std::memory_order_relaxed))
    return;
  tPool.doc = std::move(doc);
  tPool.full = true;
}

// The elements of one array, for constant-time positional access.
struct QOROmxArrayIndex {
  std::vector<simdjson::dom::element> elements;
};

namespace {

using Element = simdjson::dom::element;

static_assert(std::is_trivially_copyable<Element>::value, "elements are stored as raw bytes");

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

// Appends `text`, valid UTF-8, as a JSON string literal.
void AppendString(std::string& out, std::string_view text) {
  if (text.size() > std::numeric_limits<rapidjson::SizeType>::max()) throw std::bad_alloc();
  out.reserve(out.size() + text.size() + 2);
  AppendStream stream(out);
  rapidjson::Writer<AppendStream> writer(stream);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Runs `append` on `out`; on a failed allocation, restores `out` as it was.
template <typename F>
HRESULT Appending(std::string& out, F&& append) {
  const size_t size = out.size();
  try {
    append();
    return S_OK;
  } catch (const std::bad_alloc&) {
    out.resize(size);
    return E_OUTOFMEMORY;
  }
}

// ---------------------------------------------------------------------------
// Reading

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

// Element counts from this value on are saturated in the tape.
constexpr size_t kSaturatedCount = 0xFFFFFF;

int ClampedSize(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

// Access to a value's parts for this file.
// Arrays up to this many elements are not indexed.
constexpr size_t kDirectWalkLimit = 8;

using ArrayIterator = simdjson::dom::array::iterator;
static_assert(std::is_trivially_copyable<ArrayIterator>::value, "array positions are stored as raw bytes");

struct QOROmxAnyAccess {
  static_assert(sizeof(Element) == sizeof(QOROmxAny::_element), "element storage size");
  static_assert(alignof(Element) <= 8, "element storage alignment");
  static_assert(sizeof(ArrayIterator) <= sizeof(QOROmxAny::_cursor), "array position storage size");
  static_assert(alignof(ArrayIterator) <= 8, "array position storage alignment");

  static Element Get(const QOROmxAny& v) {
    Element e;
    std::memcpy(static_cast<void*>(&e), v._element, sizeof(Element));
    return e;
  }
  static void Set(QOROmxAny& v, const Element& e) { std::memcpy(v._element, static_cast<const void*>(&e), sizeof e); }

  static QOROmxAny Make(const std::shared_ptr<QOROmxDocument>& doc, const Element& e) {
    QOROmxAny v;
    v._doc = doc;
    Set(v, e);
    return v;
  }
  static QOROmxAny Make(std::shared_ptr<QOROmxDocument>&& doc, const Element& e) {
    QOROmxAny v;
    v._doc = std::move(doc);
    Set(v, e);
    return v;
  }

  static const std::shared_ptr<QOROmxDocument>& Doc(const QOROmxAny& v) { return v._doc; }

  // The index of an array value, built on first use and kept by the value
  // (copies made afterwards share it). Building it mutates the value, so one
  // value object is not read from several threads at once; copies are
  // independent.
  static const QOROmxArrayIndex* Index(const QOROmxAny& v, const simdjson::dom::array& array) {
    if (v._index) return v._index.get();
    auto built = std::make_shared<QOROmxArrayIndex>();
    const size_t count = array.size();
    if (count < kSaturatedCount) built->elements.reserve(count);
    for (Element e : array) built->elements.push_back(e);
    v._index = std::move(built);
    return v._index.get();
  }
  static const QOROmxArrayIndex* ExistingIndex(const QOROmxAny& v) { return v._index.get(); }

  // The element at `pos` when it is the first, the last one given or the
  // one after it: no index needed. False otherwise (or past the end).
  static bool FromCursor(const QOROmxAny& v, const simdjson::dom::array& array, int pos, Element& out) {
    ArrayIterator it;
    if (pos == 1) {
      it = array.begin();
    } else if (v._cursorPos > 0 && (pos == v._cursorPos || pos == v._cursorPos + 1)) {
      std::memcpy(static_cast<void*>(&it), v._cursor, sizeof it);
      if (pos != v._cursorPos) ++it;
    } else {
      return false;
    }
    if (it == array.end()) return false;
    std::memcpy(v._cursor, static_cast<const void*>(&it), sizeof it);
    v._cursorPos = pos;
    out = *it;
    return true;
  }
  static void ResetCursor(QOROmxAny& v) { v._cursorPos = 0; }
};

// ---------------------------------------------------------------------------
// QOROmxJsonArray / QOROmxJsonObject

HRESULT QOROmxJsonArray::PutString(const QORUnicodeString& value) {
  // A text that is not UTF-8 is refused rather than sent altered; the array
  // remembers it, so whatever is built from it fails too.
  if (!QORUtf8::IsValid(value.View())) return _status = E_INVALIDARG;
  HRESULT hr = Appending(_items, [&] {
    if (_count > 0) _items.push_back(',');
    AppendString(_items, value.View());
  });
  if (hr == S_OK) ++_count;
  return hr;
}

HRESULT QOROmxJsonArray::PutObject(const QOROmxJsonObject& value) {
  if (value._status < 0) return _status = value._status;
  HRESULT hr = Appending(_items, [&] {
    _items.reserve(_items.size() + value._members.size() + 3);
    if (_count > 0) _items.push_back(',');
    _items.push_back('{');
    _items += value._members;
    _items.push_back('}');
  });
  if (hr == S_OK) ++_count;
  return hr;
}

QORUnicodeString QOROmxJsonArray::ToString() const {
  std::string text;
  text.reserve(_items.size() + 2);
  text.push_back('[');
  text += _items;
  text.push_back(']');
  return QORUnicodeString(std::move(text));
}

void QOROmxJsonObject::Key(const QOROmxKeyString& key) {
  if (!_members.empty()) _members.push_back(',');
  AppendString(_members, key.Text());
  _members.push_back(':');
}

HRESULT QOROmxJsonObject::Refused(const QOROmxKeyString& key, std::string_view value) {
  if (QORUtf8::IsValid(key.Text()) && QORUtf8::IsValid(value)) return S_OK;
  return _status = E_INVALIDARG;
}

HRESULT QOROmxJsonObject::PutString(const QOROmxKeyString& key, const QORUnicodeString& value) {
  if (Refused(key, value.View()) < 0) return _status;
  return Appending(_members, [&] {
    Key(key);
    AppendString(_members, value.View());
  });
}

HRESULT QOROmxJsonObject::PutBoolean(const QOROmxKeyString& key, bool value) {
  if (Refused(key, {}) < 0) return _status;
  return Appending(_members, [&] {
    Key(key);
    _members += value ? "true" : "false";
  });
}

HRESULT QOROmxJsonObject::PutJsonArray(const QOROmxKeyString& key, const QOROmxJsonArray& value) {
  if (value._status < 0) return _status = value._status;
  if (Refused(key, {}) < 0) return _status;
  return Appending(_members, [&] {
    Key(key);
    _members.reserve(_members.size() + value._items.size() + 2);
    _members.push_back('[');
    _members += value._items;
    _members.push_back(']');
  });
}

QORUnicodeString QOROmxJsonObject::ToString() const {
  std::string text;
  text.reserve(_members.size() + 2);
  text.push_back('{');
  text += _members;
  text.push_back('}');
  return QORUnicodeString(std::move(text));
}

// ---------------------------------------------------------------------------
// QOROmxAny

QOROmxAny::QOROmxAny() {
  QOROmxAnyAccess::Set(*this, Element());
  std::memset(_cursor, 0, sizeof _cursor);
}

QOROmxAny::QOROmxAny(const QOROmxAny& o) : _doc(o._doc), _index(o._index), _cursorPos(o._cursorPos) {
  std::memcpy(_element, o._element, sizeof _element);
  std::memcpy(_cursor, o._cursor, sizeof _cursor);
}

QOROmxAny& QOROmxAny::operator=(const QOROmxAny& o) {
  if (this != &o) {
    _doc = o._doc;
    std::memcpy(_element, o._element, sizeof _element);
    _index = o._index;
    _cursorPos = o._cursorPos;
    std::memcpy(_cursor, o._cursor, sizeof _cursor);
  }
  return *this;
}

QOROmxAny::QOROmxAny(QOROmxAny&& o) noexcept
    : _doc(std::move(o._doc)), _index(std::move(o._index)), _cursorPos(o._cursorPos) {
  std::memcpy(_element, o._element, sizeof _element);
  std::memcpy(_cursor, o._cursor, sizeof _cursor);
  QOROmxAnyAccess::Set(o, Element());
  o._cursorPos = 0;
}

QOROmxAny& QOROmxAny::operator=(QOROmxAny&& o) noexcept {
  if (this != &o) {
    _doc = std::move(o._doc);
    std::memcpy(_element, o._element, sizeof _element);
    _index = std::move(o._index);
    _cursorPos = o._cursorPos;
    std::memcpy(_cursor, o._cursor, sizeof _cursor);
    QOROmxAnyAccess::Set(o, Element());
    o._cursorPos = 0;
  }
  return *this;
}

QOROmxAny::~QOROmxAny() = default;

bool QOROmxAny::IsEmpty() const { return !_doc; }
bool QOROmxAny::IsArray() const { return _doc && QOROmxAnyAccess::Get(*this).is_array(); }
bool QOROmxAny::IsObject() const { return _doc && QOROmxAnyAccess::Get(*this).is_object(); }
bool QOROmxAny::IsString() const { return _doc && QOROmxAnyAccess::Get(*this).is_string(); }

HRESULT QOROmxAny::MapGetValue(const QOROmxKeyString& key, QOROmxAny& out) const {
  if (!_doc) return QOR_E_JSON_TYPE;
  simdjson::dom::object object;
  if (QOROmxAnyAccess::Get(*this).get(object) != simdjson::SUCCESS) return QOR_E_JSON_TYPE;
  Element member;
  if (object.at_key(key.Text()).get(member) != simdjson::SUCCESS) return QOR_E_JSON_NOT_FOUND;
  // The child holds its own reference to the document, so `out` may be this.
  // An output that already refers to this document keeps its reference.
  if (out._doc != _doc) out._doc = _doc;
  QOROmxAnyAccess::Set(out, member);
  out._index.reset();
  QOROmxAnyAccess::ResetCursor(out);
  return S_OK;
}

int QOROmxAny::Size() const {
  if (!_doc) return -1;
  simdjson::dom::array array;
  if (QOROmxAnyAccess::Get(*this).get(array) != simdjson::SUCCESS) return -1;
  if (auto index = QOROmxAnyAccess::ExistingIndex(*this)) return ClampedSize(index->elements.size());
  const size_t count = array.size();
  if (count < kSaturatedCount) return static_cast<int>(count);
  size_t n = 0;  // the tape only says "at least": count them
  for (auto it = array.begin(); it != array.end(); ++it) ++n;
  return ClampedSize(n);
}

QOROmxAny QOROmxAny::operator[](int pos) const {
  if (!_doc || pos < 1) return QOROmxAny();
  simdjson::dom::array array;
  if (QOROmxAnyAccess::Get(*this).get(array) != simdjson::SUCCESS) return QOROmxAny();
  const size_t count = array.size();
  if (count<kSaturatedCount&& static_cast<size_t>(pos)> count) return QOROmxAny();
  // Short arrays are walked directly: cheaper than building their index.
  if (count <= kDirectWalkLimit && !QOROmxAnyAccess::ExistingIndex(*this)) {
    size_t i = 1;
    for (Element e : array) {
      if (i++ == static_cast<size_t>(pos)) return QOROmxAnyAccess::Make(_doc, e);
    }
    return QOROmxAny();
  }
  // Read in order, a long array needs no index either.
  Element e;
  if (!QOROmxAnyAccess::ExistingIndex(*this) && QOROmxAnyAccess::FromCursor(*this, array, pos, e))
    return QOROmxAnyAccess::Make(_doc, e);
  const auto index = QOROmxAnyAccess::Index(*this, array);
  if (static_cast<size_t>(pos) > index->elements.size()) return QOROmxAny();
  return QOROmxAnyAccess::Make(_doc, index->elements[static_cast<size_t>(pos) - 1]);
}

namespace {
// The text of a value, by TryGetString's rules.
HRESULT ElementText(const Element& e, QORUnicodeString& out) {
  try {
    char buf[40];
    std::to_chars_result r{buf, std::errc()};
    switch (e.type()) {
      case simdjson::dom::element_type::STRING:
        out.Assign(e.get_string().value_unsafe());  // reuses the output's room
        return S_OK;
      case simdjson::dom::element_type::INT64:
        r = std::to_chars(buf, buf + sizeof buf, e.get_int64().value_unsafe());
        break;
      case simdjson::dom::element_type::UINT64:
        r = std::to_chars(buf, buf + sizeof buf, e.get_uint64().value_unsafe());
        break;
      case simdjson::dom::element_type::DOUBLE:
        r = std::to_chars(buf, buf + sizeof buf, e.get_double().value_unsafe());
        break;
      case simdjson::dom::element_type::BOOL:
        out = e.get_bool().value_unsafe() ? "true" : "false";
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

}  // namespace

HRESULT QOROmxAny::TryGetString(QORUnicodeString& out) const {
  if (!_doc) return QOR_E_JSON_TYPE;
  return ElementText(QOROmxAnyAccess::Get(*this), out);
}

// ---------------------------------------------------------------------------
// QOROmxJson

HRESULT QOROmxJson::parse(const QOROmxUTF8String& text, QOROmxAny& out) {
  try {
    const std::string_view s = text.Text();
    // The parser reads up to SIMDJSON_PADDING bytes past the end: the
    // string's spare room serves when there is enough, sparing a copy.
    const bool copy = text.Spare() < simdjson::SIMDJSON_PADDING;
    auto doc = AcquireDocument();
    Element root;
    const simdjson::error_code error = tParser.parse_into_document(doc->doc, s.data(), s.size(), copy).get(root);
    // The document holds what the tree needs; the parser's own buffers (the
    // structural index) are only for parsing.
    if (!gKeepParserMemory.load(std::memory_order_relaxed)) tParser = simdjson::dom::parser();
    if (error != simdjson::SUCCESS) return ParseResult(error);
    out = QOROmxAnyAccess::Make(std::move(doc), root);
    return S_OK;
  } catch (const std::bad_alloc&) {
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

JIStream::JIStream() = default;
JIStream::~JIStream() = default;

bool JIStream::Parse(const QORUnicodeString& text, bool /*strict: the only mode*/) {
  QOROmxAny value;
  const HRESULT hr = QOROmxJson().parse(QOROmxUTF8String(text), value);
  if (hr != S_OK || !value.IsObject()) {
    _value = QOROmxAny();
    return false;
  }
  _value = std::move(value);
  return true;
}

namespace {
// A block of readers: its count of live readers, then one slot per reader,
// each the block's address followed by the reader.
struct ReaderBlock {
  std::atomic<size_t> live;
};
constexpr size_t kReaderAlign = alignof(std::max_align_t);
constexpr size_t RoundUp(size_t n) { return (n + kReaderAlign - 1) / kReaderAlign * kReaderAlign; }
constexpr size_t kBlockHeader = RoundUp(sizeof(ReaderBlock));
constexpr size_t kSlotHeader = RoundUp(sizeof(ReaderBlock*));

// A block with room for `count` readers of `size` bytes; the address of the
// first reader's room.
char* NewReaderBlock(size_t count, size_t size) {
  char* raw = static_cast<char*>(::operator new(kBlockHeader + count * (kSlotHeader + RoundUp(size))));
  ReaderBlock* block = new (raw) ReaderBlock;
  block->live.store(count, std::memory_order_relaxed);
  char* slot = raw + kBlockHeader;
  for (size_t i = 0; i < count; ++i, slot += kSlotHeader + RoundUp(size))
    *reinterpret_cast<ReaderBlock**>(slot + kSlotHeader - sizeof(ReaderBlock*)) = block;
  return raw + kBlockHeader + kSlotHeader;
}

void ReleaseReaders(ReaderBlock* block, size_t count) noexcept {
  if (block->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    block->~ReaderBlock();
    ::operator delete(static_cast<void*>(block));
  }
}

ReaderBlock* BlockOf(void* reader) {
  return *reinterpret_cast<ReaderBlock**>(static_cast<char*>(reader) - sizeof(ReaderBlock*));
}
}  // namespace

void* JIStream::operator new(std::size_t size) { return NewReaderBlock(1, size); }

void JIStream::operator delete(void* p) noexcept {
  if (p) ReleaseReaders(BlockOf(p), 1);
}

std::vector<std::unique_ptr<JIStream>> JIStream::ReadObjects(const char* name) const {
  std::vector<std::unique_ptr<JIStream>> readers;
  QOROmxAny member;
  if (_value.MapGetValue(QOROmxKeyString(name), member) != S_OK) return readers;
  simdjson::dom::array array;
  if (QOROmxAnyAccess::Get(member).get(array) != simdjson::SUCCESS) return readers;
  const auto& doc = QOROmxAnyAccess::Doc(member);
  size_t count = 0;
  for (Element e : array) count += e.is_object() ? 1 : 0;
  if (count == 0) return readers;
  readers.reserve(count);
  char* room = NewReaderBlock(count, sizeof(JIStream));
  size_t made = 0;
  try {
    for (Element e : array) {
      if (!e.is_object()) continue;
      readers.emplace_back(new (room + made * (kSlotHeader + RoundUp(sizeof(JIStream)))) JIStream);
      ++made;
      readers.back()->_value = QOROmxAnyAccess::Make(doc, e);
    }
  } catch (...) {
    // The readers made go with the vector; the rest of the block here.
    ReleaseReaders(BlockOf(room), count - made);
    throw;
  }
  return readers;
}

QORUnicodeString JIStream::ReadString(const char* name) const {
  // As MapGetValue then TryGetString, read in place: no value handle made.
  QORUnicodeString text;
  if (!QOROmxAnyAccess::Doc(_value)) return text;
  simdjson::dom::object object;
  if (QOROmxAnyAccess::Get(_value).get(object) != simdjson::SUCCESS) return text;
  Element member;
  if (object.at_key(QOROmxKeyString(name).Text()).get(member) != simdjson::SUCCESS) return text;
  if (ElementText(member, text) != S_OK) return QORUnicodeString();
  return text;
}

}  // namespace JSON
