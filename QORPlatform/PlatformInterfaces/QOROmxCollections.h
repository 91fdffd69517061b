// Object-modeler collections of the stand-in platform: a hashed map that
// iterates in insertion order, and an ordered set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

// Map from K to V. Inserting a key that is present leaves the map unchanged.
// Iteration visits each entry once, in the order of first insertion.
// K needs std::hash and operator==. Keys are stored once, in the entries; the
// index is an open-addressing table of entry positions.
template <class K, class V>
class QOROmxOHMap {
 public:
  typedef std::pair<K, V> Entry;

  QOROmxOHMap() = default;
  explicit QOROmxOHMap(int room) { Reserve(room); }

  void Reserve(int room) {
    if (room <= 0) return;
    _entries.reserve(static_cast<std::size_t>(room));
    _hashes.reserve(static_cast<std::size_t>(room));
    if (static_cast<std::size_t>(room) * 2 > _slots.size()) Rehash(static_cast<std::size_t>(room) * 2);
  }
  int Size() const { return static_cast<int>(_entries.size()); }
  // Returns true when the key was new.
  bool Insert(const K& key, const V& value) {
    const std::size_t h = std::hash<K>()(key);
    if (FindSlot(key, h) != kNone) return false;
    if ((_entries.size() + 1) * 2 > _slots.size()) Rehash(std::max<std::size_t>(16, _slots.size() * 2));
    _entries.emplace_back(key, value);
    _hashes.push_back(h);
    Place(_entries.size() - 1, h);
    return true;
  }
  // The value stored for `key`; when absent, first inserts make().
  template <class F>
  V& FindOrInsert(K&& key, F make) {
    const std::size_t h = std::hash<K>()(key);
    std::size_t i = FindSlot(key, h);
    if (i != kNone) return _entries[i].second;
    if ((_entries.size() + 1) * 2 > _slots.size()) Rehash(std::max<std::size_t>(16, _slots.size() * 2));
    _entries.emplace_back(std::move(key), make());
    _hashes.push_back(h);
    Place(_entries.size() - 1, h);
    return _entries.back().second;
  }
  // The value stored for `key`, or null.
  V* Find(const K& key) {
    std::size_t i = FindSlot(key, std::hash<K>()(key));
    return i == kNone ? nullptr : &_entries[i].second;
  }
  const V* Find(const K& key) const {
    std::size_t i = FindSlot(key, std::hash<K>()(key));
    return i == kNone ? nullptr : &_entries[i].second;
  }
  // The value stored for the key that `same` accepts, given that key's hash;
  // lets a caller look up without building a key.
  template <class Same>
  const V* FindHashed(std::size_t h, Same same) const {
    if (_slots.empty()) return nullptr;
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::size_t slot = _slots[s];
      if (slot == 0) return nullptr;
      if (_hashes[slot - 1] == h && same(_entries[slot - 1].first)) return &_entries[slot - 1].second;
    }
  }
  void RemoveAll() {
    _entries.clear();
    _hashes.clear();
    std::fill(_slots.begin(), _slots.end(), 0u);
  }

  typename std::vector<Entry>::iterator begin() { return _entries.begin(); }
  typename std::vector<Entry>::iterator end() { return _entries.end(); }
  typename std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return _entries.end(); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Position of the entry holding `key`, or kNone.
  std::size_t FindSlot(const K& key, std::size_t h) const {
    if (_slots.empty()) return kNone;
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::size_t slot = _slots[s];
      if (slot == 0) return kNone;
      const std::size_t i = slot - 1;
      if (_hashes[i] == h && _entries[i].first == key) return i;
    }
  }
  void Place(std::size_t i, std::size_t h) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t s = h & mask;
    while (_slots[s] != 0) s = (s + 1) & mask;
    _slots[s] = i + 1;
  }
  void Rehash(std::size_t want) {
    std::size_t n = 16;
    while (n < want) n *= 2;
    _slots.assign(n, 0u);
    for (std::size_t i = 0; i < _entries.size(); ++i) Place(i, _hashes[i]);
  }

  std::vector<Entry> _entries;
  std::vector<std::size_t> _hashes;
  std::vector<std::size_t> _slots;  // entry position + 1; 0 for an empty slot
};

// Ordered set of values (T needs operator<, operator== and std::hash).
// Inserting a present value does nothing. Insertion is constant time: values
// are appended and found through a hashed index; iteration visits them in
// ascending order, sorting what was inserted since the last iteration.
// Iterating mutates that internal order, so one set is not iterated from
// several threads at once.
template <class T>
class QOROmxOSet {
 public:
  // Returns true when the value was new.
  bool Insert(const T& value) {
    const std::size_t h = std::hash<T>()(value);
    if (Find(value, h) != kNone) return false;
    if ((_items.size() + 1) * 2 > _slots.size()) Rehash(std::max<std::size_t>(16, _slots.size() * 2));
    _items.push_back(value);
    _hashes.push_back(h);
    Place(_items.size() - 1, h);
    _sorted = _sorted && (_items.size() == 1 || _items[_items.size() - 2] < value);
    return true;
  }
  bool Contains(const T& value) const { return Find(value, std::hash<T>()(value)) != kNone; }
  int Size() const { return static_cast<int>(_items.size()); }
  void RemoveAll() {
    _items.clear();
    _hashes.clear();
    _slots.clear();
    _sorted = true;
  }
  typename std::vector<T>::const_iterator begin() const {
    Sort();
    return _items.begin();
  }
  typename std::vector<T>::const_iterator end() const {
    Sort();
    return _items.end();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t Find(const T& value, std::size_t h) const {
    if (_slots.empty()) return kNone;
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::size_t slot = _slots[s];
      if (slot == 0) return kNone;
      if (_hashes[slot - 1] == h && _items[slot - 1] == value) return slot - 1;
    }
  }
  void Place(std::size_t i, std::size_t h) const {
    const std::size_t mask = _slots.size() - 1;
    std::size_t s = h & mask;
    while (_slots[s] != 0) s = (s + 1) & mask;
    _slots[s] = i + 1;
  }
  void Rehash(std::size_t want) const {
    std::size_t n = 16;
    while (n < want) n *= 2;
    _slots.assign(n, 0u);
    for (std::size_t i = 0; i < _items.size(); ++i) Place(i, _hashes[i]);
  }
  void Sort() const {
    if (_sorted) return;
    std::vector<std::size_t> order(_items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) { return _items[a] < _items[b]; });
    std::vector<T> items;
    std::vector<std::size_t> hashes;
    items.reserve(order.size());
    hashes.reserve(order.size());
    for (std::size_t i : order) {
      items.push_back(std::move(_items[i]));
      hashes.push_back(_hashes[i]);
    }
    _items.swap(items);
    _hashes.swap(hashes);
    Rehash(_slots.size());
    _sorted = true;
  }

  mutable std::vector<T> _items;
  mutable std::vector<std::size_t> _hashes;
  mutable std::vector<std::size_t> _slots;  // item position + 1; 0 for an empty slot
  mutable bool _sorted = true;
};
