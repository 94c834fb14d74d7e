#include "core/placement/type_placement.h"

#include <algorithm>

namespace quorl {

std::vector<NodeId> TypePlacement::nodes() const {
  std::vector<NodeId> unfinished;
  std::set_difference(sources.begin(), sources.end(), finished.begin(), finished.end(),
                      std::back_inserter(unfinished), NodeIdLess{});
  return unfinished;
}

bool TypePlacement::is_short(Point point) const {
  if (!any_contains(ranges, point)) return false;
  // Routing asks this of every key it sends into a gained range: the
  // previous replicas are counted as the ring walks them, without a list.
  uint64_t previous = 0;
  uint64_t arrived = 0;
  ring.visit_replicas(point, replicas, [&](const NodeId& node) {
    ++previous;
    arrived += complete.contains(node);
    return true;
  });
  if (previous == 0) return threshold != 0;
  return arrived < threshold;
}

}  // namespace quorl
