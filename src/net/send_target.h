// SendTarget: the peer an envelope is for, named by its identity or, before
// the node knows it (a seed), by its address alone.
#pragma once

#include <string>
#include <variant>

#include "core/membership/node_id.h"

namespace quorl {

// A NodeId may lack an address (a client): such a peer is reached only over
// a connection it opened itself.
using SendTarget = std::variant<NodeId, std::string>;

}  // namespace quorl
