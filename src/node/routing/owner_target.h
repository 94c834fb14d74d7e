// owner_target: whether a key's work may go to the owner its placement names.
#pragma once

#include <optional>
#include <string_view>

#include "core/membership/node_id.h"

namespace quorl {

// The node a key's work goes to: none before the join or without an owner,
// and none when the owner is this node while it is not quorate, unless the
// key is pinned (a node whose membership stayed unsettled past its grace
// claims no ordinary key); otherwise the owner.
std::optional<NodeId> owner_target(const std::optional<NodeId>& owner, std::string_view key,
                                   const NodeId& self, bool joined, bool quorate);

}  // namespace quorl
