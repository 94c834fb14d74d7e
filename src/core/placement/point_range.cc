/*
 * Does set arithmetic on ring ranges by cutting the ring open at 0 into intervals that never wrap.
 * Both operands go through normalize_ranges, subtract_intervals takes one from the other, and
 * intervals_to_ranges shifts the bounds back by one and rejoins what the cut at 0 split.
 */
#include "core/placement/point_range.h"

#include <algorithm>

namespace quorl {
namespace {

// One more than the largest Point, hence the 128-bit bounds.
constexpr unsigned __int128 kRingSize = static_cast<unsigned __int128>(1) << 64;

// The point just below an interval bound; bounds count modulo 2^64, so 0 gives
// the top of the ring.
Point below(unsigned __int128 bound) { return static_cast<Point>(bound) - 1; }

}  // namespace

bool any_contains(const std::vector<PointRange>& ranges, Point point) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [point](const PointRange& range) { return range.contains(point); });
}

std::vector<PointInterval> normalize_ranges(const std::vector<PointRange>& ranges) {
  std::vector<PointInterval> intervals;
  intervals.reserve(ranges.size() + 1);
  for (const PointRange& range : ranges) {
    const unsigned __int128 start = range.start;
    const unsigned __int128 end = range.end;
    if (start == end) {
      intervals.push_back({0, kRingSize});
    } else if (start < end) {
      // Both bounds move up by one: (5, 9] becomes [6, 10).
      intervals.push_back({start + 1, end + 1});
    } else {
      intervals.push_back({0, end + 1});
      // Empty when start is the top point; subtract_intervals then emits nothing for it.
      intervals.push_back({start + 1, kRingSize});
    }
  }
  std::sort(intervals.begin(), intervals.end(), [](const PointInterval& a, const PointInterval& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
  });
  return intervals;
}

std::vector<PointInterval> subtract_intervals(const std::vector<PointInterval>& from,
                                              const std::vector<PointInterval>& minus) {
  std::vector<PointInterval> rest;
  for (const PointInterval& interval : from) {
    unsigned __int128 cursor = interval.lo;
    for (const PointInterval& cut : minus) {
      // The cursor is the first integer not yet handled, so overlapping cuts are harmless: [0, 10)
      // minus [2, 4) and [3, 6) leaves [0, 2) and [6, 10). The break below relies on the cuts
      // being sorted by lo.
      if (cut.hi <= cursor) continue;
      if (cut.lo >= interval.hi) break;
      if (cursor < cut.lo) rest.push_back({cursor, cut.lo});
      cursor = cut.hi;
      if (cursor >= interval.hi) break;
    }
    if (cursor < interval.hi) rest.push_back({cursor, interval.hi});
  }
  return rest;
}

std::vector<PointRange> intervals_to_ranges(const std::vector<PointInterval>& intervals) {
  std::vector<PointRange> ranges;
  if (intervals.empty()) return ranges;
  if (intervals.size() == 1 && intervals[0].lo == 0 && intervals[0].hi == kRingSize) {
    ranges.push_back({below(kRingSize), below(kRingSize)});
    return ranges;
  }
  size_t first = 0;
  size_t last = intervals.size();
  if (intervals.size() >= 2 && intervals.front().lo == 0 && intervals.back().hi == kRingSize) {
    // For example, [0, 4) and [10, 2^64) join into the range (9, 3].
    ranges.push_back({below(intervals.back().lo), below(intervals.front().hi)});
    first = 1;
    last = intervals.size() - 1;
  }
  for (size_t i = first; i < last; ++i) {
    ranges.push_back({below(intervals[i].lo), below(intervals[i].hi)});
  }
  return ranges;
}

}  // namespace quorl
