// The inbound transfers of a node without a handoff service: there are none,
// so every key is placed by the current ring.
#pragma once

#include "node/placement/placement_view.h"

namespace quorl {

const InboundTransfers& no_transfers();

}  // namespace quorl
