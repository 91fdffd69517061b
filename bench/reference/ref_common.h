// Pieces the lean references share: a DOM parser kept between calls, a
// request body written with RapidJSON's writer into one reused buffer, and a
// table from texts to the positions that hold them.
#pragma once

// RapidJSON's writer copies runs of text that need no escape sixteen bytes
// at a time (SSE2 is part of every x86-64 processor).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QORUnicodeString.h"

// A parser and a request writer that a reference keeps between its calls,
// as the platform keeps its own.
struct QORRefJson {
  simdjson::dom::parser parser;
  rapidjson::StringBuffer body;
  rapidjson::Writer<rapidjson::StringBuffer> writer;

  QORRefJson() : writer(body) {}
  // Starts a new request body: the object is open and "version" is put.
  void Start(const char* version) {
    body.Clear();
    writer.Reset(body);
    writer.StartObject();
    Put("version", version);
  }
  void Key(std::string_view key) { writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size())); }
  void String(std::string_view text) { writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); }
  void Put(std::string_view key, std::string_view text) {
    Key(key);
    String(text);
  }
  std::string_view Finish() {
    writer.EndObject();
    return std::string_view(body.GetString(), body.GetSize());
  }
  // The root of the answer, handed over with the padding simdjson reads
  // past its end, as the platform's transport hands it over.
  simdjson::dom::element Parse(const simdjson::padded_string& answer) {
    simdjson::dom::element root;
    if (parser.parse(answer).get(root)) std::abort();
    return root;
  }
};

inline std::string_view QORRefText(simdjson::dom::element e, const char* key) {
  std::string_view text;
  if (e[key].get_string().get(text)) std::abort();
  return text;
}

inline simdjson::dom::array QORRefArray(simdjson::dom::element e, const char* key) {
  simdjson::dom::array array;
  if (e[key].get_array().get(array)) std::abort();
  return array;
}

// A hash of a text for the references' tables: 16 bytes a step, each step
// one 128-bit multiply.
inline uint64_t QORRefHash(std::string_view t) {
  auto mum = [](uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  uint64_t h = 0x2D358DCCAA6C78A5ull ^ t.size();
  const char* p = t.data();
  size_t left = t.size();
  for (; left >= 16; p += 16, left -= 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = mum(a ^ h ^ 0xA0761D6478BD642Full, b ^ 0xE7037ED1A0B428DBull);
  }
  if (left) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, p, left < 8 ? left : 8);
    if (left > 8) std::memcpy(&b, p + 8, left - 8);
    h = mum(a ^ h ^ 0xA0761D6478BD642Full, b ^ 0xE7037ED1A0B428DBull);
  }
  return mum(h, 0x8EBC6AF09C88C6E3ull);
}

// Texts to the first position that holds each (a further position of the
// same text is the caller's to chain). One cache line a cell, the text's
// bytes inline up to 44 (a longer text is referred to, and must outlive the
// look-ups), so that a look-up whose cell was prefetched reads nothing else.
// Cells carry the generation that wrote them: starting again clears nothing.
class QORRefPidTable {
 public:
  static constexpr int32_t kNone = -1;

  // Room for `n` texts, every cell empty.
  void Start(size_t n) {
    size_t room = 16;
    while (room * 2 < n * 3) room *= 2;
    if (room > _cells.size()) {
      _cells.assign(room, Cell{});
      _generation = 0;
    }
    _mask = _cells.size() - 1;
    if (++_generation == 0) {
      std::fill(_cells.begin(), _cells.end(), Cell{});
      _generation = 1;
    }
  }
  void Prefetch(uint64_t h) const { __builtin_prefetch(&_cells[h & _mask]); }
  // The first position of `t` (of hash `h`); kNone when absent, after
  // adding `position` as its first when `add`.
  template <bool kAdd>
  int32_t Find(std::string_view t, uint64_t h, int32_t position = kNone) {
    for (size_t s = h & _mask;; s = (s + 1) & _mask) {
      Cell& cell = _cells[s];
      if (cell.generation != _generation) {
        if (kAdd) {
          cell.generation = _generation;
          cell.hash = h;
          cell.first = position;
          cell.size = static_cast<uint32_t>(t.size());
          if (t.size() <= sizeof cell.bytes) {
            std::memcpy(cell.bytes, t.data(), t.size());
          } else {
            const char* far = t.data();
            std::memcpy(cell.bytes, &far, sizeof far);
          }
        }
        return kNone;
      }
      if (cell.hash == h && cell.size == t.size() && Same(cell, t)) return cell.first;
    }
  }

 private:
  struct alignas(64) Cell {
    uint64_t hash = 0;
    int32_t first = kNone;
    uint32_t generation = 0;
    uint32_t size = 0;
    char bytes[44] = {};
  };
  static bool Same(const Cell& cell, std::string_view t) {
    if (t.size() <= sizeof cell.bytes) return std::memcmp(cell.bytes, t.data(), t.size()) == 0;
    const char* far;
    std::memcpy(&far, cell.bytes, sizeof far);
    return std::memcmp(far, t.data(), t.size()) == 0;
  }
  std::vector<Cell> _cells;
  size_t _mask = 0;
  uint32_t _generation = 0;
};

// Positions 0..n-1 of texts, grouped by equal text: open addressing, each
// slot the text's hash and its group, the texts copied into one buffer so
// that a look-up touches the slot and, on a hit, one short span of it.
class QORRefTextIndex {
 public:
  static constexpr int32_t kNone = -1;

  template <class Text>
  void Build(size_t n, Text text) {
    size_t room = 16;
    while (room < 2 * n) room *= 2;
    _mask = room - 1;
    _slots.assign(room, Slot{0, kNone});
    _first.clear();
    _spans.clear();
    _bytes.clear();
    _next.assign(n, kNone);
    _group.resize(n);
    std::vector<int32_t> last;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view t = text(i);
      const uint64_t h = Hash(t);
      int32_t g = FindHashed(t, h);
      if (g == kNone) {
        g = static_cast<int32_t>(_first.size());
        size_t s = h & _mask;
        while (_slots[s].group != kNone) s = (s + 1) & _mask;
        _slots[s] = Slot{static_cast<uint32_t>(h >> 32), g};
        _first.push_back(static_cast<int32_t>(i));
        _spans.push_back({static_cast<uint32_t>(_bytes.size()), static_cast<uint32_t>(t.size())});
        _bytes.append(t);
        last.push_back(static_cast<int32_t>(i));
      } else {
        int32_t& tail = last[static_cast<size_t>(g)];
        _next[static_cast<size_t>(tail)] = static_cast<int32_t>(i);
        tail = static_cast<int32_t>(i);
      }
      _group[i] = g;
    }
  }
  size_t Groups() const { return _first.size(); }
  int32_t GroupOf(size_t i) const { return _group[i]; }
  int32_t Find(std::string_view t) const { return FindHashed(t, Hash(t)); }
  // Starts loading the slot where the look-up of `t` begins.
  void Prefetch(std::string_view t) const { __builtin_prefetch(&_slots[Hash(t) & _mask]); }
  // Calls f(group) for each text of `texts` (a simdjson array of strings),
  // the slots fetched a few texts ahead.
  template <class F>
  void ForEachFound(simdjson::dom::array texts, F f) const {
    constexpr size_t kAhead = 8;
    std::string_view ring[kAhead];
    uint64_t hashes[kAhead];
    size_t n = 0;
    for (simdjson::dom::element e : texts) {
      const size_t at = n++ % kAhead;
      if (n > kAhead) f(FindHashed(ring[at], hashes[at]));
      ring[at] = e.get_string().value_unsafe();
      hashes[at] = Hash(ring[at]);
      __builtin_prefetch(&_slots[hashes[at] & _mask]);
    }
    for (size_t m = n > kAhead ? n - kAhead : 0; m < n; ++m) f(FindHashed(ring[m % kAhead], hashes[m % kAhead]));
  }
  template <class F>
  void ForEach(int32_t group, F f) const {
    for (int32_t i = _first[static_cast<size_t>(group)]; i != kNone; i = _next[static_cast<size_t>(i)])
      f(static_cast<size_t>(i));
  }

 private:
  struct Slot {
    uint32_t hash;
    int32_t group;
  };
  struct Span {
    uint32_t at, size;
  };
  int32_t FindHashed(std::string_view t, uint64_t h) const {
    const uint32_t high = static_cast<uint32_t>(h >> 32);
    for (size_t s = h & _mask;; s = (s + 1) & _mask) {
      const Slot slot = _slots[s];
      if (slot.group == kNone) return kNone;
      if (slot.hash != high) continue;
      const Span span = _spans[static_cast<size_t>(slot.group)];
      if (std::string_view(_bytes.data() + span.at, span.size) == t) return slot.group;
    }
  }
  static uint64_t Hash(std::string_view t) {
    uint64_t h = t.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 29;
    }
    for (; i < t.size(); ++i) h = (h ^ static_cast<unsigned char>(t[i])) * 0x100000001B3ull;
    return h * 0x94D049BB133111EBull;
  }
  size_t _mask = 0;
  std::vector<Slot> _slots;
  std::vector<Span> _spans;
  std::string _bytes;
  std::vector<int32_t> _first, _next, _group;
};
