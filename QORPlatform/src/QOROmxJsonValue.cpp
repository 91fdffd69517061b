// JSON facility, reading: the value tree over simdjson's DOM tape, and the
// parse that makes it.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "QOROmxJsonInternal.h"

using qoromx::DocumentOf;
using qoromx::Release;
using qoromx::Retain;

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

}  // namespace

QOROmxDocument::~QOROmxDocument() {
  if (tPoolGone || tPool.full || doc.capacity() == 0 || doc.capacity() > kMaxPooledCapacity ||
      !gKeepParserMemory.load(std::memory_order_relaxed))
    return;
  tPool.doc = std::move(doc);
  tPool.full = true;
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
    const size_t words = (doc.tape[0] & QOROmxTape::kPayload) + 1;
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

// Arrays up to this many elements are walked rather than indexed.
constexpr size_t kDirectWalkLimit = 8;

int ClampedSize(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

namespace qoromx {
HRESULT ValueText(const QOROmxTape& tape, uint64_t at, QORUnicodeString& out) {
  try {
    char buf[40];
    std::to_chars_result r{buf, std::errc()};
    switch (tape.Kind(at)) {
      case QOROmxTape::kString:
        out.Assign(tape.Text(at));  // reuses the output's room
        return S_OK;
      case QOROmxTape::kInt64:
        r = std::to_chars(buf, buf + sizeof buf, tape.Number<int64_t>(at));
        break;
      case QOROmxTape::kUint64:
        r = std::to_chars(buf, buf + sizeof buf, tape.Number<uint64_t>(at));
        break;
      case QOROmxTape::kDouble:
        r = std::to_chars(buf, buf + sizeof buf, tape.Number<double>(at));
        break;
      case QOROmxTape::kTrue:
        out = "true";
        return S_OK;
      case QOROmxTape::kFalse:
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

void DropThreadParser() { tParser = simdjson::dom::parser(); }
}  // namespace qoromx

namespace {
// The place of the element at `pos` (from 1) of the array at `at` through
// the document's index of it, built on first use; 0 when there is none.
uint64_t IndexedElement(QOROmxDocument* doc, const QOROmxTape& tape, uint64_t at, uint64_t pos) {
  std::lock_guard<std::mutex> lock(doc->indexMutex);
  auto found = doc->indexes.find(at);
  if (found == doc->indexes.end()) {
    std::vector<uint64_t> places;
    if (tape.Count(at) < QOROmxTape::kSaturated) places.reserve(tape.Count(at));
    const uint64_t end = tape.AfterScope(at) - 1;
    for (uint64_t e = at + 1; e < end; e = tape.After(e)) places.push_back(e);
    found = doc->indexes.emplace(at, std::move(places)).first;
  }
  return pos <= found->second.size() ? found->second[pos - 1] : 0;
}

// The place of the element at `pos` of the array at `array` when it is not
// the one after the cursor: the first, the cursor's own, walked in a short
// array, else through the index. 0 past the end.
uint64_t ElementOf(const QOROmxTape* doc, const QOROmxTape& tape, uint64_t array, uint64_t cursorTape,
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

// The constructors are the assignments to an empty value.
QOROmxAny::QOROmxAny(const QOROmxAny& o) { *this = o; }
QOROmxAny::QOROmxAny(QOROmxAny&& o) noexcept { *this = std::move(o); }

QOROmxAny& QOROmxAny::operator=(const QOROmxAny& o) {
  if (this != &o) QOROmxAnyAccess::Assign(*this, o, true);
  return *this;
}

QOROmxAny& QOROmxAny::operator=(QOROmxAny&& o) noexcept {
  if (this != &o) {
    QOROmxAnyAccess::Assign(*this, o, false);
    QOROmxAnyAccess::Forget(o);
  }
  return *this;
}

void QOROmxAny::Release(const QOROmxTape* doc) noexcept { qoromx::Release(DocumentOf(doc)); }

int QOROmxAny::CountElements(const QOROmxTape* doc, uint64_t at) {
  const QOROmxTape tape = *doc;
  uint64_t n = 0;  // the tape only says "at least": count them
  const uint64_t end = tape.AfterScope(at) - 1;
  for (uint64_t e = at + 1; e < end; e = tape.After(e)) ++n;
  return ClampedSize(n);
}

uint64_t QOROmxAny::ElementPlace(const QOROmxTape* doc, uint64_t at, uint64_t cursorTape, uint32_t cursorPos,
                                 uint32_t pos) {
  const QOROmxTape tape = *doc;
  if (tape.Kind(at) != QOROmxTape::kArray) return 0;
  const uint32_t count = tape.Count(at);
  if (count < QOROmxTape::kSaturated && pos > count) return 0;
  return ElementOf(doc, tape, at, cursorTape, cursorPos, pos);
}

HRESULT QOROmxAny::ValueText(const QOROmxTape* doc, uint64_t at, QORUnicodeString& out) {
  if (!doc) return QOR_E_JSON_TYPE;
  return qoromx::ValueText(*doc, at, out);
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
