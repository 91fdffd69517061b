// The look-up structures of the operations' answer walks, each built once per
// call so that matching answer elements to inputs stays linear, and the
// process-wide table of the vector form of GetInfo. All but ListIndex are
// built on QOROmxHashIndex; all take their keys' texts, and their
// Prefetch(key) starts a look-up's memory loading, for QOROmxLookAheadWalk or
// ahead of a Find.
//   ListIndex      GetInfo: for each physical id named in the answer's lists,
//                  the context lists and criterion lists (positions) that
//                  hold it;
//   KnownEntities  GetInfo, vector form: the identifier kept per physical id
//                  for the whole process;
//   GraphTargets   GetInfo, vector form: the entity record of each graph;
//   PidIndex       the filterable operations: the input positions of each
//                  distinct physical id of the call's instances;
//   At, CountOf, Add, ReserveIfEmpty  positional access to both kinds of
//                  output container (std::vector and QORListVal).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "QORLists.h"
#include "QOROmxCollections.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

namespace QORCfgNav {

// A fixed number of trivially copyable T, each set to one value, in one block
// aligned to a huge page once it spans one and advised onto huge pages when
// large (QORAdviseHugePages): a table of several megabytes read at random
// otherwise takes a TLB miss, and its first writes a page fault per 4 KiB.
template <class T>
class PagedArray {
  static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");

 public:
  PagedArray() = default;
  PagedArray(size_t n, const T& value) : _data(Allocate(n)), _size(n) { std::fill(_data, _data + n, value); }
  PagedArray(const PagedArray&) = delete;
  PagedArray& operator=(const PagedArray&) = delete;
  ~PagedArray() { std::free(_data); }
  void swap(PagedArray& other) {
    std::swap(_data, other._data);
    std::swap(_size, other._size);
  }
  size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  T& operator[](size_t i) { return _data[i]; }
  const T& operator[](size_t i) const { return _data[i]; }
  T* begin() { return _data; }
  T* end() { return _data + _size; }

 private:
  static constexpr size_t kHugePage = size_t(2) << 20;
  static T* Allocate(size_t n) {
    if (n == 0) return nullptr;
    const size_t bytes = n * sizeof(T);
    const size_t align = bytes >= kHugePage ? kHugePage : std::max<size_t>(alignof(T), sizeof(void*));
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    QORAdviseHugePages(p, bytes);  // advice only: refused or small, the pages stay small
    return static_cast<T*>(p);
  }
  T* _data = nullptr;
  size_t _size = 0;
};

// Which context lists ("contextOf") and criterion lists ("activatedFor") hold
// each entity physical id of the answer. Built once per answer, it replaces a
// search of every list for every entity, which would be quadratic in the
// answer size. A physical id listed twice in one list counts once.
//
// Each distinct id has one cell of one cache line, holding its hash, its
// bytes (up to kInline of them; a longer id is kept aside) and what the index
// notes for it, so a look-up whose cell was prefetched reads no other memory.
// This is why it keeps its own table: on QOROmxHashIndex, with the texts and
// spans by slot beside it, a look-up reads two more lines that no prefetch
// can name in advance, and GetInfo on large answers takes about a third
// longer.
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

  // Room for about `ids` distinct ids without growing.
  void Reserve(size_t ids) {
    size_t capacity = 64;
    while (!Fits(ids, capacity)) capacity *= 2;
    if (capacity > _cells.size()) Rehash(capacity);
  }

  // Room for `notes` more notes of `kind`: the notes of lists whose sizes
  // are known ahead take one block instead of being copied as they grow.
  void ReserveNotes(Kind kind, size_t notes) { _notes[kind].reserve(_notes[kind].size() + notes); }

  // Starts loading the cell where the look-up of the id of hash `hash`
  // (QORPidHash) begins.
  void Prefetch(uint64_t hash) const {
#if defined(__GNUC__)
    if (!_cells.empty()) __builtin_prefetch(&_cells[hash & _mask]);
#else
    (void)hash;
#endif
  }
  void Prefetch(std::string_view pid) const { Prefetch(QORPidHash(pid)); }

  // Notes that list `pos` (from 1) of `kind` holds `pid`. Positions of one
  // kind come in ascending order.
  void Note(Kind kind, int pos, std::string_view pid) { Note(kind, pos, pid, QORPidHash(pid)); }

  // Notes the `count` ids of list `pos` of `kind`, read in order with
  // read(m, text) for m from 1; an id's table cell loads while the ids after
  // it are read, and each id is hashed once. Stops at the first read that
  // fails; returns the result of the last read.
  template <class Read>
  HRESULT NoteList(Kind kind, int pos, int count, Read read) {
    HRESULT rc = S_OK;
    QOROmxLookAheadWalk(
        static_cast<size_t>(count > 0 ? count : 0), _ahead,
        [&](size_t i, Ahead& ahead) {
          if ((rc = read(static_cast<int>(i) + 1, ahead.pid)) < 0) return false;
          ahead.hash = QORPidHash(ahead.pid.View());
          Prefetch(ahead.hash);
          return true;
        },
        [&](size_t, const Ahead& ahead) { Note(kind, pos, ahead.pid.View(), ahead.hash); });
    return rc;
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

  // The span of `pid`; false, and an empty span, when no list holds it.
  bool Find(std::string_view pid, Span& span) const { return Find(pid, QORPidHash(pid), span); }
  // The same, for `pid` of hash `hash` (QORPidHash).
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

  // Starts loading the positions of a span, for a walk that reads them.
  void Prefetch(const Span& span) const {
#if defined(__GNUC__)
    for (int kind = 0; kind < 2; ++kind) {
      if (span.to[kind] > span.from[kind]) __builtin_prefetch(_positions[kind].data() + span.from[kind]);
    }
#else
    (void)span;
#endif
  }

  // Frees the ids' table once every span has been found: RangeOf still
  // works, Find finds nothing.
  void DropTable() {
    PagedArray<Cell>().swap(_cells);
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
  void Note(Kind kind, int pos, std::string_view pid, uint64_t hash) {
    Cell& cell = FindOrAdd(pid, hash);
    if (cell.span.from[kind] == pos) return;
    cell.span.from[kind] = pos;
    _notes[kind].push_back({cell.slot, pos});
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
    PagedArray<Cell> old(capacity, EmptyCell());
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

  PagedArray<Cell> _cells;
  size_t _mask = 0;
  int32_t _count = 0;
  std::string _long;                 // ids longer than kInline
  std::vector<NoteEntry> _notes[2];  // in walk order
  std::vector<int> _positions[2];
  // Ids read, not yet noted (the look-ahead walk's span), with their hashes;
  // their room is reused.
  struct Ahead {
    QORUnicodeString pid;
    uint64_t hash = 0;
  };
  QOROmxLookAheadRing<Ahead> _ahead;
};

// Identifiers of the entities given to the vector form of GetInfo, by
// physical id, for all calls of the process: the first identifier met for a
// physical id is kept, none is ever removed or replaced. Calls on several
// threads share it, so every insertion holds the lock.
class KnownEntities {
  // The identifier kept for a physical id that is the identifier's own text
  // (as it normally is); a physical id that is not has its copy beside it.
  // Entries stay small: the table holds one per entity the process has met.
  struct Entry {
    QORPLMID id;
    std::unique_ptr<const QORUnicodeString> otherText;
    std::string_view Text() const { return otherText ? otherText->View() : id.PhysicalIdText(); }
  };

 public:
  KnownEntities() = default;
  KnownEntities(const KnownEntities&) = delete;
  KnownEntities& operator=(const KnownEntities&) = delete;
  ~KnownEntities() {
    const size_t n = _published.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) At(i).~Entry();
    for (Entry* segment : _segments) ::operator delete(static_cast<void*>(segment));
  }

  // Keeps `id` for `pid` unless an identifier is kept already; returns
  // whether the kept identifier is `id`.
  bool AddIfAbsent(const QORUnicodeString& pid, const QORPLMID& id) {
    size_t hint = 0;
    return AddIfAbsent(pid, QORPidHash(pid.View()), id, hint);
  }
  // The same, for `pid` of hash `hash` (QORPidHash). `hint` is the entry after
  // the one of the caller's last physical id (0 at first): a caller that
  // asks for physical ids in the order they were first kept finds each one
  // there, without a look-up in the table and without the lock, so that
  // threads asking for the same ids do not wait for one another. An entry
  // never changes once kept and never moves, and the count of entries is
  // published after each entry is complete, so reading below that count
  // needs no lock.
  bool AddIfAbsent(const QORUnicodeString& pid, uint64_t hash, const QORPLMID& id, size_t& hint) {
    if (hint < _published.load(std::memory_order_acquire)) {
      const Entry& entry = At(hint);
      if (entry.Text() == pid.View()) {
        ++hint;
        return entry.id == id;
      }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // The entry is made in the next free place before the table may name
    // that place, so a failure leaves both as they were.
    const size_t size = _published.load(std::memory_order_relaxed);
    Entry* const made = new (Place(size))
        Entry{id, pid.View() == id.PhysicalIdText() ? nullptr : std::make_unique<const QORUnicodeString>(pid)};
    std::pair<size_t, bool> found;
    try {
      found = _positions.FindOrAdd(hash, size, Same{*this, pid});
    } catch (...) {
      made->~Entry();
      throw;
    }
    if (found.second) {
      if (pid.View() != id.PhysicalIdText()) _irregular.store(true, std::memory_order_relaxed);
      _published.store(size + 1, std::memory_order_release);
    } else {
      made->~Entry();
    }
    hint = found.first + 1;
    return At(found.first).id == id;
  }
  // The identifier kept for `pid`; false when none is.
  bool Find(const QORUnicodeString& pid, QORPLMID& out_id) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const size_t i = _positions.Find(QORPidHash(pid.View()), Same{*this, pid});
    if (i == QOROmxHashIndex::kNone) return false;
    out_id = At(i).id;
    return true;
  }
  // Whether an identifier was ever kept under a physical id other than its
  // own text. Until then, an identifier kept for a physical id is found at
  // an input position only under that same physical id, which GraphTargets
  // relies on.
  bool Irregular() const { return _irregular.load(std::memory_order_relaxed); }

 private:
  // Whether the entry at a position is that of `pid`.
  struct Same {
    const KnownEntities& known;
    const QORUnicodeString& pid;
    bool operator()(size_t i) const { return known.At(i).Text() == pid.View(); }
  };
  // Entries live in segments that double in size and never move: segment
  // s holds kFirst << s entries, from position kFirst * (2^s - 1).
  static constexpr size_t kFirst = 1024;
  static constexpr size_t kSegments = 40;
  static size_t SegmentOf(size_t i) {
    const size_t blocks = i / kFirst + 1;
    return static_cast<size_t>(63 - __builtin_clzll(blocks));
  }
  const Entry& At(size_t i) const {
    const size_t s = SegmentOf(i);
    return _segments[s][i - kFirst * ((size_t{1} << s) - 1)];
  }
  Entry& At(size_t i) {
    const size_t s = SegmentOf(i);
    return _segments[s][i - kFirst * ((size_t{1} << s) - 1)];
  }
  // Under the lock: the storage of position `i`, its segment made if need be.
  void* Place(size_t i) {
    const size_t s = SegmentOf(i);
    if (s >= kSegments) throw std::length_error("KnownEntities: too many physical ids");
    if (!_segments[s]) _segments[s] = static_cast<Entry*>(::operator new(sizeof(Entry) * (kFirst << s)));
    return &At(i);
  }

  mutable std::mutex _mutex;
  QOROmxHashIndex _positions;  // under the lock
  Entry* _segments[kSegments] = {};
  std::atomic<size_t> _published{0};
  std::atomic<bool> _irregular{false};
};

// The entity record that a graph of the vector form belongs to, by the
// physical id the graph names: the first input position with that physical
// id whose identifier is the one the process keeps for it (0 for none). That
// is the first input position of the kept identifier as long as every
// identifier's physical id is its own text (see KnownEntities::Irregular). The kept
// identifier never changes once kept, so it is settled when the request is
// built and each graph needs one look-up.
class GraphTargets {
 public:
  // Room for `n` physical ids, each of about `size` bytes.
  void Reserve(size_t n, size_t size = 32) {
    _index.Reserve(n);
    _entries.reserve(n);
    _bytes.reserve(n * size);
  }
  // Starts loading the table cell where the Note or Find of a physical id of
  // hash `hash` (QORPidHash) begins.
  void Prefetch(uint64_t hash) const { _index.Prefetch(hash); }
  // Input position `position` (from 1) has physical id `pid`; `kept` tells
  // whether that input's identifier is the one kept for `pid`. `hash` is the
  // QORPidHash of `pid`.
  void Note(const QORUnicodeString& pid, uint64_t hash, int position, bool kept) {
    const auto found = _index.FindOrAdd(hash, _entries.size(), Same{*this, pid.View()});
    if (found.second) {
      _entries.push_back({_bytes.size(), pid.View().size(), 0});
      _bytes.append(pid.View());
    }
    int& target = _entries[found.first].position;
    if (target == 0 && kept) target = position;
  }
  // The position for the graph of `pid`; 0 when no input position fits.
  // Graphs that come in input order at a steady step are found from that
  // step, without a look-up in the table.
  int Find(const QORUnicodeString& pid) {
    size_t i = _last + _step;
    if (i >= _entries.size() || Text(i) != pid.View()) {
      i = _index.Find(QORPidHash(pid.View()), Same{*this, pid.View()});
      if (i == QOROmxHashIndex::kNone) return 0;
    }
    _step = i - _last;
    _last = i;
    return _entries[i].position;
  }

 private:
  // Each distinct physical id's bytes are copied into one block, in input
  // order: a graph's comparison reads them there, close to its neighbours',
  // rather than in the input identifier's record.
  struct Entry {
    size_t at;  // the bytes, from _bytes[at]
    size_t size;
    int position;
  };
  std::string_view Text(size_t i) const { return std::string_view(_bytes.data() + _entries[i].at, _entries[i].size); }
  struct Same {
    const GraphTargets& targets;
    std::string_view pid;
    bool operator()(size_t i) const { return targets.Text(i) == pid; }
  };
  QOROmxHashIndex _index;
  std::vector<Entry> _entries;
  std::string _bytes;
  // The entry of the last graph found and its distance from the one before,
  // modulo 2^64 (so a step back guesses the same step back again).
  size_t _last = 0;
  size_t _step = 0;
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

  // The ids are indexed with a look-ahead walk; each is hashed once, when its
  // cell is prefetched, and the hash kept until its visit.
  template <class TextAt>
  PidIndex(size_t count, TextAt textAt) : _groupOf(count), _next(count, kNone) {
    _index.Reserve(count);
    _ends.reserve(count + 1);
    _ends.push_back(0);
    std::vector<int32_t> tails;  // group -> its last position
    QOROmxLookAheadWalk(
        count, QOROmxLookAheadRing<uint64_t>(),
        [&](size_t i, uint64_t& hash) {
          hash = QORPidHash(textAt(i));
          _index.Prefetch(hash);
        },
        [&](size_t i, uint64_t hash) {
          const std::string_view text = textAt(i);
          const int32_t position = static_cast<int32_t>(i);
          const auto found = _index.FindOrAdd(hash, _heads.size(), SameAs(text));
          if (found.second) {
            _heads.push_back(position);
            _bytes.append(text);
            _ends.push_back(_bytes.size());
            tails.push_back(position);
          } else {
            int32_t& tail = tails[found.first];
            _next[static_cast<size_t>(tail)] = position;
            tail = position;
          }
          _groupOf[i] = static_cast<int32_t>(found.first);
        });
  }

  // Starts loading the table cell where the Find of `text` begins.
  void Prefetch(std::string_view text) const { _index.Prefetch(QORPidHash(text)); }

  size_t Groups() const { return _heads.size(); }
  int32_t GroupOf(size_t position) const { return _groupOf[position]; }
  // Starts loading the table cell where the Find of the id of hash `hash`
  // (QORPidHash) begins.
  void Prefetch(uint64_t hash) const { _index.Prefetch(hash); }

  // The group of an id, kNone when no instance has it.
  int32_t Find(std::string_view text) const { return Find(text, QORPidHash(text)); }
  // The same, for `text` of hash `hash` (QORPidHash).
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
  // The groups' ids are copied one after another into one block: compared
  // there, a look-up reads neighbouring bytes rather than the text of a
  // record somewhere in the caller's storage.
  struct SameText {
    const PidIndex& index;
    std::string_view text;
    bool operator()(size_t group) const {
      const size_t from = index._ends[group], to = index._ends[group + 1];
      return to - from == text.size() && std::memcmp(index._bytes.data() + from, text.data(), text.size()) == 0;
    }
  };
  SameText SameAs(std::string_view text) const { return SameText{*this, text}; }

  QOROmxHashIndex _index;         // id -> group
  std::string _bytes;             // the groups' ids, one after another
  std::vector<size_t> _ends;      // group g's id is [_ends[g], _ends[g + 1]) of _bytes
  std::vector<int32_t> _groupOf;  // position -> group
  std::vector<int32_t> _heads;    // group -> its first position
  std::vector<int32_t> _next;     // position -> next position of its group
};
}  // namespace QORCfgNav
