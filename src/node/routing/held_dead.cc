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
// member record that its sender held alive, and a member does not run what
// came to an incarnation held dead since: the ask fails as unprocessed (an
// asker that failed it already ignores the answer), the tell is reported
// dropped. A member learns that it was held dead from the others' records,
// which come after what waited for it; so at a turn that follows a stop
// long enough for the others to hold it dead, it takes its incarnation as
// held dead before it reads anything, and refutes at once with a higher
// one: the others send their newer messages to that one. What it had parked
// from other senders and what its activations had queued from them waited
// from before too.
#include <fmt/format.h>

#include <utility>

#include "node/runtime/node.h"

namespace quorl {

void Node::turn(const EnvelopeSender& transport, SteadyInstant now, double seconds) {
  now_ = now;
  const bool stopped = last_turn_ && now >= instant_after(*last_turn_, stop_after_);
  last_turn_ = now;
  if (stopped) came_back(transport, seconds);
}

void Node::came_back(const EnvelopeSender& transport, double seconds) {
  membership_->stopped(seconds);
  for (RoutedRequest& routed : parked_.take_sent_by_others(self())) {
    drop_held_dead(transport, std::move(routed));
  }
  if (!activations_.empty()) move_ownership_epoch();
  for (const ActorKey& key : activations_) {
    held_dead_queues_.insert(key);
    host_->release(key.actor, key.key);
  }
}

bool Node::sent_before_held_dead(const RoutedRequest& routed) const {
  if (!routed.to_incarnation) return false;
  const std::optional<uint64_t> held_dead = membership_->held_dead_through();
  return held_dead && *routed.to_incarnation <= *held_dead;
}

void Node::drop_held_dead(const EnvelopeSender& transport, RoutedRequest routed) {
  Outcome failure = unreached(routed.command);
  send_actors(transport,
              action::Fail{std::move(routed.command),
                           fmt::format("the node it was sent to, {}, may have been held dead since it was sent",
                                       log_name(self())),
                           std::move(failure)});
}

}  // namespace quorl
