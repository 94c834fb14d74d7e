// KeyLife: where a key stands on this member now, in one value.
//
// Every question of the form "may this member start, keep or run key k, and
// why does a message of k wait here" is answered from it: the route, the
// start of an activation's round, the tracking of an activation, what its
// expired writes do, the fence for a puller and the reason a message that
// waited too long gives. Node::key_state computes it; nothing else decides.
#pragma once

#include <cstdint>
#include <optional>

#include "core/membership/node_id.h"
#include "node/routing/key_move.h"

namespace quorl {

enum class KeyPhase : uint8_t {
  // This member has not joined its cluster: it owns nothing yet.
  kNotJoined,
  // This member owns the key and runs it.
  kRunning,
  // This member owns the key, and `previous` still hands it over: the key
  // starts, and its messages go on, once that member's activation ended.
  kAwaiting,
  // This member owns the key, and its activation's lease here ran out: its
  // messages wait until the lease is renewed.
  kLeaseLapsed,
  // The key is another member's (or no member's) now, and its activation
  // here has not ended: its messages wait for that end, to go on behind
  // what it had queued. `move` says how it leaves.
  kLeaving,
  // This member leaves, and holds the key's messages until the key's new
  // owner said it waits for them.
  kHeldForSuccessor,
  // This member is the key's candidate, but another one claimed the key,
  // or still holds it while a change of the members settles.
  kTakingOver,
  // Another member owns the key: `owner`.
  kElsewhere,
  // No member may own the key now.
  kOwnerless,
};

struct KeyLife {
  KeyPhase phase = KeyPhase::kNotJoined;
  // The key's owner now, as this member sees it; this member when it owns it.
  std::optional<NodeId> owner;
  // kAwaiting: the member that hands the key over.
  std::optional<NodeId> previous;
  // kAwaiting, kLeaving and kHeldForSuccessor: the hand-over under way, if
  // any (a key leaving without one is cut).
  std::optional<Move> move;
  // kOwnerless: whether the key has a candidate, which this member turned
  // down while it sees no more than half of the members alive.
  bool in_minority = false;

  // Whether this member owns the key now, to run it or once it may.
  bool owned_here() const {
    return phase == KeyPhase::kRunning || phase == KeyPhase::kAwaiting || phase == KeyPhase::kLeaseLapsed;
  }
  // Whether the key's messages wait here for a hand-over to end.
  bool waits_for_hand_over() const {
    return (phase == KeyPhase::kHeldForSuccessor || phase == KeyPhase::kAwaiting || phase == KeyPhase::kLeaving) && move && hands_over(*move);
  }
};

}  // namespace quorl
