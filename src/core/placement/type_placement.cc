/*
 * Works out the unfinished sources as a set difference, which relies on both sets being in
 * NodeIdLess order.
 */
#include "core/placement/type_placement.h"

#include <algorithm>

namespace quorl {

std::vector<NodeId> TypePlacement::nodes() const {
  std::vector<NodeId> unfinished;
  std::set_difference(sources.begin(), sources.end(), finished.begin(), finished.end(),
                      std::back_inserter(unfinished), NodeIdLess{});
  return unfinished;
}

}  // namespace quorl
