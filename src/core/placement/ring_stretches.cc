/*
 * Gathers cuts from rings and ranges in any order, then puts them in the form lookups need.
 */
#include "core/placement/ring_stretches.h"

#include <algorithm>

namespace quorl {

void RingStretches::cut_at(const Ring& ring) {
  cuts_.insert(cuts_.end(), ring.points().begin(), ring.points().end());
}

void RingStretches::cut_at(const std::vector<PointRange>& ranges) {
  for (const PointRange& range : ranges) {
    cuts_.push_back(range.start);
    cuts_.push_back(range.end);
  }
}

void RingStretches::seal() {
  std::sort(cuts_.begin(), cuts_.end());
  // unique drops only neighbouring repeats, hence the sort first: 9, 5, 9 becomes 5, 9.
  cuts_.erase(std::unique(cuts_.begin(), cuts_.end()), cuts_.end());
  buckets_.index(cuts_);
}

}  // namespace quorl
