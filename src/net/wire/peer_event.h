// PeerEvent: what the transport tells its node about a peer.
#pragma once

#include <cstdint>

#include "core/membership/node_id.h"

namespace quorl {

struct PeerEvent {
  enum class Kind : uint8_t {
    // The connection registered for the node closed while the pool was open.
    Lost = 0,
    // An envelope for the node identity was dropped undelivered: its dial
    // failed, or its address now belongs to a node of another identity.
    Unreachable = 1,
  };

  Kind kind;
  NodeId node;

  friend bool operator==(const PeerEvent&, const PeerEvent&) = default;
};

}  // namespace quorl
