// Where a key stands on this node (key_life.h), and what is read from it:
// the route of its messages, and what a message that waited too long for
// the key says it waited for.
#include <fmt/format.h>

#include "core/placement/pinned_key.h"
#include "node/routing/owner_target.h"
#include "node/runtime/node.h"

namespace quorl {

KeyLife Node::key_state(std::string_view actor, std::string_view key) const {
  KeyLife life;
  if (!membership_->joined()) return life;
  // One lookup serves both the owner and, unless a change of the type's
  // placement is pending, the candidate on the current ring.
  const std::optional<NodeId> placed = placement_owner(placement_, actor, key, hosted_, handoff_);
  life.owner = current_owner_from(placed, actor, key);
  const ActorKeyView viewed{actor, key};
  if (life.owner == self()) {
    life.phase = KeyPhase::kRunning;
    if (handovers_.awaits_any() && !pinned_address(key)) {
      std::optional<NodeId> previous = previous_owner(actor, key);
      const bool sent_there =
          previous && last_sends_.size() > 0 && last_sends_.out_at(viewed, *previous, now_);
      if (previous && *previous != self() && handovers_.awaits(*previous, viewed, sent_there)) {
        life.phase = KeyPhase::kAwaiting;
        life.move = holds_leaving(*previous) ? Move::kHandOverAtLeave : Move::kHandOverAtJoin;
        life.previous = std::move(previous);
        return life;
      }
    }
    if (lease_lapsed(actor, key)) life.phase = KeyPhase::kLeaseLapsed;
    return life;
  }
  // A key that moved away waits until its activation here has ended and
  // handed back what it had queued: the new owner gets a sender's older
  // messages first.
  if (activations_.contains(viewed)) {
    life.phase = KeyPhase::kLeaving;
    life.move = handovers_.handing_move(viewed);
    return life;
  }
  const std::optional<NodeId> candidate = ring_owner_from_placed(placement_, actor, key, hosted_, placed);
  std::optional<NodeId> owner = owner_target(candidate, key, self(), true, quorate_);
  if (!owner) {
    life.phase = KeyPhase::kOwnerless;
    life.owner.reset();
    life.in_minority = candidate.has_value();
    return life;
  }
  if (*owner == self()) {
    life.phase = KeyPhase::kTakingOver;
    return life;
  }
  life.phase = KeyPhase::kElsewhere;
  if (holds_for_successor(actor, key, *owner)) {
    life.phase = KeyPhase::kHeldForSuccessor;
    life.move = Move::kHandOverAtLeave;
  }
  life.owner = std::move(owner);
  return life;
}

RouteTarget Node::route_of(std::string_view actor, std::string_view key, const KeyLife& life) const {
  switch (life.phase) {
    case KeyPhase::kRunning:
      return route::Here{};
    case KeyPhase::kElsewhere:
      // The queue of an activation that handed the key over goes on as
      // handed over however long the activation took to end (a loop that
      // stalled past the join's first steps): the new owner waits for it,
      // and it comes ahead of the senders' later messages.
      return route::Remote{*life.owner,
                           hands_over(way_out(life.owner, Move::kRelease)) || handovers_.just_handed(ActorKeyView{actor, key}),
                           cut_off(*life.owner)};
    case KeyPhase::kOwnerless:
      return route::NoOwner{no_owner_reason(actor, key, life.in_minority)};
    default:
      return route::NotYet{};
  }
}

// A candidate that owner_target turned down is this node, while it sees no
// more than half of the members alive: it may be the smaller side of a
// partition, whose writes the larger side would never see.
std::string Node::no_owner_reason(std::string_view actor, std::string_view key, bool in_minority) const {
  if (in_minority) {
    // Counted as the membership counts them: a member that leaves or left
    // is none of them.
    size_t alive = 0;
    size_t members = 0;
    for (const MemberRow& row : membership_->members()) {
      alive += row.status == MemberStatus::alive;
      members += row.status != MemberStatus::leaving && row.status != MemberStatus::left;
    }
    return fmt::format("this node sees {} of the {} members alive, not more than half, and owns no key until "
                       "more are",
                       alive, members);
  }
  std::string reason = placement_candidates(placement_, actor, key, hosted_, handoff_).empty()
                           ? fmt::format("no member hosts {}", actor)
                           : fmt::format("every replica of {}/{} is dead or leaving", actor, key);
  if (retry_.shutting_down()) return fmt::format("{}: {}", kNoMemberLeft, reason);
  return reason;
}

std::string Node::waited_out_reason(const RoutedRequest& routed) const {
  const std::string_view actor = actor_of(routed.command);
  const std::string_view key = key_of(routed.command);
  const KeyLife life = key_state(actor, key);
  const std::string here = log_name(self());
  const double write_timeout = write_timeout_of(actor).as_seconds();
  const std::string waited =
      life.waits_for_hand_over()
          ? fmt::format("waited out the write timeout ({:g} s) and a hand-over's leave_timeout ({:g} s)",
                        write_timeout, bounds_of(*life.move, leave_timeout_).waiting.as_seconds())
          : fmt::format("waited out the write timeout ({:g} s)", write_timeout);
  const auto named = [](const std::optional<NodeId>& node, std::string_view otherwise) {
    return node ? log_name(*node) : std::string(otherwise);
  };
  switch (life.phase) {
    case KeyPhase::kNotJoined:
      return fmt::format("{} {} to join its cluster", here, waited);
    case KeyPhase::kAwaiting:
      return fmt::format("its owner, {}, {} for {} to hand the key over, {}", here, waited,
                         named(life.previous, "its previous owner"),
                         life.move == Move::kHandOverAtLeave ? "as it leaves" : "as the key moved here at a join");
    case KeyPhase::kLeaseLapsed:
      return fmt::format("its owner, {}, {} to renew the key's lease with its replicas", here, waited);
    case KeyPhase::kRunning: {
      const NodeId* sender = returned_.size() == 0 ? nullptr : numbered_sender(routed);
      if (sender != nullptr && returned_.oldest_out(ActorKeyView{actor, key}, *sender, now_) <
                                   std::get<command::Deliver>(routed.command).sent) {
        return fmt::format("its owner, {}, {} for the older messages of its sender that it had handed back",
                           here, waited);
      }
      return fmt::format("its owner, {}, {}", here, waited);
    }
    case KeyPhase::kLeaving:
      return fmt::format("{} {} for the key's activation there to end, to pass it on to {}", here, waited,
                         life.owner ? "its owner, " + log_name(*life.owner) : std::string("its next owner"));
    case KeyPhase::kTakingOver:
      if (const NodeId* claimant = outside_claimant(actor, key)) {
        return fmt::format("its owner, {}, {} while {} claimed the key too", here, waited, log_name(*claimant));
      }
      return fmt::format("its owner, {}, {} to take the key over from {}", here, waited,
                         named(life.owner, "its last replicas"));
    case KeyPhase::kOwnerless:
      return no_owner_reason(actor, key, life.in_minority);
    case KeyPhase::kHeldForSuccessor:
    case KeyPhase::kElsewhere:
      break;
  }
  return fmt::format("{} {} to pass it on to its owner, {}", here, waited, named(life.owner, "its next owner"));
}

}  // namespace quorl
