// GetProdConfInfo written directly: the path, the parse, one physical id per
// member, one look-up for all of them and one insertion into the set.
#pragma once

#include <string>
#include <vector>

#include "QOROmxCollections.h"
#include "QORPLMID.h"
#include "ref_common.h"

// Both inputs are kept as members so that Run can be repeated. Each Run rewrites the path but adds
// to `out`, so a caller that wants a fresh set calls Reset between runs.
class QORRefProdConf {
 public:
  QORRefProdConf(const std::string& answer, const QORUnicodeString& id) : _answer(answer), _id(id) {}
  void Run() {
    static const char kHex[] = "0123456789ABCDEF";
    path.assign("/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/");
    // The unsigned type keeps bytes above 0x7F valid for isalnum and keeps the shift within kHex:
    // a byte 0xC3 gives %C3, a space %20.
    for (unsigned char c : _id.View()) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        path += static_cast<char>(c);
      } else {
        path += '%';
        path += kHex[c >> 4];
        path += kHex[c & 0xF];
      }
    }
    // The array points into the parser's own document, so it must be used before the next Parse.
    const simdjson::dom::array members = QORRefArray(_json.Parse(_answer), "member");
    QORPLMIDMap map(static_cast<int>(members.size()));
    QORUnicodeString text;
    QORPLMID_Any pid;
    for (simdjson::dom::element m : members) {
      text.Assign(QORRefText(m, "id"));
      pid.FromString(text);
      // The value is a placeholder that the look-up below fills in.
      map.Insert(pid, QORPLMID());
    }
    if (QORAdpQueryPLMIDByPhysicalId(3, map) != 0) std::abort();
    std::vector<QORPLMID> ids;
    ids.reserve(static_cast<size_t>(map.Size()));
    for (auto& entry : map) ids.push_back(std::move(entry.second));
    out.Insert(ids.begin(), ids.end());
  }
  void Reset() { out = QOROmxOSet<QORPLMID>(); }

  std::string path;
  QOROmxOSet<QORPLMID> out;

 private:
  simdjson::padded_string _answer;
  QORUnicodeString _id;
  QORRefJson _json;
};
