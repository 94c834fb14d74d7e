// Move: the ways a key leaves this member, and how long each may take.
//
// A key runs on one member at a time. When it leaves this one, the kind of
// move decides what becomes of the message in hand and how long what waits
// for the key may wait. A hand-over (this member leaves, or the key moves
// to a member that just joined) lets the body finish the message in hand
// for up to leave_timeout, then cuts it; the new owner starts the key only
// once the old activation has ended, so what waits for the move waits that
// long beyond its write timeout. Every other move cuts the body where it
// stands: another member runs the key already, or may at any moment.
#pragma once

#include <cstdint>

#include "core/base/duration.h"

namespace quorl {

enum class Move : uint8_t {
  // The key moved to a member that takes no hand-over (a type hosted late,
  // a placement change): its activation here is cut.
  kRelease,
  // This member leaves cleanly: the new owner waits for the hand-over.
  kHandOverAtLeave,
  // The key moved to a member that joined lately, which waits for it.
  kHandOverAtJoin,
  // Another owner claimed the key on a replica of this member's.
  kFenced,
  // The key's lease here ran out and could not be renewed.
  kLeaseLost,
  // This member was held dead by the others: they have moved the key on.
  kHeldDead,
};

struct MoveBounds {
  // How long the old activation may run the message in hand; zero cuts it.
  Duration message_in_hand;
  // How long a message may wait on a member for the move to end, beyond
  // what it may wait for its key anyway (its write timeout).
  Duration waiting;
};

// Whether the old activation finishes the message in hand, and the new
// owner waits for it to end.
constexpr bool hands_over(Move move) { return move == Move::kHandOverAtLeave || move == Move::kHandOverAtJoin; }

// The bounds of `move` for a member whose leave_timeout is `leave_timeout`.
constexpr MoveBounds bounds_of(Move move, Duration leave_timeout) {
  if (hands_over(move)) return {leave_timeout, leave_timeout};
  return {Duration{}, Duration{}};
}

}  // namespace quorl
