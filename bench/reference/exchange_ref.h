// The exchange benchmark's work written directly: the request body, the parse
// and every text of the answer copied into a QORUnicodeString.
#pragma once

#include "ref_common.h"

// Repeated runs need no clearing between them: Run restarts the totals and overwrites first, so
// Reset has nothing to do.
class QORRefExchange {
 public:
  explicit QORRefExchange(const std::string& answer) : _answer(answer) {}
  void Run() {
    _json.Start("1.0");
    _json.Key("pidList");
    _json.writer.StartArray();
    for (int i = 0; i < 100; ++i) _json.String("PID");
    _json.writer.EndArray();
    body = _json.Finish();
    texts = bytes = 0;
    QORUnicodeString text;
    bool firstItem = true;
    for (simdjson::dom::object item : QORRefArray(_json.Parse(_answer), "items")) {
      // The unchecked access requires every item to have its pid, flag and list in the expected
      // types; nothing here detects a deviation.
      text.Assign(item["pid"].get_string().value_unsafe());
      // Keeps the first item's pid as a sample of the content, next to the totals.
      if (firstItem) first = text;
      firstItem = false;
      bytes += text.Size();
      text.Assign(item["flag"].get_string().value_unsafe());
      bytes += text.Size();
      for (simdjson::dom::element e : item["list"].get_array()) {
        text.Assign(e.get_string().value_unsafe());
        bytes += text.Size();
      }
      // Four texts per item: the pid, the flag and a list taken to hold two entries.
      texts += 4;
    }
  }
  void Reset() {}

  std::string_view body;
  size_t texts = 0, bytes = 0;
  QORUnicodeString first;

 private:
  simdjson::padded_string _answer;
  QORRefJson _json;
};
