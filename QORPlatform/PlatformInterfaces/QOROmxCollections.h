/// \file
/// Object-modeler collections of the stand-in platform: a hashed map that
/// iterates in insertion order with the hash index it is built on, the
/// look-ahead walk that overlaps a run of their look-ups, and an ordered set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

/// How far ahead of its look-up a walk over known keys starts loading what the
/// look-up reads.
constexpr std::size_t kQOROmxLookAhead = 8;

/// Helpers of QOROmxLookAheadWalk.
namespace QOROmxDetail {
/// Calls f(i); true unless f returns false.
/// \param f the callable, returning bool or nothing.
/// \param i the position to pass it.
/// \return false when \a f returned false, else true.
template <class F>
inline bool Step(F& f, std::size_t i) {
  if constexpr (std::is_void_v<decltype(f(i))>) {
    f(i);
    return true;
  } else {
    return static_cast<bool>(f(i));
  }
}
}  // namespace QOROmxDetail

/// Calls visit(i) for every i in [0, count), in order. ahead(i) is called for
/// every i too, in order, kQOROmxLookAhead positions before visit(i), so that
/// what visit(i) looks up is on its way: ahead(i) names the key of position i
/// to its container's Prefetch. ahead(i + kQOROmxLookAhead) runs just before
/// visit(i), so a caller that keeps what ahead reads keeps
/// kQOROmxLookAhead + 1 of them. Either returns bool (false stops the walk,
/// which then returns false) or nothing.
/// \param count the number of positions.
/// \param ahead called with each position before its visit.
/// \param visit called with each position, in order.
/// \return true when the walk ran to its end; false when ahead or visit
///         stopped it.
template <class Ahead, class Visit>
bool QOROmxLookAheadWalk(std::size_t count, Ahead ahead, Visit visit) {
  using QOROmxDetail::Step;
  for (std::size_t i = 0; i < count && i < kQOROmxLookAhead; ++i) {
    if (!Step(ahead, i)) return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kQOROmxLookAhead < count && !Step(ahead, i + kQOROmxLookAhead)) return false;
    if (!Step(visit, i)) return false;
  }
  return true;
}

/// The slots of a walk with a ring: what ahead(i) read of position i (its
/// key, its hash), kept until visit(i). kQOROmxLookAhead + 1 of them are in
/// use at once; the ring has a power of two of them, so that finding a
/// position's slot takes no division.
template <class Slot>
class QOROmxLookAheadRing {
  static constexpr std::size_t RoundUp(std::size_t n) { return n <= 1 ? 1 : 2 * RoundUp((n + 1) / 2); }

 public:
  static constexpr std::size_t kSize = RoundUp(kQOROmxLookAhead + 1);  ///< The slots in the ring.
  static_assert((kSize & (kSize - 1)) == 0 && kSize > kQOROmxLookAhead, "a power of two beyond the look-ahead");
  /// The slot of position \a i of the walk.
  /// \param i the position; positions kSize apart share a slot.
  /// \return the slot, i modulo kSize.
  Slot& operator[](std::size_t i) { return _slots[i % kSize]; }

 private:
  Slot _slots[kSize]{};
};

/// The walk with a ring: ahead(i, slot) keeps in `slot` what it read of
/// position i, and visit(i, slot) is given that slot. A ring the caller
/// keeps lends its slots' room to its next walks; a fresh one may be passed.
/// \param count the number of positions.
/// \param ring the slots, one per position in flight.
/// \param ahead called with each position and its slot before its visit.
/// \param visit called with each position and the slot ahead filled.
/// \return true when the walk ran to its end; false when ahead or visit
///         stopped it.
///@{
template <class Slot, class Ahead, class Visit>
bool QOROmxLookAheadWalk(std::size_t count, QOROmxLookAheadRing<Slot>& ring, Ahead ahead, Visit visit) {
  return QOROmxLookAheadWalk(
      count, [&](std::size_t i) { return ahead(i, ring[i]); }, [&](std::size_t i) { return visit(i, ring[i]); });
}
template <class Slot, class Ahead, class Visit>
bool QOROmxLookAheadWalk(std::size_t count, QOROmxLookAheadRing<Slot>&& ring, Ahead ahead, Visit visit) {
  return QOROmxLookAheadWalk(count, ring, std::move(ahead), std::move(visit));
}
///@}

/// The hash a map gives its keys: std::hash<K>. A key type may specialise it
/// to also hash another type that stands for a key (a key's text, say) with
/// the key's own hash, so that such a value can name a key to Prefetch.
template <class K>
struct QOROmxKeyHash {
  /// The hash of \a key.
  /// \param key the key to hash.
  /// \return std::hash<K> of \a key.
  std::size_t operator()(const K& key) const { return std::hash<K>()(key); }
};

/// An open-addressing table of values by hash, at most 70% full. The values
/// are positions in the caller's storage, where the keys live: the caller
/// compares keys through `equal(value)`. Each cell is eight bytes: the value
/// (below 2^32 - 1) and the low 32 bits of its hash, so a probe reads a key
/// only when those match.
class QOROmxHashIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);  ///< No value.

  /// Makes room for \a n values without growing again.
  /// \param n the number of values, in all; never shrinks the table.
  void Reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (!Fits(n, capacity)) capacity *= 2;
    if (capacity > _cells.size()) Rehash(capacity);
  }
  /// The number of values.
  /// \return the values added since the last Clear().
  std::size_t Size() const { return _size; }

  /// The value whose key equals, or kNone.
  /// \param hash the key's hash.
  /// \param equal called with a candidate value; true when its key is the
  ///        one sought.
  /// \return the value, or kNone.
  template <class Equal>
  std::size_t Find(std::size_t hash, Equal equal) const {
    if (_cells.empty()) return kNone;
    const std::uint32_t low = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & _mask;; i = (i + 1) & _mask) {
      const Cell& cell = _cells[i];
      if (cell.value == kEmpty) return kNone;
      if (cell.hash == low && equal(cell.value)) return cell.value;
    }
  }

  /// The value whose key equals; otherwise `value` is added. Second: whether
  /// it was added. std::length_error when `value` is too large or the table
  /// can grow no more.
  /// \param hash the key's hash.
  /// \param value the value to add when no key equals; below 2^32 - 1.
  /// \param equal called with a candidate value; true when its key is the
  ///        one sought.
  /// \return the value found, or \a value, and whether \a value was added.
  template <class Equal>
  std::pair<std::size_t, bool> FindOrAdd(std::size_t hash, std::size_t value, Equal equal) {
    const Cell added = Make(hash, value);
    Grow();
    for (std::size_t i = hash & _mask;; i = (i + 1) & _mask) {
      Cell& cell = _cells[i];
      if (cell.value == kEmpty) {
        cell = added;
        ++_size;
        return {value, true};
      }
      if (cell.hash == added.hash && equal(cell.value)) return {cell.value, false};
    }
  }

  /// Adds a value whose key is known to be absent.
  /// \param hash the key's hash.
  /// \param value the value; below 2^32 - 1, else std::length_error.
  void Add(std::size_t hash, std::size_t value) {
    const Cell added = Make(hash, value);
    Grow();
    Place(added);
    ++_size;
  }

  /// Removes every value, keeping the room.
  void Clear() {
    std::fill(_cells.begin(), _cells.end(), Cell{0, kEmpty});
    _size = 0;
  }

  /// Starts loading the cell where a look-up of `hash` begins.
  /// \param hash the hash of the key to be looked up.
  void Prefetch(std::size_t hash) const {
#if defined(__GNUC__)
    if (!_cells.empty()) __builtin_prefetch(&_cells[hash & _mask]);
#else
    (void)hash;
#endif
  }

 private:
  struct Cell {
    std::uint32_t hash;   ///< the low 32 bits
    std::uint32_t value;  ///< kEmpty for an empty cell
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static Cell Make(std::size_t hash, std::size_t value) {
    if (value >= kEmpty) throw std::length_error("QOROmxHashIndex: too many values");
    return Cell{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(value)};
  }
  static bool Fits(std::size_t n, std::size_t capacity) { return 10 * n <= 7 * capacity; }
  void Grow() {
    if (!Fits(_size + 1, _cells.size())) Rehash(_cells.empty() ? 16 : 2 * _cells.size());
  }
  /// The first probe position of a hash keeps only bits that the cell keeps,
  /// so a rehash finds the same position from the cell alone.
  void Place(const Cell& cell) {
    std::size_t i = cell.hash & _mask;
    while (_cells[i].value != kEmpty) i = (i + 1) & _mask;
    _cells[i] = cell;
  }
  void Rehash(std::size_t capacity) {
    if (capacity > (std::size_t{1} << 32)) throw std::length_error("QOROmxHashIndex: too many values");
    std::vector<Cell> old(capacity, Cell{0, kEmpty});
    old.swap(_cells);
    _mask = capacity - 1;
    for (const Cell& cell : old) {
      if (cell.value != kEmpty) Place(cell);
    }
  }
  std::vector<Cell> _cells;
  std::size_t _mask = 0;
  std::size_t _size = 0;
};

/// Map from K to V. Inserting a key that is present leaves the map unchanged.
/// Iteration visits each entry once, in the order of first insertion.
/// K needs QOROmxKeyHash (std::hash by default) and operator==. Keys are stored
/// once, in the entries.
template <class K, class V>
class QOROmxOHMap {
 public:
  typedef std::pair<K, V> Entry;  ///< A key and its value.

  QOROmxOHMap() = default;
  /// An empty map with room for \a room entries.
  /// \param room the entries to make room for; none for room <= 0.
  explicit QOROmxOHMap(int room) { Reserve(room); }
  /// Copies or moves the entries; the copy's FindInOrder starts afresh.
  /// \param o the map to copy or move from (moved from: left empty).
  ///@{
  QOROmxOHMap(const QOROmxOHMap& o) : _entries(o._entries), _index(o._index) {}
  QOROmxOHMap(QOROmxOHMap&& o) noexcept : _entries(std::move(o._entries)), _index(std::move(o._index)) {
    o.RemoveAll();
  }
  ///@}
  /// Replaces the entries by a copy of, or those moved from, another map.
  /// \param o the map to copy or move from (moved from: left empty).
  /// \return this map.
  ///@{
  QOROmxOHMap& operator=(const QOROmxOHMap& o) {
    if (this != &o) {
      _entries = o._entries;
      _index = o._index;
      ForgetOrder();
    }
    return *this;
  }
  QOROmxOHMap& operator=(QOROmxOHMap&& o) noexcept {
    if (this != &o) {
      _entries = std::move(o._entries);
      _index = std::move(o._index);
      o.RemoveAll();
      ForgetOrder();
    }
    return *this;
  }
  ///@}

  /// Makes room for \a room entries in all (nothing for room <= 0).
  /// \param room the entries to make room for, in all.
  void Reserve(int room) {
    if (room <= 0) return;
    _entries.reserve(static_cast<std::size_t>(room));
    _index.Reserve(static_cast<std::size_t>(room));
  }
  /// The number of entries.
  /// \return the entries inserted since the last RemoveAll().
  int Size() const { return static_cast<int>(_entries.size()); }
  /// Returns true when the key was new.
  /// \param key the key, copied into a new entry.
  /// \param value its value, copied into a new entry.
  /// \return true when the entry was added; false when the key was present
  ///         (its value is left as it was).
  bool Insert(const K& key, const V& value) {
    const std::size_t h = QOROmxKeyHash<K>()(key);
    if (_index.Find(h, Same(key)) != QOROmxHashIndex::kNone) return false;
    _entries.emplace_back(key, value);
    _index.Add(h, _entries.size() - 1);
    return true;
  }
  /// The value stored for `key`; when absent, first inserts make().
  /// \param key the key, moved into a new entry.
  /// \param make called, only when the key is absent, for the new value.
  /// \return the value, valid until the next insertion.
  template <class F>
  V& FindOrInsert(K&& key, F make) {
    const std::size_t h = QOROmxKeyHash<K>()(key);
    const std::size_t i = _index.Find(h, Same(key));
    if (i != QOROmxHashIndex::kNone) return _entries[i].second;
    _entries.emplace_back(std::move(key), make());
    _index.Add(h, _entries.size() - 1);
    return _entries.back().second;
  }
  /// The value stored for `key`, or null.
  /// \param key the key to look up.
  /// \return the value, valid until the next insertion; null when absent.
  ///@{
  V* Find(const K& key) {
    const std::size_t i = _index.Find(QOROmxKeyHash<K>()(key), Same(key));
    return i == QOROmxHashIndex::kNone ? nullptr : &_entries[i].second;
  }
  const V* Find(const K& key) const {
    const std::size_t i = _index.Find(QOROmxKeyHash<K>()(key), Same(key));
    return i == QOROmxHashIndex::kNone ? nullptr : &_entries[i].second;
  }
  ///@}
  /// The value stored for the key that `same` accepts, given that key's hash;
  /// lets a caller look up without building a key.
  /// \param h the key's hash, as QOROmxKeyHash<K> gives it.
  /// \param same called with a candidate key; true when it is the one sought.
  /// \return the value, valid until the next insertion; null when absent.
  template <class SameKey>
  const V* FindHashed(std::size_t h, SameKey same) const {
    const std::size_t i = _index.Find(h, [&](std::size_t e) { return same(_entries[e].first); });
    return i == QOROmxHashIndex::kNone ? nullptr : &_entries[i].second;
  }
  /// The value stored for the key that `same` accepts, as FindHashed finds
  /// it, but looking first at the entry after the one found by the last
  /// look-up of this kind: keys looked up in the order they were inserted are
  /// found without hashing or probing, and `hash()` (the key's hash, as
  /// QOROmxKeyHash<K> gives it) is called only when that guess fails. A key
  /// found before the guessed entry (a look-up aside from the run) leaves
  /// the guess as it is, unless the look-up before it failed the guess too.
  /// The guess is shared by the map's readers, also on several threads: it
  /// only decides which entry is compared first.
  /// \param same called with a candidate key; true when it is the one sought.
  /// \param hash called at most once, for the key's hash.
  /// \return the value, valid until the next insertion; null when absent.
  template <class SameKey, class Hash>
  const V* FindInOrder(SameKey same, Hash hash) const {
    const std::size_t next = _next.load(std::memory_order_relaxed);
    if (next < _entries.size() && same(_entries[next].first)) {
      _next.store(next + 1, std::memory_order_relaxed);
      _aside.store(false, std::memory_order_relaxed);
      return &_entries[next].second;
    }
    const std::size_t i = _index.Find(hash(), [&](std::size_t e) { return same(_entries[e].first); });
    if (i == QOROmxHashIndex::kNone) return nullptr;
    if (i >= next || _aside.load(std::memory_order_relaxed)) {
      _next.store(i + 1, std::memory_order_relaxed);
      _aside.store(false, std::memory_order_relaxed);
    } else {
      _aside.store(true, std::memory_order_relaxed);
    }
    return &_entries[i].second;
  }
  /// Removes every entry.
  void RemoveAll() {
    _entries.clear();
    _index.Clear();
    ForgetOrder();
  }
  /// Starts loading what a look-up of `key` reads first, so that a caller who
  /// knows its next keys can overlap their look-ups (QOROmxLookAheadWalk).
  /// `key` is a K or a value QOROmxKeyHash<K> hashes as the K it stands for.
  /// \param key the key to be looked up, or what stands for it.
  template <class Q>
  void Prefetch(const Q& key) const {
    _index.Prefetch(QOROmxKeyHash<K>()(key));
  }

  /// The entries in the order of first insertion.
  /// \return the iterator at the first entry (begin) or past the last (end).
  ///@{
  typename std::vector<Entry>::iterator begin() { return _entries.begin(); }
  typename std::vector<Entry>::iterator end() { return _entries.end(); }
  typename std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return _entries.end(); }
  ///@}

 private:
  auto Same(const K& key) const {
    return [this, &key](std::size_t i) { return _entries[i].first == key; };
  }

  void ForgetOrder() {
    _next.store(0, std::memory_order_relaxed);
    _aside.store(false, std::memory_order_relaxed);
  }

  std::vector<Entry> _entries;
  QOROmxHashIndex _index;
  // FindInOrder's guess: the entry after the last one it found, and whether
  // its last look-up found a key before the guess.
  mutable std::atomic<std::size_t> _next{0};
  mutable std::atomic<bool> _aside{false};
};

/// An integer that orders values of T the way operator< does, so that sorting
/// many values reads one array of keys instead of every value. A type opts in
/// by specialising this with `static std::uint64_t Of(const T&)` such that
/// a < b implies Of(a) <= Of(b) and equal values have equal keys; operator<
/// orders the values whose keys are equal. Such a T is default-constructible
/// and cheap to move.
template <class T>
struct QOROmxOrderKey {};

/// Ordered set of values (T needs operator< and a matching operator==).
/// Inserting a present value does nothing. The values are kept in ascending
/// order at all times, so iteration and look-up only read: one set may be
/// read from several threads at once. Appending a value greater than the last
/// is constant time; a value that goes in between moves the values after it,
/// so many values in any order are best inserted in one call, which sorts and
/// merges them in O(n log n).
template <class T>
class QOROmxOSet {
 public:
  /// Returns true when the value was new.
  /// \param value the value, copied in at its place.
  /// \return true when it was added; false when an equal one was present.
  bool Insert(const T& value) {
    if (_items.empty() || _items.back() < value) {
      _items.push_back(value);
      return true;
    }
    const auto at = std::lower_bound(_items.begin(), _items.end(), value);
    if (at != _items.end() && *at == value) return false;
    _items.insert(at, value);
    return true;
  }
  /// Inserts every value of [first, last); returns how many were new.
  /// \param first the first value to insert.
  /// \param last past the last value to insert.
  /// \return the number of values added; values already present, and
  ///         repeats, are not counted.
  template <class It>
  int Insert(It first, It last) {
    std::vector<T> added = SortedUnique(first, last);
    const std::size_t before = _items.size();
    if (_items.empty()) {
      _items = std::move(added);
    } else if (!added.empty() && _items.back() < added.front()) {
      _items.insert(_items.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    } else if (!added.empty()) {
      std::vector<T> merged;
      merged.reserve(_items.size() + added.size());
      // For values in both, the one already present is kept.
      std::set_union(std::make_move_iterator(_items.begin()), std::make_move_iterator(_items.end()),
                     std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
                     std::back_inserter(merged));
      _items.swap(merged);
    }
    return static_cast<int>(_items.size() - before);
  }
  /// Whether the set holds a value equal to \a value (binary search).
  /// \param value the value to look for.
  /// \return true when an equal value is in the set.
  bool Contains(const T& value) const {
    const auto at = std::lower_bound(_items.begin(), _items.end(), value);
    return at != _items.end() && *at == value;
  }
  /// The number of values.
  /// \return the values in the set.
  int Size() const { return static_cast<int>(_items.size()); }
  void RemoveAll() { _items.clear(); }  ///< Removes every value.
  /// The values in ascending order.
  /// \return the iterator at the least value (begin) or past the greatest
  ///         (end).
  ///@{
  typename std::vector<T>::const_iterator begin() const { return _items.begin(); }
  typename std::vector<T>::const_iterator end() const { return _items.end(); }
  ///@}

 private:
  template <class U, class = void>
  struct HasOrderKey : std::false_type {};
  template <class U>
  struct HasOrderKey<U, decltype(void(QOROmxOrderKey<U>::Of(std::declval<const U&>())))> : std::true_type {};

  /// The values of [first, last) in ascending order, one of each.
  template <class It>
  static std::vector<T> SortedUnique(It first, It last) {
    if constexpr (HasOrderKey<T>::value) {
      return SortedUniqueByKey(first, last);
    } else {
      std::vector<T> values(first, last);
      if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      return values;
    }
  }

  /// A value with its order key. Sorting these reads each value once, to take
  /// its key, and again only to order values whose keys are equal.
  struct Keyed {
    std::uint64_t key;
    T value;
  };
  static bool KeyedLess(const Keyed& a, const Keyed& b) {
    return a.key < b.key || (a.key == b.key && a.value < b.value);
  }

  template <class It>
  static std::vector<T> SortedUniqueByKey(It first, It last) {
    std::vector<Keyed> keyed;
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>)
      keyed.reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) {
      T value(*first);
      const std::uint64_t key = QOROmxOrderKey<T>::Of(value);
      keyed.push_back(Keyed{key, std::move(value)});
    }
    if (!std::is_sorted(keyed.begin(), keyed.end(), KeyedLess)) {
      if (keyed.size() < kRadixMin) {
        std::sort(keyed.begin(), keyed.end(), KeyedLess);
      } else {
        RadixSortByKey(keyed);
        for (auto run = keyed.begin(); run != keyed.end();) {
          const auto end = std::find_if(run + 1, keyed.end(), [&](const Keyed& k) { return k.key != run->key; });
          if (end - run > 1) std::sort(run, end, KeyedLess);
          run = end;
        }
      }
    }
    std::vector<T> values;
    values.reserve(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      // Equal values have equal keys: a value repeats the last one kept only
      // within a run of one key.
      if (i > 0 && keyed[i].key == keyed[i - 1].key && keyed[i].value == values.back()) continue;
      values.push_back(std::move(keyed[i].value));
    }
    return values;
  }

  /// Below this many values a comparison sort of the keys is as fast.
  static constexpr std::size_t kRadixMin = 1024;
  static constexpr int kDigitBits = 11;
  static constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
  static constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
  static std::size_t Digit(std::uint64_t key, int d) { return (key >> (kDigitBits * d)) & (kRadix - 1); }

  /// Stable least-significant-digit radix sort by key, kDigitBits a pass; a
  /// digit that all keys share is skipped. Values of equal keys keep their
  /// given order.
  static void RadixSortByKey(std::vector<Keyed>& keyed) {
    std::vector<std::size_t> counts(kDigits * kRadix);
    for (const Keyed& k : keyed) {
      for (int d = 0; d < kDigits; ++d) ++counts[d * kRadix + Digit(k.key, d)];
    }
    std::vector<Keyed> other(keyed.size());
    for (int d = 0; d < kDigits; ++d) {
      std::size_t* const count = &counts[d * kRadix];
      if (count[Digit(keyed.front().key, d)] == keyed.size()) continue;
      std::size_t at = 0;
      for (std::size_t b = 0; b < kRadix; ++b) at += std::exchange(count[b], at);
      for (Keyed& k : keyed) other[count[Digit(k.key, d)]++] = std::move(k);
      keyed.swap(other);
    }
  }

  std::vector<T> _items;
};
