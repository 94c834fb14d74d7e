// What waited for a member that the others held dead. A member that stops
// (SIGSTOP, a debugger, a suspended machine) or is cut off long enough is
// held dead: its askers fail what they sent it as unprocessed, and its keys'
// next replicas take them and read the senders' newer messages. What was
// sent to it before still waits in its socket buffers, its parked messages
// and its activations' queues, and it reads that once it goes on. Run then,
// as the key's owner again, an ask answered "did not process the message"
// would be processed after all, and a sender's older messages read after its
// newer ones.
//
// So every request sent on "actors" names the incarnation of the receiver's
// member record that its sender held alive, and a member runs nothing that
// came to an incarnation of it that was, or may have been, held dead since:
// it hands the request back to its origin, naming that incarnation. The
// origin alone knows whether it held the member dead at that incarnation,
// failing the ask and sending its newer messages elsewhere: then it gives
// the request up (the ask fails as unprocessed again, which an asker that
// failed it ignores; the tell is reported dropped), else it routes it again,
// as it does any request handed back, and the member keeps the sender's
// later messages behind it.
//
// A member learns that it was held dead from the others' records, which
// come after what waited for it; so at a turn that follows a stop long
// enough for the others to hold it dead, it takes its incarnation as held
// dead before it reads anything, and refutes at once with a higher one: the
// others send their newer messages to that one. What it had parked from
// other senders and what its activations had queued from them waited from
// before too.
//
// A member that ran on while the others held it dead (the other side of a
// cut, which heals) learns it only from their records, and then gives up
// what waited for it from before in the same way, before the change of
// members reaches a key. A message of another sender that comes to the old
// incarnation meanwhile goes back behind that sender's older messages that
// wait for its key here, parked or in the activation let go: handed back
// at once, it would reach its sender first, which would then send the
// older ones on after the newer messages it sent elsewhere.
//
// Its loop goes on at the same moment as the node, and a body there reads
// nothing until that turn, nor after it in an activation from before it
// (node/command/node_turns.h): a message the node delivered just before the
// stop would be read by a body the others took for dead, while another
// member runs the key.
#include <utility>

#include "node/routing/unanswered_ask.h"
#include "node/runtime/node.h"

namespace quorl {

void Node::turn(const EnvelopeSender& transport, SteadyInstant now, double seconds) {
  now_ = now;
  if (handle_.turns()->begin(now, stop_after_)) came_back(transport, seconds);
}

void Node::came_back(const EnvelopeSender& transport, double seconds) {
  membership_->stopped(seconds);
  give_up_what_waited(transport);
}

void Node::learned_held_dead(const EnvelopeSender& transport) {
  const std::optional<uint64_t> held = membership_->held_dead_through();
  if (!held || (gave_up_through_ && *gave_up_through_ >= *held)) return;
  give_up_what_waited(transport);
}

void Node::give_up_what_waited(const EnvelopeSender& transport) {
  gave_up_through_ = membership_->held_dead_through();
  for (RoutedRequest& routed : parked_.take_sent_by_others(self())) {
    hand_back_held_dead(transport, std::move(routed));
  }
  for (const ActorKey& key : activations_) {
    held_dead_queues_.insert(key);
    let_go(key, Move::kHeldDead);
  }
}

bool Node::sent_before_held_dead(const RoutedRequest& routed) const {
  if (!routed.to_incarnation) return false;
  const std::optional<uint64_t> held_dead = membership_->held_dead_through();
  return held_dead && *routed.to_incarnation <= *held_dead;
}

void Node::hand_back_held_dead(const EnvelopeSender& transport, RoutedRequest routed) {
  if (routed.origin == self()) {
    // Another sender's message that came back from this node's loop, which
    // had it from before: it goes back to that sender, as sent to the
    // incarnation that may have been held dead.
    auto& deliver = std::get<command::Deliver>(routed.command);
    routed.origin = *std::exchange(deliver.sender, std::nullopt);
    routed.to_incarnation = membership_->held_dead_through();
  }
  NodeId origin = routed.origin;
  send_actors(transport, action::Send{actors::WrongOwner{std::move(routed)}, std::move(origin)});
}

bool Node::gave_up_held_dead(const EnvelopeSender& transport, RoutedRequest& routed, const NodeId* peer) {
  if (peer == nullptr || !routed.to_incarnation || !membership_->held_dead(*peer, *routed.to_incarnation)) {
    return false;
  }
  // An ask still remembered for the peer was sent after this node failed
  // the peer's asks, as it held the peer alive again at that incarnation
  // (a stale table can hold a live member dead for a moment): its asker was
  // told nothing, so it goes out again.
  if (const auto* deliver = std::get_if<command::Deliver>(&routed.command);
      deliver && deliver->reply && deliver->reply->node == self()) {
    const auto pending = pending_asks_.find(deliver->reply->id);
    if (pending != pending_asks_.end() && pending->second.owner == *peer) return false;
  }
  Outcome failure = unreached(routed.command);
  send_actors(transport, action::Fail{std::move(routed.command), unreachable_reason(*peer), std::move(failure)});
  return true;
}

}  // namespace quorl
