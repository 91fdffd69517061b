// Command results of cfgnav: a small ordered value tree, written as one
// compact JSON object or as readable tables (--human).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cfgnav {

class Out {
 public:
  enum class Kind { Null, Bool, Int, Text, Array, Object };

  Out() = default;
  static Out Bool(bool b);
  static Out Int(int64_t i);
  static Out Text(std::string s);
  static Out Array();
  static Out Object();
  // An identifier's physical id, or null for the null identifier.
  static Out IdOrNull(bool isNull, const std::string& pid);

  // Arrays: appends an element. Objects: appends a member (keys keep their order).
  Out& Push(Out item);
  Out& Set(const std::string& key, Out value);

  Kind kind() const { return _kind; }
  bool boolean() const { return _bool; }
  int64_t integer() const { return _int; }
  const std::string& text() const { return _text; }
  const std::vector<Out>& items() const { return _items; }
  const std::vector<std::pair<std::string, Out>>& members() const { return _members; }
  // The member's value, or null when absent.
  const Out* Find(const std::string& key) const;

 private:
  Kind _kind = Kind::Null;
  bool _bool = false;
  int64_t _int = 0;
  std::string _text;
  std::vector<Out> _items;
  std::vector<std::pair<std::string, Out>> _members;
};

// The name of a result code, or its hexadecimal text ("0x80190194") when
// the platform's table has no name for it.
std::string ResultName(int32_t code);
// The object {"rc": name, "code": code} that every result starts with.
Out ResultObject(int32_t code);

// One line of compact JSON, without the line end. Invalid UTF-8 in texts is
// replaced by U+FFFD, so the output always parses.
std::string ToJson(const Out& value);
// Readable form: scalars as "key  value" lines, arrays of objects as tables.
// Control characters in texts are shown as '?', so answers cannot drive the
// terminal.
std::string ToHuman(const Out& value);

// Valid UTF-8 with every bad sequence replaced by U+FFFD.
std::string Utf8Clean(const std::string& text);
// A text safe to show on a terminal: valid UTF-8, control characters shown
// as '?', at most `max` bytes (then "...").
std::string Printable(const std::string& text, size_t max = 200);

}  // namespace cfgnav
