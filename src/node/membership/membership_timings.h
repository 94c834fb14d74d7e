// MembershipTimings: the seven durations a member's membership runs by, and
// their defaults.
#pragma once

#include <optional>

#include "core/base/duration.h"

namespace quorl {

struct MembershipTimings {
  // How long a dead member stays dead before it is recorded as left; none
  // keeps dead members until they refute.
  std::optional<Duration> remove_after = Duration{60, 0};
  // The period of the heartbeat probes and of the table's expiry.
  Duration heartbeat{1, 0};
  // The silence after which a probed member is suspected.
  Duration suspect_after{5, 0};
  // The suspicion after which a member is dead.
  Duration dead_after{10, 0};
  // The period of the member-table sync (a client's sync_every).
  Duration anti_entropy{10, 0};
  // The period of the broadcast's graft timer, and its graft delay.
  Duration graft_after{0, 500000000};
  // The period of the overlay shuffle.
  Duration shuffle_every{30, 0};
};

}  // namespace quorl
