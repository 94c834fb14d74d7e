// PointRange: a stretch of the placement ring, and the arithmetic that turns
// lists of them into plain intervals and back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/placement/ring_point.h"

namespace quorl {

// The points p with start < p <= end. When start >= end the range wraps past
// the top of the ring (p > start or p <= end); start == end is the whole ring.
struct PointRange {
  Point start = 0;
  Point end = 0;

  bool contains(Point point) const {
    return start < end ? start < point && point <= end : point > start || point <= end;
  }

  friend bool operator==(const PointRange&, const PointRange&) = default;
};

bool any_contains(const std::vector<PointRange>& ranges, Point point);

// A half-open interval [lo, hi) of integers from 0 to 2^64 inclusive.
struct PointInterval {
  unsigned __int128 lo = 0;
  unsigned __int128 hi = 0;

  friend bool operator==(const PointInterval&, const PointInterval&) = default;
};

// The ranges as intervals, sorted by lo then hi; overlaps are kept.
std::vector<PointInterval> normalize_ranges(const std::vector<PointRange>& ranges);

// The parts of `from` that lie in no interval of `minus` (both normalized).
std::vector<PointInterval> subtract_intervals(const std::vector<PointInterval>& from,
                                              const std::vector<PointInterval>& minus);

// Intervals back to ranges: the whole ring as one range, and intervals that
// touch both ends of the ring joined into one wrapping range, placed first.
std::vector<PointRange> intervals_to_ranges(const std::vector<PointInterval>& intervals);

}  // namespace quorl
