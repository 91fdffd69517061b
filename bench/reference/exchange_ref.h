// The exchange benchmark's work written directly: the request body, the parse
// and every text of the answer copied into a QORUnicodeString.
#pragma once

#include "ref_common.h"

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
    // Each item's members in their order, each value read where it stands.
    for (simdjson::dom::object item : QORRefArray(_json.Parse(_answer), "items")) {
      for (simdjson::dom::key_value_pair field : item) {
        if (field.key == "list") {
          const simdjson::dom::array list = field.value.get_array().value_unsafe();
          for (simdjson::dom::element e : list) {
            text.Assign(e.get_string().value_unsafe());
            bytes += text.Size();
          }
          continue;
        }
        text.Assign(field.value.get_string().value_unsafe());
        bytes += text.Size();
        if (field.key == "pid" && firstItem) {
          first = text;
          firstItem = false;
        }
      }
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
