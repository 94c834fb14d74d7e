// Routing to owners: where a key's messages go, and carrying out the one step
// the node takes with each: deliver it to the loop, send it on "actors",
// park it, cancel it, or fail it. Asks sent on "actors" are remembered, so
// that one whose owner dies, leaves or is replaced fails at once; answers go
// back through the loop of a local asker or as a Reply on "replies".
#include <fmt/format.h>

#include <set>
#include <utility>

#include "core/base/overloaded.h"
#include "node/routing/owner_target.h"
#include "node/routing/unanswered_ask.h"
#include "node/runtime/node.h"
#include "node/wire/actors_codec.h"
#include "node/wire/replies_codec.h"

namespace quorl {

void Node::route_request(const EnvelopeSender& transport, Command&& request) {
  const bool queued = parked_.contains(ActorKeyView{actor_of(request), key_of(request)});
  RoutedRequest routed{std::move(request), self(), 1};
  if (!held_dead_queues_.empty() && first_sender(routed) != self() &&
      held_dead_queues_.contains(ActorKeyView{actor_of(routed.command), key_of(routed.command)})) {
    // Another sender's message that the key's activation had queued before
    // this node came back.
    hand_back_held_dead(transport, std::move(routed));
    return;
  }
  if (queued) {
    send_actors(transport, action::Park{std::move(routed), Duration{}});
    return;
  }
  const RouteTarget target =
      follow_last_send(routed, route(actor_of(routed.command), key_of(routed.command)));
  if (awaits_last_send(ActorKeyView{actor_of(routed.command), key_of(routed.command)}, target)) {
    // Its key's newest message may still come back from where it went:
    // this one goes behind it, as the parked ones do.
    send_actors(transport, action::Park{std::move(routed), Duration{}});
    return;
  }
  send_actors(transport, retry_.wrap(std::move(routed), target));
}

namespace {

// The message of a request that this node numbered and sent first.
const command::Deliver* own_numbered(const RoutedRequest& routed, const NodeId& self) {
  const auto* deliver = std::get_if<command::Deliver>(&routed.command);
  if (deliver == nullptr || deliver->sent == 0 || deliver->sender || routed.origin != self) return nullptr;
  return deliver;
}

}  // namespace

RouteTarget Node::follow_last_send(const RoutedRequest& routed, RouteTarget target) const {
  if (last_sends_.size() == 0 || own_numbered(routed, self()) == nullptr) return target;
  const auto* remote = std::get_if<route::Remote>(&target);
  if (remote == nullptr && !std::holds_alternative<route::Here>(target)) return target;
  const ActorKeyView key{actor_of(routed.command), key_of(routed.command)};
  const NodeId* followed = last_sends_.followed(key, now_);
  if (followed == nullptr || (remote != nullptr && remote->node == *followed)) return target;
  // A node that leaves, or may be dead, is not followed: the one leaving
  // passes on what reaches it, and the other may take it with it. But a
  // view that holds it suspect or dead at an incarnation older than the
  // one the newest message went to lags behind that message (a Client's
  // table from a member that has not heard the node refute): sent
  // elsewhere on its word, the next message would be read before the
  // newest one, which the node may still hand back.
  const auto member = placement_.members().find(*followed);
  if (member == placement_.members().end()) return target;
  const MemberStatus status = member->second.status;
  if (status != MemberStatus::alive && !((status == MemberStatus::suspect || status == MemberStatus::dead) &&
                                         lags_behind_last_send(key, *followed))) {
    return target;
  }
  return route::Remote{*followed, false};
}

std::optional<uint64_t> Node::addressed_incarnation(const RoutedRequest& routed, const NodeId& to) const {
  std::optional<uint64_t> incarnation = membership_->incarnation_of(to);
  if (last_sends_.size() == 0 || own_numbered(routed, self()) == nullptr) return incarnation;
  // A message that follows the key's newest one goes to the incarnation
  // that one went to, also while this node's view lags behind it: that
  // incarnation takes it behind the newest one, where it would hand back
  // one addressed to an incarnation it was held dead at at once, ahead of
  // the newest.
  const ActorKeyView key{actor_of(routed.command), key_of(routed.command)};
  const NodeId* followed = last_sends_.followed(key, now_);
  if (followed == nullptr || *followed != to) return incarnation;
  const std::optional<uint64_t> sent_to = last_sends_.followed_incarnation(key, now_);
  if (sent_to && (!incarnation || *incarnation < *sent_to)) return sent_to;
  return incarnation;
}

bool Node::lags_behind_last_send(const ActorKeyView& key, const NodeId& followed) const {
  const std::optional<uint64_t> sent_to = last_sends_.followed_incarnation(key, now_);
  const std::optional<uint64_t> held = membership_->incarnation_of(followed);
  return sent_to && held && *held < *sent_to;
}

bool Node::awaits_last_send(const ActorKeyView& key, const RouteTarget& target) const {
  if (last_sends_.size() == 0) return false;
  if (const auto* remote = std::get_if<route::Remote>(&target)) {
    return last_sends_.awaits(key, remote->node, now_);
  }
  return std::holds_alternative<route::Here>(target) && last_sends_.awaits(key, self(), now_);
}

void Node::note_sent(const RoutedRequest& routed, const NodeId& to) {
  const command::Deliver* deliver = own_numbered(routed, self());
  if (deliver == nullptr) return;
  if (to == self()) {
    // Delivered here, it comes back from nowhere.
    if (last_sends_.size() > 0) last_sends_.forget(ActorKeyView{deliver->actor, deliver->key});
    return;
  }
  last_sends_.sent(ActorKey{deliver->actor, deliver->key}, to, deliver->sent, now_,
                   write_timeout_of(deliver->actor), routed.to_incarnation);
}

void Node::note_came_back(const RoutedRequest& routed, const NodeId& from) {
  const command::Deliver* deliver = own_numbered(routed, self());
  if (deliver == nullptr || last_sends_.size() == 0) return;
  last_sends_.came_back(ActorKeyView{deliver->actor, deliver->key}, from, deliver->sent, now_);
}

bool Node::answered_already(const RoutedRequest& routed) const {
  const auto* deliver = std::get_if<command::Deliver>(&routed.command);
  return routed.origin == self() && deliver != nullptr && deliver->reply && deliver->reply->node == self() &&
         !pending_asks_.contains(deliver->reply->id);
}

void Node::cancel_ask(const EnvelopeSender& transport, node_command::CancelAsk cancel) {
  // The member an ask went to holds it while its body handles it, also
  // once the key's owner has changed (it hands the key over only once that
  // message is done): the cancel goes there, and to the owner now.
  std::optional<NodeId> sent_to;
  if (const auto* request = std::get_if<RequestTarget>(&cancel.target);
      request && request->node == self()) {
    if (auto pending = pending_asks_.find(request->id); pending != pending_asks_.end()) {
      sent_to = std::move(pending->second.owner);
      pending_asks_.erase(pending);
    }
  }
  actors::Cancel envelope{std::move(cancel.actor), std::move(cancel.key), std::move(cancel.target)};
  // A message that never left this node needs no cancel.
  if (parked_.unpark(envelope)) return;
  const RouteTarget target = route(envelope.actor, envelope.key);
  std::optional<NodeId> owner;
  if (const auto* remote = std::get_if<route::Remote>(&target)) {
    owner = remote->node;
  } else if (!std::holds_alternative<route::NoOwner>(target)) {
    owner = self();
  }
  if (sent_to && sent_to != owner) send_actors(transport, action::Send{envelope, *sent_to});
  if (owner) send_actors(transport, action::Send{std::move(envelope), std::move(*owner)});
}

void Node::send_actors(const EnvelopeSender& transport, RoutingAction action) {
  std::visit(
      Overloaded{
          [&](action::Send& send) {
            if (auto* routed = std::get_if<actors::Routed>(&send.envelope)) {
              routed->request.to_incarnation =
                  send.to == self() ? std::nullopt : addressed_incarnation(routed->request, send.to);
            }
            // An ask this node sends itself is answered on its own loop, which
            // never tells the node: only one that leaves it is remembered, also
            // one passed on here that goes back to the node that passed it.
            // One sent on for another node's asker is that node's to fail: its
            // number may be one of this node's own asks too.
            if (const RoutedRequest* request = request_of(send.envelope); request && send.to != self()) {
              const auto* deliver = std::get_if<command::Deliver>(&request->command);
              if (deliver && deliver->reply && deliver->reply->node == self() &&
                  (request->origin == self() || std::holds_alternative<actors::WrongOwner>(send.envelope))) {
                Outcome failure = unreached(request->command);
                std::get<outcome::Unreached>(failure).reach = outcome::Reach::kUnanswered;
                pending_asks_.insert_or_assign(deliver->reply->id,
                                               PendingAsk{send.to, std::move(failure)});
              }
            }
            if (const auto* routed = std::get_if<actors::Routed>(&send.envelope)) {
              note_sent(routed->request, send.to);
            }
            note_passed_on(send.envelope, send.to);
            if (send.to == self()) {
              if (const RoutedRequest* request = request_of(send.envelope)) {
                ++looping_back_[ActorKey{actor_of(request->command), key_of(request->command)}];
              }
            }
            if (const auto* refused = std::get_if<actors::WrongOwner>(&send.envelope)) {
              note_returned(refused->routed);
            }
            // A send the pool refuses is lost; an ask ends by its own
            // time-out.
            outgoing_.clear();
            write_actors_envelope_to(outgoing_, send.envelope);
            send_outgoing(transport, send.to, "actors");
          },
          [&](action::DeliverHere& deliver) {
            std::optional<DirectGrant> grant =
                direct_grant(actor_of(deliver.request), key_of(deliver.request));
            host_->deliver(std::move(deliver.request), grant);
          },
          [&](action::Park& park) {
            const auto* deliver = std::get_if<command::Deliver>(&park.routed.command);
            if (park.routed.origin == self() && deliver && deliver->reply && deliver->reply->node == self()) {
              pending_asks_.erase(deliver->reply->id);
            }
            if (parked_.full() || parked_.over_budget(park.routed)) {
              Outcome failure = unreached(park.routed.command);
              std::string reason =
                  parked_.full()
                      ? fmt::format("{} messages wait on this node for their keys already",
                                    ParkedMessages::kCapacity)
                      : fmt::format("messages of {} bytes wait on this node for their keys already",
                                    parked_.bytes());
              send_actors(transport, action::Fail{std::move(park.routed.command), std::move(reason),
                                                  std::move(failure)});
              return;
            }
            const Duration timeout = write_timeout_of(actor_of(park.routed.command));
            const ActorKey key{actor_of(park.routed.command), key_of(park.routed.command)};
            parked_.park(std::move(park.routed), now_, park.delay, timeout, park.ahead);
            if (lease_lapsed(key.actor, key.key)) renew_lease(key);
          },
          [&](action::CancelHere& cancel) {
            parked_.unpark(cancel.cancel);
            host_->cancel(cancel.cancel.actor, cancel.cancel.key, cancel.cancel.request);
          },
          [&](action::Fail& failed) {
            auto* deliver = std::get_if<command::Deliver>(&failed.request);
            if (deliver && deliver->reply) {
              // The asker learns why, as the log of a dropped tell does.
              if (auto* unreached = std::get_if<outcome::Unreached>(&failed.outcome);
                  unreached && unreached->reason.empty()) {
                unreached->reason = failed.reason;
              }
              send_reply(transport, *deliver->reply, std::move(failed.outcome));
              return;
            }
            // A start is no message of the program's: the messages sent after
            // it are answered or reported each.
            if (deliver == nullptr) return;
            host_->observe(observer_event::MessageDropped{
                actor_of(failed.request), key_of(failed.request), std::move(failed.reason)});
          },
      },
      action);
}

void Node::note_returned(const RoutedRequest& routed) {
  const NodeId* sender = numbered_sender(routed);
  if (sender == nullptr) return;
  const auto& deliver = std::get<command::Deliver>(routed.command);
  returned_.note(ActorKey{deliver.actor, deliver.key}, *sender, deliver.sent, now_,
                    OwnerRetry::delay_after(routed.attempt), write_timeout_of(deliver.actor));
}

std::optional<DirectGrant> Node::direct_grant(std::string_view actor, std::string_view key) const {
  const ActorKeyView viewed{actor, key};
  if (retry_.shutting_down() || parked_.contains(viewed) || looping_back_.contains(viewed) ||
      released_keys_.contains(viewed)) {
    return std::nullopt;
  }
  DirectGrant grant{handle_.ownership_epoch(), routes_taken_};
  if (const auto lease = replication_.lease_end(actor, key, now_)) grant.lease_until = *lease;
  return grant;
}

bool Node::lease_lapsed(std::string_view actor, std::string_view key) const {
  return activations_.contains(ActorKeyView{actor, key}) && replication_.lease_lapsed(actor, key, now_);
}

void Node::renew_lease(const ActorKey& key) {
  if (const auto plan = write_plan(key.actor, key.key)) replication_.renew(key, *plan, now_);
}

void Node::end_lapsed_leases(const EnvelopeSender& transport) {
  bool moved = !replication_.take_renewed().empty();
  for (const ActorKey& key : replication_.take_lease_lost()) {
    moved = true;
    if (!activations_.contains(key)) continue;
    let_go(key, way_out(key, Move::kLeaseLost));
  }
  if (moved) flush_parked(transport);
}

void Node::send_reply(const EnvelopeSender& transport, const RequestRef& target, Outcome outcome) {
  const auto* request = std::get_if<RequestTarget>(&target);
  if (!request) return;
  if (request->node == self()) {
    pending_asks_.erase(request->id);
    host_->answer(static_cast<uint64_t>(request->id), std::move(outcome));
    return;
  }
  outgoing_.clear();
  write_reply_to(outgoing_, request->id, outcome);
  send_outgoing(transport, request->node, "replies");
}

void Node::send_outgoing(const EnvelopeSender& transport, const NodeId& to, std::string_view channel) {
  transport.send(to, channel, outgoing_.view());
  if (outgoing_.capacity() > kKeptOutgoingBytes) outgoing_ = MsgWriter();
}

void Node::fail_pending_asks(const std::map<NodeId, std::string, NodeIdLess>& reasons) {
  if (reasons.empty()) return;
  std::vector<std::pair<int64_t, Outcome>> failed;
  for (const auto& [id, ask] : pending_asks_) {
    const auto reason = reasons.find(ask.owner);
    if (reason == reasons.end()) continue;
    failed.emplace_back(id, ask.failure);
    if (auto* unreached = std::get_if<outcome::Unreached>(&failed.back().second)) {
      unreached->reason = reason->second;
    }
  }
  for (auto& [id, failure] : failed) {
    pending_asks_.erase(id);
    host_->answer(static_cast<uint64_t>(id), std::move(failure));
  }
}

void Node::fail_asks_to_retired(const std::vector<MemberRow>& rows) {
  std::map<NodeId, std::string, NodeIdLess> reasons;
  std::set<NodeId, NodeIdLess> checked;
  for (const auto& [id, ask] : pending_asks_) {
    if (!checked.insert(ask.owner).second || membership_->passes_asks_on(ask.owner)) continue;
    if (std::optional<std::string> reason = why_unanswered(ask.owner, rows)) {
      reasons.emplace(ask.owner, std::move(*reason));
    } else if (membership_->left(ask.owner)) {
      reasons.emplace(ask.owner, left_reason(ask.owner));
    }
  }
  fail_pending_asks(reasons);
}

void Node::flush_parked(const EnvelopeSender& transport) {
  const SteadyInstant now = now_;
  for (const ActorKey& key : parked_.keys()) {
    const KeyLife life = key_state(key);
    const RouteTarget target = route_of(key.actor, key.key, life);
    // What waits behind the queue of an activation let go as held dead
    // goes on once that queue went back.
    const bool not_yet = std::holds_alternative<route::NotYet>(target) ||
                         awaits_last_send(ActorKeyView{key.actor, key.key}, target) ||
                         (!held_dead_queues_.empty() && held_dead_queues_.contains(key));
    // What waits for a hand-over waits as long as the hand-over may take.
    const Duration move_wait =
        not_yet && life.waits_for_hand_over() ? bounds_of(*life.move, leave_timeout_).waiting : Duration{};
    for (ParkedMessages::Taken& taken : parked_.take_key(key, not_yet, now, move_wait)) {
      if (taken.expired) {
        Outcome failure = unreached(taken.routed.command);
        std::string reason = waited_out_reason(taken.routed);
        send_actors(transport, action::Fail{std::move(taken.routed.command), std::move(reason),
                                            std::move(failure)});
        continue;
      }
      if (first_sender(taken.routed) != self() && sent_before_held_dead(taken.routed)) {
        hand_back_held_dead(transport, std::move(taken.routed));
        continue;
      }
      const RouteTarget followed = follow_last_send(taken.routed, target);
      if (std::holds_alternative<route::Here>(followed)) {
        release_here(std::move(taken.routed));
      } else {
        send_actors(transport, route_on(std::move(taken.routed), followed));
      }
    }
    // Messages that waited for a hand-over may find the lease of the key's
    // idle activation lapsed once the wait ended; only a message's parking
    // renews it, and these parked before it lapsed.
    if (life.phase == KeyPhase::kLeaseLapsed && parked_.contains(ActorKeyView{key.actor, key.key})) {
      renew_lease(key);
    }
  }
  parked_.checked(now);
}

RouteTarget Node::for_origin(const NodeId& origin, RouteTarget target) const {
  // A leave is the origin's own word, asked of the membership (the placement
  // may have dropped the origin already); a member this node holds dead may
  // be alive on the larger side of a partition, which routes what it hands
  // back.
  if (auto* none = std::get_if<route::NoOwner>(&target); none && origin != self()) {
    none->origin_gone = membership_->passes_asks_on(origin) || membership_->left(origin);
  }
  return target;
}

RoutingAction Node::route_on(RoutedRequest routed, const RouteTarget& target) const {
  if (std::holds_alternative<route::NoOwner>(target)) {
    const NodeId origin = routed.origin;
    return retry_.wrap(std::move(routed), for_origin(origin, target));
  }
  // Another live node's message that the key's activation here returned
  // goes back to that node, as one that parked here from it does, when the
  // key moves to a member that takes no handover from this node: its sender
  // sends it on ahead of its later messages. Sent on as this node's own, it
  // would take a way of its own (to a member this node's view names for a
  // moment, which sends it back here), which those could overtake.
  const auto* remote = std::get_if<route::Remote>(&target);
  auto* deliver = std::get_if<command::Deliver>(&routed.command);
  if (remote != nullptr && (remote->cut_off || (!remote->handed_over && !retry_.shutting_down())) &&
      routed.origin == self() &&
      deliver != nullptr && deliver->sender && *deliver->sender != self() && !holds_ended(*deliver->sender)) {
    routed.origin = *std::exchange(deliver->sender, std::nullopt);
  }
  return retry_.wrap(std::move(routed), target);
}

void Node::release_here(RoutedRequest routed) {
  ++released_keys_[ActorKey{actor_of(routed.command), key_of(routed.command)}];
  released_here_.push_back(std::move(routed));
}

void Node::deliver_released(const EnvelopeSender& transport) {
  std::deque<RoutedRequest> released = std::exchange(released_here_, {});
  bool came_again = false;
  for (RoutedRequest& routed : released) {
    // Only the key's last one may carry a grant for the direct path.
    auto counted = released_keys_.find(ActorKeyView{actor_of(routed.command), key_of(routed.command)});
    if (counted != released_keys_.end() && --counted->second == 0) released_keys_.erase(counted);
    const RouteTarget target = route(actor_of(routed.command), key_of(routed.command));
    if (std::holds_alternative<route::Here>(target)) {
      // A message that parked for another reason still waits for its
      // sender's handed-back ones, or is one of them, come again.
      SteadyInstant until{};
      const ReturnedRequests::Verdict verdict = check_returned(routed, until);
      if (verdict == ReturnedRequests::Verdict::kWait) {
        send_actors(transport, action::Park{std::move(routed), wait_until(until)});
        continue;
      }
      came_again = came_again || verdict == ReturnedRequests::Verdict::kCameAgain;
      send_actors(transport, retry_.deliver_routed(std::move(routed)));
    } else {
      send_actors(transport, route_on(std::move(routed), target));
    }
  }
  // The messages it let go follow it at the next step.
  if (came_again) flush_parked(transport);
}

Duration Node::wait_until(SteadyInstant until) const {
  if (until <= now_) return Duration{};
  return Duration::from_nanos(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(until - now_).count()));
}

Duration Node::write_timeout_of(std::string_view actor) const {
  if (auto found = type_settings_.find(std::string(actor));
      found != type_settings_.end() && found->second.write_timeout) {
    return *found->second.write_timeout;
  }
  return write_timeout_;
}

}  // namespace quorl
