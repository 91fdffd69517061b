// The look-up structures of the operations' answer walks, each built once per
// call so that matching answer elements to inputs stays linear:
//   ListIndex  GetInfo: for each physical id named in the answer's lists, the
//              context lists and criterion lists (positions) that hold it;
//   PidIndex   the filterable operations: the input positions of each distinct
//              physical id of the call's instances;
//   At, CountOf, Add, ReserveIfEmpty  positional access to both kinds of
//              output container (std::vector and QORListVal).
#pragma once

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

// Which context lists ("contextOf") and criterion lists ("activatedFor") hold
// each entity physical id of the answer. Built once per answer, it replaces a
// search of every list for every entity, which would be quadratic in the
// answer size. A physical id listed twice in one list counts once.
//
// Each physical id is kept once, in one text: a head, then its bytes. The
// hash table points into that text, so a look-up reads the table and the
// key, and the head beside the key holds what the entry needs.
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

  // Notes that list `pos` (from 1) of `kind` holds `pid`. Positions of one
  // kind come in ascending order.
  void Note(Kind kind, int pos, const QORUnicodeString& pid) {
    const std::string_view key = pid.View();
    const auto found = _table.FindOrAdd(HashOf(pid.View()), _keys.size(), Same{_keys, key});
    if (found.second) {
      const Head head{static_cast<uint32_t>(key.size()), _count++, {0, 0}, {0, 0}};
      _keys.append(reinterpret_cast<const char*>(&head), sizeof head);
      _keys.append(key);
    }
    Head head = HeadAt(found.first);
    if (head.from[kind] == pos) return;
    head.from[kind] = pos;
    Store(found.first, head);
    _notes[kind].push_back({head.slot, pos});
  }

  // Groups the notes by physical id, each group in ascending order, and
  // writes each id's ranges into its head.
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
    for (size_t at = 0; at < _keys.size();) {
      Head head = HeadAt(at);
      const size_t s = static_cast<size_t>(head.slot);
      for (int kind = 0; kind < 2; ++kind) {
        head.from[kind] = start[kind][s];
        head.to[kind] = start[kind][s + 1];
      }
      Store(at, head);
      at += sizeof head + head.length;
    }
  }

  // The lists of each kind that hold `pid`, positions ascending; false when
  // none does.
  bool Lists(const QORUnicodeString& pid, Range& contexts, Range& criteria) const {
    const size_t at = _table.Find(HashOf(pid.View()), Same{_keys, pid.View()});
    if (at == QOROmxHashIndex::kNone) return false;
    const Head head = HeadAt(at);
    contexts = RangeOf(kContexts, head);
    criteria = RangeOf(kCriteria, head);
    return true;
  }

 private:
  // Before Finish, `from` holds the last list noted of each kind; after it,
  // `from` and `to` bound the id's entries in _positions.
  struct Head {
    uint32_t length;
    int32_t slot;
    int32_t from[2];
    int32_t to[2];
  };
  struct NoteEntry {
    int32_t slot;
    int32_t pos;
  };
  // Whether the key at an offset of the text is `key`.
  struct Same {
    const std::string& keys;
    std::string_view key;
    bool operator()(size_t at) const {
      uint32_t length;
      std::memcpy(&length, keys.data() + at, sizeof length);
      return length == key.size() && std::memcmp(keys.data() + at + sizeof(Head), key.data(), key.size()) == 0;
    }
  };

  Head HeadAt(size_t at) const {
    Head head;
    std::memcpy(&head, _keys.data() + at, sizeof head);
    return head;
  }
  void Store(size_t at, const Head& head) { std::memcpy(&_keys[at], &head, sizeof head); }
  Range RangeOf(Kind kind, const Head& head) const {
    const int* base = _positions[kind].data();
    return Range{base + head.from[kind], base + head.to[kind]};
  }

  QOROmxHashIndex _table;
  std::string _keys;
  int32_t _count = 0;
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
template <class T>
void Add(std::vector<T>& records, T&& record) {
  records.push_back(std::move(record));
}
template <class T>
void Add(QORListVal<T>& records, T&& record) {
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

  template <class TextAt>
  PidIndex(size_t count, TextAt textAt) : _groupOf(count), _next(count, kNone) {
    _index.Reserve(count);
    std::vector<int32_t> tails;  // group -> its last position
    for (size_t i = 0; i < count; ++i) {
      const std::string_view text = textAt(i);
      const int32_t position = static_cast<int32_t>(i);
      const auto found = _index.FindOrAdd(Hash(text), _heads.size(), SameAs(text));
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
    }
  }

  static uint64_t Hash(std::string_view text) { return HashOf(text); }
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
