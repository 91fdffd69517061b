/// \file
/// Value lists of the stand-in platform. Positions count from 1.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "QORSystem.h"
#include "QORUnicodeString.h"

/// A list of values with positions from 1 to Size().
template <class T>
class QORListVal {
 public:
  QORListVal() = default;

  int Size() const { return static_cast<int>(_items.size()); }  ///< The number of elements.
  /// Appends \a item at the end.
  ///@{
  void Append(const T& item) { _items.push_back(item); }
  void Append(T&& item) { _items.push_back(std::move(item)); }
  ///@}
  /// Makes room for \a n elements in all (nothing for n <= 0).
  void Reserve(int n) {
    if (n > 0) _items.reserve(static_cast<size_t>(n));
  }
  /// Empties the list; a non-zero memory-handling value also frees its room.
  void RemoveAll(int freeMemory = 1) {
    _items.clear();
    if (freeMemory) _items.shrink_to_fit();
  }
  /// Position (from 1) of the first element equal to `item`, 0 when absent.
  int Locate(const T& item) const {
    auto it = std::find(_items.begin(), _items.end(), item);
    return it == _items.end() ? 0 : static_cast<int>(it - _items.begin()) + 1;
  }
  /// Element at position `pos` (from 1); std::out_of_range outside 1..Size().
  ///@{
  T& operator[](int pos) { return _items.at(Index(pos)); }
  const T& operator[](int pos) const { return _items.at(Index(pos)); }
  ///@}

  /// C++ iteration and the underlying storage for the platform's own code.
  ///@{
  typename std::vector<T>::iterator begin() { return _items.begin(); }
  typename std::vector<T>::iterator end() { return _items.end(); }
  typename std::vector<T>::const_iterator begin() const { return _items.begin(); }
  typename std::vector<T>::const_iterator end() const { return _items.end(); }
  const std::vector<T>& Items() const { return _items; }
  ///@}

  /// Whether both lists hold equal elements in the same order (or not).
  ///@{
  bool operator==(const QORListVal& o) const { return _items == o._items; }
  bool operator!=(const QORListVal& o) const { return _items != o._items; }
  ///@}

 private:
  static size_t Index(int pos) {
    if (pos < 1) throw std::out_of_range("QORListVal position out of range");
    return static_cast<size_t>(pos - 1);
  }
  std::vector<T> _items;
};

typedef QORListVal<QORBoolean> QORListValQORBoolean;              ///< A list of booleans.
typedef QORListVal<QORUnicodeString> QORListValQORUnicodeString;  ///< A list of strings.
/// A list of signed 32-bit integers.
typedef QORListVal<int32_t> QORRawCollint;

/// A list of owned string lists.
class QORListPtrQORListOfQORUnicodeString {
 public:
  int Size() const { return static_cast<int>(_lists.size()); }  ///< The number of lists.
  /// Appends \a list, which the list of lists then owns.
  void Append(std::unique_ptr<QORListValQORUnicodeString> list) { _lists.push_back(std::move(list)); }
  /// The list at position \a pos (from 1); std::out_of_range outside 1..Size().
  QORListValQORUnicodeString* operator[](int pos) const {
    if (pos < 1 || pos > Size()) throw std::out_of_range("QORListPtr position out of range");
    return _lists[static_cast<size_t>(pos - 1)].get();
  }
  void RemoveAll() { _lists.clear(); }  ///< Empties it, freeing every list.

 private:
  std::vector<std::unique_ptr<QORListValQORUnicodeString>> _lists;
};
