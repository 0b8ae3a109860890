// Plain storage of a column's elements: one object of kind T per element (a slot), contiguous,
// in blocks from bigbuf::Allocator (large blocks are backed by huge pages and reused,
// core/bigbuf.h).
//
// It holds the numbers, bools and enum indexes of their columns, and it is the slot form that a
// text or time column turns into (vector.h): a slot is an object of its own, to which a reference
// stays valid while the column keeps its length. Bools take one-byte cells, which hand out element
// pointers as std::vector<bool> cannot. It keeps the storage contract told in vector.h and holds
// every value. Indexes are unchecked; not thread-safe.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bigbuf.h"

namespace tv::data {

// Storage cell of a bool element.
struct BoolCell {
  bool v = false;
  BoolCell() = default;
  BoolCell(bool b) : v(b) {}           // NOLINT: a cell is a bool
  operator bool() const { return v; }  // NOLINT
};

template <typename T>
struct CellOf {
  using type = T;
};
template <>
struct CellOf<bool> {
  using type = BoolCell;
};

template <typename T>
class PlainStore {
 public:
  using Cell = typename CellOf<T>::type;
  using Values = std::vector<Cell, bigbuf::Allocator<Cell>>;
  // What Get hands out: the element itself.
  using Item = const T&;

  static const T& ItemOf(const T& element) { return element; }
  static const T& ElementOf(const T& item) { return item; }

  const Values& values() const { return values_; }
  size_t size() const { return values_.size(); }
  size_t capacity() const { return values_.capacity(); }
  void reserve(size_t n) { values_.reserve(n); }
  void clear() { values_.clear(); }

  const T& Get(size_t i) const {
    if constexpr (std::is_same_v<T, bool>) {
      return values_[i].v;
    } else {
      return values_[i];
    }
  }
  // The slot of element i, for a reference that writes to it.
  T& Slot(size_t i) {
    if constexpr (std::is_same_v<T, bool>) {
      return values_[i].v;
    } else {
      return values_[i];
    }
  }

  // x is taken by value: it may be a copy of one of this storage's elements.
  bool Push(T x, bool /*present*/) {
    values_.emplace_back(std::move(x));
    return true;
  }
  bool Put(size_t i, T x, bool /*present*/) {
    Slot(i) = std::move(x);
    return true;
  }
  bool InsertAt(size_t i, T x, bool /*present*/) {
    values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(i), Cell(std::move(x)));
    return true;
  }
  bool Extend(size_t n, bool /*present*/) {
    values_.resize(values_.size() + n);
    return true;
  }
  void Erase(size_t i) { values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i)); }
  void Truncate(size_t n) { values_.resize(n); }

 private:
  Values values_;
};

}  // namespace tv::data
