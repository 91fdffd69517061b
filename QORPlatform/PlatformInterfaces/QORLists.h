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

  /// The number of elements.
  /// \return the last position; 0 for an empty list.
  int Size() const { return static_cast<int>(_items.size()); }
  /// Appends \a item at the end.
  /// \param item the value to append, copied or moved in.
  ///@{
  void Append(const T& item) { _items.push_back(item); }
  void Append(T&& item) { _items.push_back(std::move(item)); }
  ///@}
  /// Makes room for \a n elements in all; the elements are kept.
  /// \param n the number of elements to make room for; nothing for n <= 0.
  void Reserve(int n) {
    if (n > 0) _items.reserve(static_cast<size_t>(n));
  }
  /// Empties the list.
  /// \param freeMemory non-zero also frees the list's room; 0 keeps it for
  ///        elements appended later.
  void RemoveAll(int freeMemory = 1) {
    _items.clear();
    if (freeMemory) _items.shrink_to_fit();
  }
  /// Finds an element by value (operator==).
  /// \param item the value to look for.
  /// \return the position (from 1) of the first element equal to \a item, 0
  ///         when there is none.
  int Locate(const T& item) const {
    auto it = std::find(_items.begin(), _items.end(), item);
    return it == _items.end() ? 0 : static_cast<int>(it - _items.begin()) + 1;
  }
  /// Element at position `pos` (from 1); std::out_of_range outside 1..Size().
  /// \param pos the position, from 1 to Size().
  /// \return the element there, valid until the list grows or is emptied.
  ///@{
  T& operator[](int pos) { return _items.at(Index(pos)); }
  const T& operator[](int pos) const { return _items.at(Index(pos)); }
  ///@}

  /// C++ iteration, in position order.
  /// \return an iterator to the first element (position 1).
  typename std::vector<T>::iterator begin() { return _items.begin(); }
  /// C++ iteration, in position order.
  /// \return an iterator past the last element.
  typename std::vector<T>::iterator end() { return _items.end(); }
  /// C++ iteration, in position order.
  /// \return an iterator to the first element (position 1).
  typename std::vector<T>::const_iterator begin() const { return _items.begin(); }
  /// C++ iteration, in position order.
  /// \return an iterator past the last element.
  typename std::vector<T>::const_iterator end() const { return _items.end(); }
  /// The underlying storage, for the platform's own code.
  /// \return the elements in position order (index 0 holds position 1).
  const std::vector<T>& Items() const { return _items; }

  /// Whether both lists hold equal elements in the same order (or not).
  /// \param o the list to compare with.
  /// \return for ==, true when the lists are equal; for !=, true when not.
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
  /// The number of lists.
  /// \return the last position; 0 when it holds none.
  int Size() const { return static_cast<int>(_lists.size()); }
  /// Appends \a list, which the list of lists then owns.
  /// \param list the list to append; a null one takes a position and reads
  ///        back as null.
  void Append(std::unique_ptr<QORListValQORUnicodeString> list) { _lists.push_back(std::move(list)); }
  /// The list at position \a pos (from 1); std::out_of_range outside 1..Size().
  /// \param pos the position, from 1 to Size().
  /// \return the list there, still owned by the list of lists (null when a
  ///         null one was appended).
  QORListValQORUnicodeString* operator[](int pos) const {
    if (pos < 1 || pos > Size()) throw std::out_of_range("QORListPtr position out of range");
    return _lists[static_cast<size_t>(pos - 1)].get();
  }
  void RemoveAll() { _lists.clear(); }  ///< Empties it, freeing every list.

 private:
  std::vector<std::unique_ptr<QORListValQORUnicodeString>> _lists;
};
