/*
 * Compares node sets to tell which sources are still unfinished and which points lack enough
 * complete replicas.
 */
#include "core/type_placement.h"

#include <algorithm>

namespace quorl {

std::vector<NodeId> TypePlacement::nodes() const {
  std::vector<NodeId> unfinished;
  // Both sets must iterate in NodeIdLess order for this merge.
  std::set_difference(sources.begin(), sources.end(), finished.begin(), finished.end(),
                      std::back_inserter(unfinished), NodeIdLess{});
  return unfinished;
}

bool TypePlacement::is_short(Point point) const {
  if (!any_contains(ranges, point)) return false;
  const std::vector<NodeId> previous = ring.replicas(point, replicas);
  if (previous.empty()) return threshold != 0;
  const auto arrived = static_cast<uint64_t>(std::count_if(
      previous.begin(), previous.end(), [this](const NodeId& node) { return complete.contains(node); }));
  // With threshold 2, one complete replica of three is short.
  return arrived < threshold;
}

}  // namespace quorl
