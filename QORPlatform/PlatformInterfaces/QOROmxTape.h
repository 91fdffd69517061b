// The layout of a parsed JSON document as the JSON facility reads it: the
// one place that decodes the parser's tape, for the inline reads of
// QOROmxAny and for the library's own value tree and stream reader. Part of
// the facility's implementation, not an interface of its own; the library
// checks every constant here against the parser's at build time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

/// \cond QOR_INTERNAL
// A tape of 64-bit words, one per value (two for a number), its kind in the
// top byte; an array or object word holds the place after its end and its
// element count, a string word the place of its text in the string buffer,
// after the text's 32-bit length. The root value follows the first word.
struct QOROmxTape {
  // Kinds, the top byte of a value's word.
  static constexpr unsigned kRoot = 'r', kArray = '[', kArrayEnd = ']', kObject = '{', kObjectEnd = '}', kString = '"',
                            kInt64 = 'l', kUint64 = 'u', kDouble = 'd', kTrue = 't', kFalse = 'f', kNull = 'n';
  static constexpr unsigned kKindShift = 56;
  // The word's bits below its kind.
  static constexpr uint64_t kPayload = (uint64_t(1) << kKindShift) - 1;
  // An array's or object's element count, above the place after its end;
  // counts from kSaturated on are not exact.
  static constexpr unsigned kCountShift = 32;
  static constexpr uint32_t kSaturated = 0xFFFFFF;

  const uint64_t* words = nullptr;
  const uint8_t* strings = nullptr;

  unsigned Kind(uint64_t at) const { return static_cast<unsigned>(words[at] >> kKindShift); }
  // The place after the array or object at `at` ends.
  uint64_t AfterScope(uint64_t at) const { return static_cast<uint32_t>(words[at]); }
  // The element count of the array or object at `at`, saturated.
  uint32_t Count(uint64_t at) const { return static_cast<uint32_t>(words[at] >> kCountShift) & kSaturated; }
  // The place after the value at `at`.
  uint64_t After(uint64_t at) const {
    const unsigned kind = Kind(at);
    if (kind == kString) return at + 1;  // the common element, first
    switch (kind) {
      case kArray:
      case kObject:
        return AfterScope(at);
      case kInt64:  // numbers take a second word
      case kUint64:
      case kDouble:
        return at + 2;
      default:
        return at + 1;
    }
  }
  // The text of the string (or member name) at `at`.
  std::string_view Text(uint64_t at) const {
    const uint8_t* p = strings + (words[at] & kPayload);
    uint32_t size;
    std::memcpy(&size, p, sizeof size);
    return std::string_view(reinterpret_cast<const char*>(p + sizeof size), size);
  }
  // The number at `at` (kind kInt64, kUint64 or kDouble) as T.
  template <typename T>
  T Number(uint64_t at) const {
    T x;
    std::memcpy(&x, &words[at + 1], sizeof x);
    return x;
  }
  // The place of the value of member `key` of the object at `at`; 0 when
  // the object lacks it (no value is at 0).
  uint64_t Member(uint64_t at, std::string_view key) const {
    const uint64_t end = AfterScope(at) - 1;
    for (uint64_t field = at + 1; field < end; field = After(field + 1)) {
      if (Text(field) == key) return field + 1;
    }
    return 0;
  }
};
/// \endcond
