// RingStretches: the ring cut at every point of some rings and at both ends
// of some ranges. A ring lists a point's replicas alike for every point
// between two of its neighbouring points, and a range holds all of such a
// stretch or none of it, so whatever depends on a point only through those
// rings and ranges is the same across a stretch: a pass over many keys can
// work it out once per stretch instead of once per key.
#pragma once

#include <cstddef>
#include <vector>

#include "core/placement/point_buckets.h"
#include "core/placement/point_range.h"
#include "core/placement/ring.h"
#include "core/placement/ring_point.h"

namespace quorl {

class RingStretches {
 public:
  void cut_at(const Ring& ring);
  void cut_at(const std::vector<PointRange>& ranges);
  // Sorts the cuts; call once, after the last cut and before any lookup.
  void seal();

  // The stretch of `point`, from 0 to count() - 1: the points p with
  // cut[i - 1] < p <= cut[i], the points above the last cut making the
  // last stretch.
  size_t index_of(Point point) const { return buckets_.first_at_or_after(cuts_, point); }
  size_t count() const { return cuts_.size() + 1; }

 private:
  std::vector<Point> cuts_;  // ascending once sealed
  PointBuckets buckets_;     // over cuts_
};

}  // namespace quorl
