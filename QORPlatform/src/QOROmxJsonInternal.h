// What the value tree and the stream reader of the JSON facility share: the
// parsed document, its holds, and the reading of simdjson's DOM tape.
// Internal to the stand-in platform (not exported).
#pragma once

#include <simdjson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QOROmxJson.h"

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

namespace qoromx {

inline QOROmxDocument* DocumentOf(const QOROmxTape* tape) {
  return static_cast<QOROmxDocument*>(const_cast<QOROmxTape*>(tape));
}

inline void Retain(QOROmxDocument* doc) noexcept { doc->holders.fetch_add(1, std::memory_order_relaxed); }
inline void Release(QOROmxDocument* doc) noexcept {
  if (doc->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete doc;
}

// Stream readers parse texts larger than this with a fresh parser's memory.
constexpr size_t kReaderParserLimit = size_t(16) << 20;

// The tape as QOROmxTape reads it is the parser's: a parser whose layout
// moves fails the build here rather than reading wrong values.
using Tape = simdjson::internal::tape_type;
constexpr unsigned KindOf(Tape type) { return static_cast<unsigned>(type); }
static_assert(QOROmxTape::kRoot == KindOf(Tape::ROOT), "tape kind");
static_assert(QOROmxTape::kArray == KindOf(Tape::START_ARRAY), "tape kind");
static_assert(QOROmxTape::kArrayEnd == KindOf(Tape::END_ARRAY), "tape kind");
static_assert(QOROmxTape::kObject == KindOf(Tape::START_OBJECT), "tape kind");
static_assert(QOROmxTape::kObjectEnd == KindOf(Tape::END_OBJECT), "tape kind");
static_assert(QOROmxTape::kString == KindOf(Tape::STRING), "tape kind");
static_assert(QOROmxTape::kInt64 == KindOf(Tape::INT64), "tape kind");
static_assert(QOROmxTape::kUint64 == KindOf(Tape::UINT64), "tape kind");
static_assert(QOROmxTape::kDouble == KindOf(Tape::DOUBLE), "tape kind");
static_assert(QOROmxTape::kTrue == KindOf(Tape::TRUE_VALUE), "tape kind");
static_assert(QOROmxTape::kFalse == KindOf(Tape::FALSE_VALUE), "tape kind");
static_assert(QOROmxTape::kNull == KindOf(Tape::NULL_VALUE), "tape kind");
static_assert(QOROmxTape::kPayload == simdjson::internal::JSON_VALUE_MASK, "a word's payload below its kind");
static_assert(QOROmxTape::kSaturated == simdjson::internal::JSON_COUNT_MASK, "the element count's bits");

// The text of a value, by TryGetString's rules.
HRESULT ValueText(const QOROmxTape& tape, uint64_t at, QORUnicodeString& out);

// Lets this thread's parser go with its working memory.
void DropThreadParser();

}  // namespace qoromx

// Access to a value's parts for the facility's files.
struct QOROmxAnyAccess {
  static void Hold(QOROmxAny& out, QOROmxDocument* doc) noexcept {
    if (out._holder) QOROmxAny::Release(out._doc);
    out._doc = doc;
    out._tape = 1;  // the root follows the tape's first word
    out._cursorPos = 0;
    out._holder = true;
  }
  // Makes `to` the value `from` is, letting go of what `to` held. A copy
  // (`retain`) holds the document once more; otherwise `to` takes over
  // `from`'s hold, and the caller forgets `from`.
  static void Assign(QOROmxAny& to, const QOROmxAny& from, bool retain) noexcept {
    if (retain && from._holder) qoromx::Retain(qoromx::DocumentOf(from._doc));
    if (to._holder) QOROmxAny::Release(to._doc);
    to._doc = from._doc;
    to._tape = from._tape;
    to._cursorTape = from._cursorTape;
    to._cursorPos = from._cursorPos;
    to._holder = from._holder;
  }
  // Leaves `v` empty without letting its document go.
  static void Forget(QOROmxAny& v) noexcept {
    v._doc = nullptr;
    v._holder = false;
    v._cursorPos = 0;
  }
  // The document of a holding value, handed over: the value becomes empty.
  static QOROmxDocument* Take(QOROmxAny& v) noexcept {
    QOROmxDocument* doc = v._holder ? qoromx::DocumentOf(v._doc) : nullptr;
    Forget(v);
    return doc;
  }
};
