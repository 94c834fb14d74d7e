// PointBuckets: an index over the top bits of an ascending list of ring
// points, so that finding the first point at or after a point reads a
// bucket and scans the one or two points in it instead of searching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/placement/ring_point.h"

namespace quorl {

class PointBuckets {
 public:
  // Indexes `ascending`; the index serves that list until it changes.
  void index(const std::vector<Point>& ascending);

  // The position of the first of `ascending`, the list indexed, at or after
  // `point`; its size when none is.
  size_t first_at_or_after(const std::vector<Point>& ascending, Point point) const {
    if (ascending.empty()) return 0;
    const size_t bucket = point >> shift_;
    size_t position = buckets_[bucket];
    const size_t end = buckets_[bucket + 1];
    while (position < end && ascending[position] < point) ++position;
    return position;
  }

 private:
  // buckets_[t] is the position of the first point whose top bits are t or
  // more.
  std::vector<uint32_t> buckets_;
  unsigned shift_ = 64;
};

}  // namespace quorl
