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
  // The identifiers of a map's entries, each moved out as it is read.
  struct MovedIds {
    using iterator_category = std::forward_iterator_tag;
    using value_type = QORPLMID;
    using difference_type = std::ptrdiff_t;
    using pointer = QORPLMID*;
    using reference = QORPLMID&&;
    std::vector<QORPLMIDMap::Entry>::iterator at;
    QORPLMID&& operator*() const { return std::move(at->second); }
    MovedIds& operator++() {
      ++at;
      return *this;
    }
    MovedIds operator++(int) { return MovedIds{at++}; }
    bool operator==(const MovedIds& o) const { return at == o.at; }
    bool operator!=(const MovedIds& o) const { return at != o.at; }
  };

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
    out.Insert(MovedIds{map.begin()}, MovedIds{map.end()});
  }
  void Reset() { out = QOROmxOSet<QORPLMID>(); }

  std::string path;
  QOROmxOSet<QORPLMID> out;

 private:
  simdjson::padded_string _answer;
  QORUnicodeString _id;
  QORRefJson _json;
  QORUnicodeString _text;
};
