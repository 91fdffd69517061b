/// \file
/// Strings of the stand-in platform. A QORUnicodeString holds UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "QORSystem.h"

// GCC cannot follow which member of the string's union is in use and warns
// of the one that is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/// A text of UTF-8 bytes, the platform's string.
class QOR_PLATFORM_API QORUnicodeString {
 public:
  /// A text of up to kInline bytes lives in the string itself (physical ids
  /// are 32), so most texts need no allocation; a longer one lives in a
  /// std::string, which keeps its room when the text shrinks.
  static constexpr size_t kInline = 39;

  QORUnicodeString() noexcept { SetInline(0); }
  /// A copy of the characters given (a null \a text: the empty text).
  ///@{
  QORUnicodeString(const char* text) {
    Init(text ? std::string_view(text) : std::string_view());
  }  // NOLINT: implicit like the platform's
  QORUnicodeString(const char* text, size_t len) { Init(std::string_view(text, len)); }
  QORUnicodeString(std::string text) {  // NOLINT
    if (text.size() <= kInline) {
      Init(text);
    } else {
      new (&_heap) std::string(std::move(text));
      _size = kHeap;
    }
  }
  explicit QORUnicodeString(std::string_view text) { Init(text); }
  ///@}
  /// Copies or moves the text; a moved-from string keeps a valid text.
  ///@{
  QORUnicodeString(const QORUnicodeString& o) {
    if (o._size != kHeap) {
      std::memcpy(_buf, o._buf, sizeof _buf);
      _size = o._size;
    } else {
      Init(o._heap);
    }
  }
  QORUnicodeString(QORUnicodeString&& o) noexcept {
    if (o._size != kHeap) {
      std::memcpy(_buf, o._buf, sizeof _buf);
      _size = o._size;
    } else {
      new (&_heap) std::string(std::move(o._heap));
      _size = kHeap;
    }
  }
  QORUnicodeString& operator=(const QORUnicodeString& o) {
    if (this != &o) Assign(o.View());
    return *this;
  }
  QORUnicodeString& operator=(QORUnicodeString&& o) noexcept {
    if (this == &o) return *this;
    if (o._size == kHeap) {
      if (_size == kHeap) {
        _heap = std::move(o._heap);
      } else {
        new (&_heap) std::string(std::move(o._heap));
        _size = kHeap;
      }
    } else if (_size == kHeap) {
      _heap.assign(o._buf, o._size);  // keeps the room, as std::string does
    } else {
      std::memcpy(_buf, o._buf, sizeof _buf);
      _size = o._size;
    }
    return *this;
  }
  ///@}
  ~QORUnicodeString() {
    if (_size == kHeap) _heap.~basic_string();
  }

  /// 2 when both texts are identical, 0 otherwise.
  int Compare(const QORUnicodeString& other) const { return View() == other.View() ? 2 : 0; }
  /// Position (from 0) of an occurrence of `text` at or after `from`, -1 when
  /// there is none. Mode 1 searches forward, case-sensitively; it is the only
  /// mode the stand-in offers.
  int SearchSubString(const QORUnicodeString& text, int from = 0, int mode = 1) const;
  /// Every occurrence of `what` replaced by `with`, in place; returns the count.
  int ReplaceAll(const QORUnicodeString& what, const QORUnicodeString& with);
  /// ASCII letters lower-cased in place; other characters are kept.
  void ToLower();
  /// Number of characters (code points); 0 for the empty text.
  int GetLengthInChar() const;
  bool IsEmpty() const { return Size() == 0; }  ///< Whether the text holds no byte.

  /// Appends \a other (a null text appends nothing); returns this string.
  ///@{
  QORUnicodeString& Append(const QORUnicodeString& other) { return Append(other.View()); }
  QORUnicodeString& operator+=(const QORUnicodeString& other) { return Append(other.View()); }
  QORUnicodeString& operator+=(const char* other) {
    return Append(other ? std::string_view(other) : std::string_view());
  }
  ///@}
  friend QORUnicodeString operator+(QORUnicodeString a, const QORUnicodeString& b) { return a += b; }
  friend QORUnicodeString operator+(QORUnicodeString a, const char* b) { return a += b; }

  /// Byte-wise comparisons (a null text compares as the empty text).
  ///@{
  bool operator==(const QORUnicodeString& o) const { return View() == o.View(); }
  bool operator==(const char* o) const { return View() == (o ? std::string_view(o) : std::string_view()); }
  bool operator!=(const QORUnicodeString& o) const { return !(*this == o); }
  bool operator!=(const char* o) const { return !(*this == o); }
  bool operator<(const QORUnicodeString& o) const { return View() < o.View(); }
  ///@}

  /// A character text for traces; valid until the string changes.
  const char* ConvertToChar() const { return _size == kHeap ? _heap.c_str() : _buf; }

  /// Direct access for the stand-in's own components.
  std::string_view View() const { return _size == kHeap ? std::string_view(_heap) : std::string_view(_buf, _size); }
  size_t Size() const { return _size == kHeap ? _heap.size() : _size; }  ///< The number of bytes.
  /// Bytes the text may grow to without an allocation.
  size_t Capacity() const { return _size == kHeap ? _heap.capacity() : kInline; }
  /// The text as a std::string that may be changed in place, for a component
  /// that fills a large text (an answer) or hands its buffer on; the string
  /// keeps that form, and its room, from then on.
  std::string& Std() {
    if (_size != kHeap) {
      std::string text(_buf, _size);
      new (&_heap) std::string(std::move(text));
      _size = kHeap;
    }
    return _heap;
  }
  /// Replaces the text; a std::string already held keeps its room.
  QORUnicodeString& Assign(std::string_view text) {
    if (_size == kHeap) {
      _heap.assign(text.data(), text.size());
    } else if (text.size() <= kInline) {
      CopyShort(_buf, text.data(), text.size());
      SetInline(text.size());
    } else {
      new (&_heap) std::string(text);
      _size = kHeap;
    }
    return *this;
  }
  /// Appends the bytes of \a text; returns this string.
  QORUnicodeString& Append(std::string_view text) {
    if (_size == kHeap) {
      _heap.append(text.data(), text.size());
    } else if (_size + text.size() <= kInline) {
      std::memmove(_buf + _size, text.data(), text.size());
      SetInline(_size + text.size());
    } else {
      std::string joined;
      joined.reserve(_size + text.size());
      joined.append(_buf, _size).append(text.data(), text.size());
      new (&_heap) std::string(std::move(joined));
      _size = kHeap;
    }
    return *this;
  }
  void Clear() { Assign(std::string_view()); }  ///< Empties the text, keeping its room.
  /// Makes room for \a n bytes.
  void Reserve(size_t n) {
    if (n > kInline || _size == kHeap) Std().reserve(n);
  }

 private:
  static constexpr unsigned char kHeap = 0xFF;
  /// Copies n <= kInline bytes in a few wide moves instead of a library call.
  /// Every byte is read before any is written, so the ranges may overlap.
  /// The first and the last sizeof(Word) of n bytes, sizeof(Word) <= n <=
  /// 2 * sizeof(Word): together they cover all n.
  template <class Word>
  static void CopyEnds(char* to, const char* from, size_t n) {
    Word a, b;
    std::memcpy(&a, from, sizeof a);
    std::memcpy(&b, from + n - sizeof b, sizeof b);
    std::memcpy(to, &a, sizeof a);
    std::memcpy(to + n - sizeof b, &b, sizeof b);
  }
  static void CopyShort(char* to, const char* from, size_t n) {
    if (n >= 16) {
      char a[16], b[16], c[16];
      std::memcpy(a, from, 16);
      std::memcpy(c, from + n - 16, 16);
      if (n > 32) std::memcpy(b, from + 16, 16);
      std::memcpy(to, a, 16);
      if (n > 32) std::memcpy(to + 16, b, 16);
      std::memcpy(to + n - 16, c, 16);
    } else if (n >= 8) {
      CopyEnds<uint64_t>(to, from, n);
    } else if (n >= 4) {
      CopyEnds<uint32_t>(to, from, n);
    } else if (n > 0) {
      const char a = from[0], b = from[n / 2], c = from[n - 1];
      to[0] = a;
      to[n / 2] = b;
      to[n - 1] = c;
    }
  }
  void SetInline(size_t n) {
    _size = static_cast<unsigned char>(n);
    _buf[n] = '\0';
  }
  void Init(std::string_view text) {
    if (text.size() <= kInline) {
      CopyShort(_buf, text.data(), text.size());
      SetInline(text.size());
    } else {
      new (&_heap) std::string(text);
      _size = kHeap;
    }
  }

  union {
    std::string _heap;       ///< when _size is kHeap
    char _buf[kInline + 1];  ///< otherwise: _size bytes and a NUL
  };
  unsigned char _size;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/// The platform's one UTF-8 check, shared by the JSON writer, the trace
/// facility's users and the tools.
namespace QORUtf8 {
/// True when the bytes are valid UTF-8.
QOR_PLATFORM_API bool IsValid(const char* data, size_t len);
inline bool IsValid(std::string_view text) { return IsValid(text.data(), text.size()); }  ///< The same for \a text.
/// The text with each byte that starts no valid sequence replaced by U+FFFD;
/// valid text comes back unchanged.
QOR_PLATFORM_API std::string Repaired(std::string_view text);
}  // namespace QORUtf8

namespace std {
/// The hash of a text: that of its bytes.
template <>
struct hash<QORUnicodeString> {
  /// The hash of \a s.
  size_t operator()(const QORUnicodeString& s) const noexcept { return std::hash<std::string_view>()(s.View()); }
};
}  // namespace std
