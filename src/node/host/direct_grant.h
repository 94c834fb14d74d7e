// DirectGrant: what a node vouches for when it hands its loop a request, so
// that the loop may deliver its own later messages for the key without it.
//
// The node owns the key for as long as its ownership epoch (NodeHandle)
// stays `epoch`, and it has passed on every message for the key among the
// first `routes` Route commands its loop queued. A loop that queued none for
// the key after those, and finds the key's activation running, hands the
// activation its next message itself before `lease_until` (the end of the
// key's lease here, on the run time's clock): nothing of its own for the
// key is left behind in the node for that message to overtake, and no
// other node answers the key meanwhile.
#pragma once

#include <cstdint>

#include "net/runtime/clock.h"

namespace quorl {

struct DirectGrant {
  uint64_t epoch = 0;
  uint64_t routes = 0;
  SteadyInstant lease_until{};

  friend bool operator==(const DirectGrant&, const DirectGrant&) = default;
};

}  // namespace quorl
