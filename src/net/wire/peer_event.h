// PeerEvent: what the transport tells its node about a peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/membership/node_id.h"

namespace quorl {

// An envelope that was never written to any connection.
struct Undelivered {
  std::string channel;
  Bytes payload;

  friend bool operator==(const Undelivered&, const Undelivered&) = default;
};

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
  // Of an Unreachable: the envelopes for the node that were dropped, in the
  // order sent. The node may send them on elsewhere.
  std::vector<Undelivered> undelivered = {};

  friend bool operator==(const PeerEvent&, const PeerEvent&) = default;
};

}  // namespace quorl
