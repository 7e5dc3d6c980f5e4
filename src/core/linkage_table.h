#pragma once
// The two pieces both shot groupings (the fast one and the expert one) merge
// with: a triangular table of distances between groups, and a min-heap of
// candidate merges ordered as a scan in key order would pick them.
//
//   linkage::TriangularTable table(m, 0.0);           // every pair (i, j), i != j
//   table.set(i, j, d);                               // same cell as (j, i)
//   linkage::MergeHeap heap;
//   heap.push(d, i, j);                               // stored as (min, max)
//   heap.build();
//   while (!heap.empty()) { const auto e = heap.pop(); ... }

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorpix::linkage {

/// A group's key: groups are numbered from 0 within what is being merged.
using Index = std::uint32_t;

/// A candidate merge of groups a and b (a < b) at distance d.
struct HeapEntry {
  double d;
  Index a;
  Index b;
};

/// Min-heap order: smallest distance, then smallest key pair, which is the
/// pair a scan in key order would keep first.
inline bool heap_after(const HeapEntry& x, const HeapEntry& y) {
  if (x.d != y.d) return x.d > y.d;
  if (x.a != y.a) return x.a > y.a;
  return x.b > y.b;
}

/// Candidates pushed before build() are heaped at once; later ones one by one.
class MergeHeap {
 public:
  void push(double d, Index a, Index b) {
    entries_.push_back({d, std::min(a, b), std::max(a, b)});
    if (built_) std::push_heap(entries_.begin(), entries_.end(), heap_after);
  }
  void build() {
    std::make_heap(entries_.begin(), entries_.end(), heap_after);
    built_ = true;
  }
  bool empty() const { return entries_.empty(); }
  /// The entry pop() would answer; only after build() and while not empty.
  const HeapEntry& top() const { return entries_.front(); }
  HeapEntry pop() {
    std::pop_heap(entries_.begin(), entries_.end(), heap_after);
    const HeapEntry e = entries_.back();
    entries_.pop_back();
    return e;
  }

 private:
  std::vector<HeapEntry> entries_;
  bool built_ = false;
};

/// One value of type T for every unordered pair of m groups.
template <class T>
class BasicTriangularTable {
 public:
  BasicTriangularTable(Index m, T initial)
      : m_(m), cells_(static_cast<std::size_t>(m) * (m - 1) / 2, initial) {}

  T get(Index i, Index j) const { return cells_[cell(i, j)]; }
  void set(Index i, Index j, T d) { cells_[cell(i, j)] = d; }
  /// The pairs of i with every later group, (i, j) for j > i, in order of j.
  const T* row(Index i) const { return cells_.data() + cell(i, i + 1); }
  T* row(Index i) { return cells_.data() + cell(i, i + 1); }

 private:
  std::size_t cell(Index i, Index j) const {
    if (i > j) std::swap(i, j);
    const std::size_t ii = i;
    return ii * (2 * static_cast<std::size_t>(m_) - ii - 1) / 2 + (j - ii - 1);
  }

  Index m_;
  std::vector<T> cells_;
};

using TriangularTable = BasicTriangularTable<double>;

}  // namespace vorpix::linkage
