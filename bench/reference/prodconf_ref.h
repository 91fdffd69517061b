// GetProdConfInfo written directly: the path, the parse, one physical id per
// member made ahead of its insertion into the map, one look-up for all of
// them and one insertion into the set.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "QOROmxCollections.h"
#include "QORPLMID.h"
#include "ref_common.h"

class QORRefProdConf {
 public:
  QORRefProdConf(const std::string& answer, const QORUnicodeString& id) : _answer(answer), _id(id) {}
  void Run() {
    static const char kHex[] = "0123456789ABCDEF";
    path.assign("/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/");
    for (unsigned char c : _id.View()) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        path += static_cast<char>(c);
      } else {
        path += '%';
        path += kHex[c >> 4];
        path += kHex[c & 0xF];
      }
    }
    const simdjson::dom::array members = QORRefArray(_json.Parse(_answer), "member");
    QORPLMIDMap map(static_cast<int>(members.size()));
    // Each member's physical id is made eight members ahead of its insertion,
    // and the map's cell for it fetched meanwhile.
    constexpr size_t kAhead = 8;
    QORPLMID_Any ring[kAhead];
    size_t n = 0;
    auto insert = [&](size_t at) { map.FindOrInsert(std::move(ring[at]), [] { return QORPLMID(); }); };
    for (simdjson::dom::element m : members) {
      const size_t at = n++ % kAhead;
      if (n > kAhead) insert(at);
      _text.Assign(QORRefText(m, "id"));
      ring[at].FromString(_text);
      map.Prefetch(ring[at]);
    }
    for (size_t k = n > kAhead ? n - kAhead : 0; k < n; ++k) insert(k % kAhead);
    if (QORAdpQueryPLMIDByPhysicalId(3, map) != 0) std::abort();
    _ids.clear();
    _ids.reserve(static_cast<size_t>(map.Size()));
    for (auto& entry : map) _ids.push_back(std::move(entry.second));
    out.Insert(std::make_move_iterator(_ids.begin()), std::make_move_iterator(_ids.end()));
    _ids.clear();
  }
  void Reset() { out = QOROmxOSet<QORPLMID>(); }

  std::string path;
  QOROmxOSet<QORPLMID> out;

 private:
  simdjson::padded_string _answer;
  QORUnicodeString _id;
  QORRefJson _json;
  QORUnicodeString _text;
  std::vector<QORPLMID> _ids;
};
