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

// Element counts from this value on are saturated in the tape.
constexpr uint32_t kSaturatedCount = 0xFFFFFF;
// Stream readers parse texts larger than this with a fresh parser's memory.
constexpr size_t kReaderParserLimit = size_t(16) << 20;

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

// The text of a value, by TryGetString's rules.
HRESULT ValueText(const TapeReader& tape, uint64_t at, QORUnicodeString& out);

// Lets this thread's parser go with its working memory.
void DropThreadParser();

}  // namespace qoromx

// Access to a value's parts for the facility's files.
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
    QOROmxDocument* doc = v._holder ? qoromx::DocumentOf(v._doc) : nullptr;
    v._holder = false;
    v._doc = nullptr;
    return doc;
  }
};
