// Object-modeler collections of the stand-in platform: a hashed map that
// iterates in insertion order, and an ordered set.
#pragma once

#include <cstddef>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// Map from K to V. Inserting a key that is present leaves the map unchanged.
// Iteration visits each entry once, in the order of first insertion.
// K needs std::hash and operator==.
template <class K, class V>
class QOROmxOHMap {
 public:
  typedef std::pair<K, V> Entry;

  QOROmxOHMap() = default;
  explicit QOROmxOHMap(int room) { Reserve(room); }

  void Reserve(int room) {
    if (room <= 0) return;
    _entries.reserve(static_cast<std::size_t>(room));
    _index.reserve(static_cast<std::size_t>(room));
  }
  int Size() const { return static_cast<int>(_entries.size()); }
  // Returns true when the key was new.
  bool Insert(const K& key, const V& value) {
    auto res = _index.emplace(key, _entries.size());
    if (!res.second) return false;
    _entries.emplace_back(key, value);
    return true;
  }
  // The value stored for `key`, or null.
  V* Find(const K& key) {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &_entries[it->second].second;
  }
  const V* Find(const K& key) const {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &_entries[it->second].second;
  }
  void RemoveAll() {
    _entries.clear();
    _index.clear();
  }

  typename std::vector<Entry>::iterator begin() { return _entries.begin(); }
  typename std::vector<Entry>::iterator end() { return _entries.end(); }
  typename std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return _entries.end(); }

 private:
  std::vector<Entry> _entries;
  std::unordered_map<K, std::size_t> _index;
};

// Ordered set of values (T needs operator<). Inserting a present value does
// nothing.
template <class T>
class QOROmxOSet {
 public:
  // Returns true when the value was new.
  bool Insert(const T& value) { return _set.insert(value).second; }
  bool Contains(const T& value) const { return _set.count(value) != 0; }
  int Size() const { return static_cast<int>(_set.size()); }
  void RemoveAll() { _set.clear(); }
  typename std::set<T>::const_iterator begin() const { return _set.begin(); }
  typename std::set<T>::const_iterator end() const { return _set.end(); }

 private:
  std::set<T> _set;
};
