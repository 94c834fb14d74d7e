/*
 * Narrows a placement's owner to one this node may act on; another node's ownership passes whether
 * or not this one is quorate.
 */
#include "node/routing/owner_target.h"

#include "core/placement/pinned_key.h"

namespace quorl {

std::optional<NodeId> owner_target(const std::optional<NodeId>& owner, std::string_view key,
                                   const NodeId& self, bool joined, bool quorate) {
  if (!joined || !owner) return std::nullopt;
  if (*owner == self && !quorate && !pinned_address(key)) return std::nullopt;
  return owner;
}

}  // namespace quorl
