// The look-up structures of the operations' answer walks, each built once per
// call so that matching answer elements to inputs stays linear:
//   ListIndex  GetInfo: for each physical id named in the answer's lists, the
//              context lists and criterion lists (positions) that hold it;
//   PidIndex   the filterable operations: the input positions of each distinct
//              physical id of the call's instances;
//   At, CountOf, Add, ReserveIfEmpty  positional access to both kinds of
//              output container (std::vector and QORListVal).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "QORLists.h"
#include "QOROmxCollections.h"
#include "QORUnicodeString.h"

namespace QORCfgNav {

// Hash of a physical id text.
inline size_t HashOf(std::string_view text) { return std::hash<std::string_view>()(text); }

// How many look-ups ahead a walk over known keys starts loading memory.
constexpr size_t kAhead = 8;

// Calls body(i, hashAt(i)) for every i in [0, count), in order, and stops at
// the first body that returns false (then returns false). Each hash is taken
// kAhead positions early and given to prefetch(hash), so that what the
// look-up of position i reads is on its way when body(i) runs.
template <class HashAt, class Prefetch, class Body>
bool ForEachPrefetched(size_t count, HashAt hashAt, Prefetch prefetch, Body body) {
  uint64_t hashes[kAhead];
  auto ahead = [&](size_t i) {
    if (i >= count) return;
    hashes[i % kAhead] = hashAt(i);
    prefetch(hashes[i % kAhead]);
  };
  for (size_t i = 0; i < kAhead; ++i) ahead(i);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t hash = hashes[i % kAhead];
    ahead(i + kAhead);
    if (!body(i, hash)) return false;
  }
  return true;
}

// Which context lists ("contextOf") and criterion lists ("activatedFor") hold
// each entity physical id of the answer. Built once per answer, it replaces a
// search of every list for every entity, which would be quadratic in the
// answer size. A physical id listed twice in one list counts once.
//
// Each distinct id has one cell of one cache line, holding its hash, its
// bytes (up to kInline of them; a longer id is kept aside) and what the index
// notes for it, so a look-up whose cell was prefetched reads no other memory.
class ListIndex {
 public:
  enum Kind { kContexts = 0, kCriteria = 1 };
  struct Range {
    const int* first;
    const int* last;
    const int* begin() const { return first; }
    const int* end() const { return last; }
    int size() const { return static_cast<int>(last - first); }
  };

  // The hash of a physical id for this index, seeded once per process so
  // that no answer can be made to collide on purpose.
  static uint64_t Hash(std::string_view text) {
    static const uint64_t seed =
        Mix(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seed)) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const char* p = text.data();
    const size_t n = text.size();
    uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ull);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = Mix(h ^ w);
    }
    if (i < n) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, n - i);
      h = Mix(h ^ w);
    }
    return Mix(h);
  }

  // Room for about `ids` distinct ids without growing.
  void Reserve(size_t ids) {
    size_t capacity = 64;
    while (!Fits(ids, capacity)) capacity *= 2;
    if (capacity > _cells.size()) Rehash(capacity);
  }

  // Starts loading the cell where the look-up of `hash` begins.
  void Prefetch(uint64_t hash) const {
#if defined(__GNUC__)
    if (!_cells.empty()) __builtin_prefetch(&_cells[hash & _mask]);
#else
    (void)hash;
#endif
  }

  // Notes that list `pos` (from 1) of `kind` holds `pid`, of hash `hash`.
  // Positions of one kind come in ascending order.
  void Note(Kind kind, int pos, std::string_view pid, uint64_t hash) {
    Cell& cell = FindOrAdd(pid, hash);
    if (cell.span.from[kind] == pos) return;
    cell.span.from[kind] = pos;
    _notes[kind].push_back({cell.slot, pos});
  }

  // Groups the notes by physical id, each group in ascending order, and
  // writes each id's ranges into its cell.
  void Finish() {
    const size_t slots = static_cast<size_t>(_count);
    std::vector<int> start[2];
    for (int kind = 0; kind < 2; ++kind) {
      start[kind].assign(slots + 1, 0);
      for (const NoteEntry& note : _notes[kind]) ++start[kind][static_cast<size_t>(note.slot) + 1];
      for (size_t s = 0; s < slots; ++s) start[kind][s + 1] += start[kind][s];
      std::vector<int> fill(start[kind].begin(), start[kind].end() - 1);
      _positions[kind].resize(_notes[kind].size());
      for (const NoteEntry& note : _notes[kind])
        _positions[kind][static_cast<size_t>(fill[static_cast<size_t>(note.slot)]++)] = note.pos;
      std::vector<NoteEntry>().swap(_notes[kind]);
    }
    for (Cell& cell : _cells) {
      if (cell.slot < 0) continue;
      const size_t s = static_cast<size_t>(cell.slot);
      for (int kind = 0; kind < 2; ++kind) {
        cell.span.from[kind] = start[kind][s];
        cell.span.to[kind] = start[kind][s + 1];
      }
    }
  }

  // Where the lists holding one id are, after Finish: its entries in the
  // index's positions of each kind. Before Finish, `from` holds the last list
  // noted of each kind.
  struct Span {
    int32_t from[2];
    int32_t to[2];
  };

  // The span of `pid` (of hash `hash`); false, and an empty span, when no
  // list holds it.
  bool Find(std::string_view pid, uint64_t hash, Span& span) const {
    span = Span{{0, 0}, {0, 0}};
    if (_cells.empty()) return false;
    for (size_t i = hash & _mask;; i = (i + 1) & _mask) {
      const Cell& cell = _cells[i];
      if (cell.slot < 0) return false;
      if (!Holds(cell, pid, hash)) continue;
      span = cell.span;
      return true;
    }
  }

  // The lists of one kind in a span, positions ascending.
  Range RangeOf(Kind kind, const Span& span) const {
    const int* base = _positions[kind].data();
    return Range{base + span.from[kind], base + span.to[kind]};
  }

  // Frees the ids' table once every span has been found: RangeOf still
  // works, Find finds nothing.
  void DropTable() {
    std::vector<Cell>().swap(_cells);
    std::string().swap(_long);
    _mask = 0;
  }

 private:
  static constexpr size_t kInline = 32;
  struct alignas(64) Cell {
    uint64_t hash;
    int32_t slot;  // order of first note; -1 for an empty cell
    uint32_t length;
    Span span;
    char key[kInline];  // the id's bytes, or the offset of a longer id in _long
  };
  struct NoteEntry {
    int32_t slot;
    int32_t pos;
  };

  static uint64_t Mix(uint64_t x) {
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 31);
  }
  static bool Fits(size_t n, size_t capacity) { return 10 * n <= 7 * capacity; }

  const char* KeyOf(const Cell& cell) const {
    if (cell.length <= kInline) return cell.key;
    size_t at;
    std::memcpy(&at, cell.key, sizeof at);
    return _long.data() + at;
  }
  bool Holds(const Cell& cell, std::string_view pid, uint64_t hash) const {
    return cell.hash == hash && cell.length == pid.size() && std::memcmp(KeyOf(cell), pid.data(), pid.size()) == 0;
  }
  Cell& FindOrAdd(std::string_view pid, uint64_t hash) {
    if (!Fits(static_cast<size_t>(_count) + 1, _cells.size())) Rehash(_cells.empty() ? 64 : 2 * _cells.size());
    for (size_t i = hash & _mask;; i = (i + 1) & _mask) {
      Cell& cell = _cells[i];
      if (cell.slot < 0) {
        cell.hash = hash;
        cell.slot = _count++;
        cell.length = static_cast<uint32_t>(pid.size());
        if (pid.size() <= kInline) {
          std::memcpy(cell.key, pid.data(), pid.size());
        } else {
          const size_t at = _long.size();
          _long.append(pid);
          std::memcpy(cell.key, &at, sizeof at);
        }
        return cell;
      }
      if (Holds(cell, pid, hash)) return cell;
    }
  }
  void Rehash(size_t capacity) {
    std::vector<Cell> old(capacity, EmptyCell());
    old.swap(_cells);
    _mask = capacity - 1;
    for (const Cell& cell : old) {
      if (cell.slot < 0) continue;
      size_t i = cell.hash & _mask;
      while (_cells[i].slot >= 0) i = (i + 1) & _mask;
      _cells[i] = cell;
    }
  }
  static Cell EmptyCell() {
    Cell cell;
    std::memset(&cell, 0, sizeof cell);
    cell.slot = -1;
    return cell;
  }

  std::vector<Cell> _cells;
  size_t _mask = 0;
  int32_t _count = 0;
  std::string _long;                 // ids longer than kInline
  std::vector<NoteEntry> _notes[2];  // in walk order
  std::vector<int> _positions[2];
};

// Positional access, from 0, to both kinds of output container.
template <class T>
T& At(std::vector<T>& records, size_t i) {
  return records[i];
}
template <class T>
T& At(QORListVal<T>& records, size_t i) {
  return *(records.begin() + static_cast<std::ptrdiff_t>(i));
}
template <class T>
size_t CountOf(const std::vector<T>& records) {
  return records.size();
}
template <class T>
size_t CountOf(const QORListVal<T>& records) {
  return static_cast<size_t>(records.Size());
}
// The record is taken by rvalue: T is deduced from the container only.
template <class T>
struct Record {
  typedef T type;
};
template <class T>
void Add(std::vector<T>& records, typename Record<T>::type&& record) {
  records.push_back(std::move(record));
}
template <class T>
void Add(QORListVal<T>& records, typename Record<T>::type&& record) {
  records.Append(std::move(record));
}
template <class T>
void ReserveIfEmpty(std::vector<T>& records, int n) {
  if (records.empty() && n > 0) records.reserve(static_cast<size_t>(n));
}
template <class T>
void ReserveIfEmpty(QORListVal<T>& records, int n) {
  if (records.Size() == 0) records.Reserve(n);
}

// The physical ids of a call's instances (input order), indexed once: each
// distinct id is a group, and every position belongs to the group of its id.
// It holds views into the ids, which must outlive the index and stay
// unchanged while it is used.
class PidIndex {
 public:
  static constexpr int32_t kNone = -1;

  // The table cell of the id kAhead positions on is loaded meanwhile.
  template <class TextAt>
  PidIndex(size_t count, TextAt textAt) : _groupOf(count), _next(count, kNone) {
    _index.Reserve(count);
    std::vector<int32_t> tails;  // group -> its last position
    auto hashAt = [&](size_t i) { return Hash(textAt(i)); };
    auto prefetch = [this](uint64_t hash) { _index.Prefetch(hash); };
    ForEachPrefetched(count, hashAt, prefetch, [&](size_t i, uint64_t hash) {
      const std::string_view text = textAt(i);
      const int32_t position = static_cast<int32_t>(i);
      const auto found = _index.FindOrAdd(hash, _heads.size(), SameAs(text));
      if (found.second) {
        _heads.push_back(position);
        _texts.push_back(text);
        tails.push_back(position);
      } else {
        int32_t& tail = tails[found.first];
        _next[static_cast<size_t>(tail)] = position;
        tail = position;
      }
      _groupOf[i] = static_cast<int32_t>(found.first);
      return true;
    });
  }

  static uint64_t Hash(std::string_view text) { return ListIndex::Hash(text); }
  // Starts loading the table entry of a hash, ahead of its Find.
  void Prefetch(uint64_t hash) const { _index.Prefetch(hash); }

  size_t Groups() const { return _heads.size(); }
  int32_t GroupOf(size_t position) const { return _groupOf[position]; }
  // The group of an id, kNone when no instance has it.
  int32_t Find(std::string_view text, uint64_t hash) const {
    const size_t group = _index.Find(hash, SameAs(text));
    return group == QOROmxHashIndex::kNone ? kNone : static_cast<int32_t>(group);
  }
  // Calls f(position) for every position of a group, in input order.
  template <class F>
  void ForEachPosition(int32_t group, F f) const {
    for (int32_t i = _heads[static_cast<size_t>(group)]; i != kNone; i = _next[static_cast<size_t>(i)])
      f(static_cast<size_t>(i));
  }

 private:
  struct SameText {
    const std::vector<std::string_view>& texts;
    std::string_view text;
    bool operator()(size_t group) const { return texts[group] == text; }
  };
  SameText SameAs(std::string_view text) const { return SameText{_texts, text}; }

  QOROmxHashIndex _index;                // id -> group
  std::vector<std::string_view> _texts;  // group -> its id
  std::vector<int32_t> _groupOf;         // position -> group
  std::vector<int32_t> _heads;           // group -> its first position
  std::vector<int32_t> _next;            // position -> next position of its group
};
}  // namespace QORCfgNav
