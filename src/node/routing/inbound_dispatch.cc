// Inbound dispatch: each envelope goes to the part of the node that owns its
// channel; an envelope that does not decode, or comes on a channel the node
// does not speak, is dropped.
#include "node/runtime/node.h"

namespace quorl {

void Node::dispatch_inbound(const NodeContext&, std::string_view channel, ByteView payload,
                            double now) {
  if (channel == "membership") (void)membership_->receive(payload, now);
}

}  // namespace quorl
