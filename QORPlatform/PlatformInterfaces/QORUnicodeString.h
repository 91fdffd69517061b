// Strings of the stand-in platform. A QORUnicodeString holds UTF-8 text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "QORSystem.h"

class QOR_PLATFORM_API QORUnicodeString {
 public:
  QORUnicodeString() = default;
  QORUnicodeString(const char* text) : _text(text ? text : "") {}  // NOLINT: implicit like the platform's
  QORUnicodeString(const char* text, size_t len) : _text(text, len) {}
  QORUnicodeString(std::string text) : _text(std::move(text)) {}  // NOLINT
  explicit QORUnicodeString(std::string_view text) : _text(text) {}

  // 2 when both texts are identical, 0 otherwise.
  int Compare(const QORUnicodeString& other) const { return _text == other._text ? 2 : 0; }
  // Position (from 0) of an occurrence of `text` at or after `from`, -1 when
  // there is none. Mode 1 searches forward, case-sensitively; it is the only
  // mode the stand-in offers.
  int SearchSubString(const QORUnicodeString& text, int from = 0, int mode = 1) const;
  // Every occurrence of `what` replaced by `with`, in place; returns the count.
  int ReplaceAll(const QORUnicodeString& what, const QORUnicodeString& with);
  // ASCII letters lower-cased in place; other characters are kept.
  void ToLower();
  // Number of characters (code points); 0 for the empty text.
  int GetLengthInChar() const;
  bool IsEmpty() const { return _text.empty(); }

  QORUnicodeString& Append(const QORUnicodeString& other) {
    _text += other._text;
    return *this;
  }
  QORUnicodeString& operator+=(const QORUnicodeString& other) { return Append(other); }
  QORUnicodeString& operator+=(const char* other) {
    _text += other ? other : "";
    return *this;
  }
  friend QORUnicodeString operator+(QORUnicodeString a, const QORUnicodeString& b) { return a += b; }
  friend QORUnicodeString operator+(QORUnicodeString a, const char* b) { return a += b; }

  bool operator==(const QORUnicodeString& o) const { return _text == o._text; }
  bool operator==(const char* o) const { return _text == (o ? o : ""); }
  bool operator!=(const QORUnicodeString& o) const { return _text != o._text; }
  bool operator!=(const char* o) const { return !(*this == o); }
  bool operator<(const QORUnicodeString& o) const { return _text < o._text; }

  // A character text for traces; valid until the string changes.
  const char* ConvertToChar() const { return _text.c_str(); }

  // Direct access for the stand-in's own components.
  const std::string& Std() const { return _text; }
  std::string& Std() { return _text; }
  std::string_view View() const { return _text; }
  void Reserve(size_t n) { _text.reserve(n); }

 private:
  std::string _text;
};

// The platform's one UTF-8 check, shared by the JSON writer, the trace
// facility's users and the tools.
namespace QORUtf8 {
// True when the bytes are valid UTF-8.
QOR_PLATFORM_API bool IsValid(const char* data, size_t len);
inline bool IsValid(std::string_view text) { return IsValid(text.data(), text.size()); }
// The text with each byte that starts no valid sequence replaced by U+FFFD;
// valid text comes back unchanged.
QOR_PLATFORM_API std::string Repaired(std::string_view text);
}  // namespace QORUtf8

namespace std {
template <>
struct hash<QORUnicodeString> {
  size_t operator()(const QORUnicodeString& s) const noexcept { return std::hash<std::string>()(s.Std()); }
};
}  // namespace std
