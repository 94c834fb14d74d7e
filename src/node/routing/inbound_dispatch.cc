// Inbound dispatch: each envelope goes to the part of the node that owns its
// channel. A payload that does not decode, or fails the node's checks, is
// dropped and counted; an envelope on a channel the node does not speak is
// ignored. One check is that a message naming its sender (a membership
// message's sender, a request's origin, an owner's epoch, a replica) names
// the node its connection's hello named: otherwise any peer could make this
// node answer, and dial, whatever address it wrote.
#include <algorithm>
#include <utility>

#include "core/base/overloaded.h"
#include "node/placement/key_points.h"
#include "node/routing/type_name.h"
#include "node/runtime/node.h"
#include "node/wire/actors_codec.h"
#include "node/wire/membership_message.h"
#include "node/wire/replication_codec.h"
#include "node/wire/replies_codec.h"

namespace quorl {
namespace {

// The key a request or a cancel is for.
ActorKeyView key_of_envelope(const ActorsEnvelope& envelope) {
  if (const RoutedRequest* request = request_of(envelope)) {
    return {actor_of(request->command), key_of(request->command)};
  }
  const auto& cancel = std::get<actors::Cancel>(envelope);
  return {cancel.actor, cancel.key};
}

const std::string& actor_of_message(const ReplicationMessage& message) {
  return std::visit(
      [](const auto& group) -> const std::string& {
        return std::visit([](const auto& body) -> const std::string& { return body.actor; },
                          group);
      },
      message);
}

// The node a replication message names as its sender, if it names one.
const NodeId* sender_of_message(const ReplicationMessage& message) {
  return std::visit(
      Overloaded{
          [](const ReplicaRequest& request) -> const NodeId* {
            return std::visit(Overloaded{[](const Prepare& m) { return &m.epoch.node; },
                                         [](const Accept& m) { return &m.stamp.epoch.node; },
                                         [](const FetchPages& m) { return &m.epoch.node; },
                                         [](const Bury& m) { return &m.node; }},
                              request);
          },
          [](const ReplicaAnswer& answer) -> const NodeId* {
            return std::visit(Overloaded{[](const Pages&) -> const NodeId* { return nullptr; },
                                         [](const auto& m) -> const NodeId* { return &m.replica; }},
                              answer);
          },
          [](const HandoffMessage& handoff) -> const NodeId* {
            return std::visit(Overloaded{[](const PullRange& m) { return &m.node; },
                                         [](const RangeKeys& m) { return &m.replica; },
                                         [](const HandKeys& m) { return &m.node; },
                                         [](const TookKeys& m) { return &m.replica; }},
                              handoff);
          },
      },
      message);
}

// The node an actors envelope names as its sender, if it names one.
const NodeId* sender_of_envelope(const ActorsEnvelope& envelope) {
  if (const auto* routed = std::get_if<actors::Routed>(&envelope)) return &routed->request.origin;
  if (const auto* cancel = std::get_if<actors::Cancel>(&envelope)) {
    if (const auto* asker = std::get_if<RequestTarget>(&cancel->request)) return &asker->node;
    return nullptr;
  }
  if (const auto* held = std::get_if<actors::Held>(&envelope)) return &held->node;
  if (is_handover_mark(envelope)) {
    return std::visit(Overloaded{[](const actors::Waiting& mark) { return &mark.node; },
                                 [](const actors::Passed& mark) { return &mark.node; },
                                 [](const actors::Handed& mark) { return &mark.node; },
                                 [](const actors::Settled& mark) { return &mark.node; },
                                 [](const auto&) -> const NodeId* { return nullptr; }},
                      envelope);
  }
  return nullptr;
}

// Whether a Client's Sync lists `self` leaving or left: the Client learned
// of the leave, and sends this node nothing after it.
bool says_leaving(ByteView payload, const NodeId& self) {
  MsgResult<MembershipMessage> message = read_membership_message(payload);
  if (!message.ok()) return false;
  const auto* sync = std::get_if<Sync>(&message.value().body);
  return sync != nullptr && std::any_of(sync->records.begin(), sync->records.end(), [&](const Record& record) {
           return record.node == self &&
                  (record.status == MemberStatus::leaving || record.status == MemberStatus::left);
         });
}

// False when `named` is a sender other than the connection's `peer`.
bool sent_by(const NodeId* named, const NodeId* peer) {
  return peer == nullptr || named == nullptr || *named == *peer;
}

}  // namespace

void Node::dispatch_inbound(const EnvelopeSender& transport, std::string_view channel,
                            ByteView payload, SteadyInstant instant, double now, const NodeId* peer) {
  now_ = instant;
  anchor_instant_ = instant;
  anchor_seconds_ = now;
  if (peer != nullptr && !peer->address && clients_.insert(*peer).second && retry_.shutting_down()) {
    membership_->tell_departure_to(*peer);
    clients_unaware_.insert(*peer);
  }
  if (!released_here_.empty()) deliver_released(transport);
  if (channel == "actors") {
    dispatch_actors(transport, payload, peer);
  } else if (channel == "replies") {
    dispatch_replies(payload);
  } else if (channel == "membership") {
    if (peer != nullptr) {
      MsgResult<NodeId> sender = read_membership_sender(payload);
      if (!sender.ok() || sender.value() != *peer) return drop_payload();
      if (!peer->address && clients_unaware_.contains(*peer) && says_leaving(payload, self())) {
        clients_unaware_.erase(*peer);
      }
    }
    if (!membership_->receive(payload, now).ok()) drop_payload();
  } else if (channel == "replication") {
    dispatch_replication(payload, peer);
  }
}

void Node::dispatch_actors(const EnvelopeSender& transport, ByteView payload, const NodeId* peer) {
  ActorsEnvelope envelope;
  if (!read_actors_envelope_into(payload, envelope).ok()) return drop_payload();
  if (!sent_by(sender_of_envelope(envelope), peer)) return drop_payload();
  if (is_handover_mark(envelope)) return dispatch_mark(transport, std::move(envelope), peer);
  if (auto* held = std::get_if<actors::Held>(&envelope)) {
    // Only a peer passes asks on.
    if (peer != nullptr) on_held(transport, std::move(*held));
    return;
  }
  if (auto* routed = std::get_if<actors::Routed>(&envelope);
      routed && peer != nullptr && sent_before_held_dead(routed->request)) {
    const ActorKeyView key{actor_of(routed->request.command), key_of(routed->request.command)};
    if (parked_.contains(key) || held_dead_queues_.contains(key)) {
      // Older messages of its sender wait here, or in the key's activation
      // that was let go: it goes back behind them.
      return send_actors(transport, action::Park{std::move(routed->request), Duration{}});
    }
    return hand_back_held_dead(transport, std::move(routed->request));
  }
  if (const auto* routed = std::get_if<actors::Routed>(&envelope); routed && peer != nullptr) {
    came_here(routed->request);
  }
  if (const RoutedRequest* request = request_of(envelope); request && peer == nullptr) {
    came_back(actor_of(request->command), key_of(request->command));
  }
  if (auto* refused = std::get_if<actors::WrongOwner>(&envelope)) {
    // A WrongOwner hands a request back to the node that first sent it; one
    // naming another origin is not this node's to retry.
    if (refused->routed.origin != self()) return drop_payload();
    // An ask this node sent itself was never remembered as pending: one
    // that its own inbound handed back, as the key moved meanwhile, is not
    // answered yet.
    if (peer != nullptr) {
      note_came_back(refused->routed, *peer);
      if (answered_already(refused->routed)) return;
    }
    if (gave_up_held_dead(transport, refused->routed, peer)) return;
    membership_->resync();
  }
  const ActorKeyView key = key_of_envelope(envelope);
  const Duration timeout = write_timeout_of(key.actor);
  const KeyLife life = key_state(key.actor, key.key);
  RouteTarget target = route_of(key.actor, key.key, life);
  if (auto* routed = std::get_if<actors::Routed>(&envelope)) {
    target = for_origin(routed->request.origin, std::move(target));
    if (std::holds_alternative<route::Here>(target)) {
      if (peer != nullptr && wait_for_returned(transport, routed->request)) return;
      if (parked_.contains(key)) {
        // Behind the older messages of its key, so that the key keeps its order.
        send_actors(transport, action::Park{std::move(routed->request), Duration{}});
        return;
      }
    } else if (peer != nullptr && life.phase == KeyPhase::kAwaiting &&
               handovers_.passes_on(*peer, key, life.previous == *peer)) {
      // The queue of the key's previous owner, or of a member that ran it
      // before this one joined, or what reached them: older than anything
      // here.
      send_actors(transport, action::Park{std::move(routed->request), Duration{}, true});
      return;
    } else if (parked_.contains(key)) {
      // Handed back or sent on at once, it would overtake the older
      // messages of its sender that wait here for the key (an ended
      // activation's queue among them): its sender would send them on
      // after it. It goes behind them, as they leave in order.
      send_actors(transport, action::Park{std::move(routed->request), Duration{}});
      return;
    }
  }
  send_actors(transport, retry_.on_envelope(std::move(envelope), target, timeout));
}

bool Node::wait_for_returned(const EnvelopeSender& transport, RoutedRequest& request) {
  SteadyInstant until{};
  switch (check_returned(request, until)) {
    case ReturnedRequests::Verdict::kDeliver:
      return false;
    case ReturnedRequests::Verdict::kWait:
      send_actors(transport, action::Park{std::move(request), wait_until(until)});
      return true;
    case ReturnedRequests::Verdict::kCameAgain:
      // Ahead of its sender's later messages, which go on behind it.
      send_actors(transport, action::Park{std::move(request), Duration{}});
      flush_parked(transport);
      return true;
  }
  return false;
}

ReturnedRequests::Verdict Node::check_returned(const RoutedRequest& request, SteadyInstant& until) {
  const NodeId* sender = returned_.size() == 0 ? nullptr : numbered_sender(request);
  if (sender == nullptr) return ReturnedRequests::Verdict::kDeliver;
  const auto& deliver = std::get<command::Deliver>(request.command);
  const ActorKeyView key{deliver.actor, deliver.key};
  const ReturnedRequests::Verdict verdict = returned_.check(key, *sender, deliver.sent, now_, until);
  if (verdict == ReturnedRequests::Verdict::kCameAgain) {
    parked_.make_due(key, *sender, returned_.oldest_out(key, *sender, now_), now_);
  }
  return verdict;
}

void Node::came_back(std::string_view actor, std::string_view key) {
  auto looping = looping_back_.find(ActorKeyView{actor, key});
  if (looping == looping_back_.end()) return;
  if (--looping->second == 0) looping_back_.erase(looping);
}

void Node::dispatch_replies(ByteView payload) {
  MsgResult<Reply> read = read_reply(payload);
  if (!read.ok()) return drop_payload();
  Reply reply = std::move(read).value();
  pending_asks_.erase(reply.id);
  // Even without an entry: the asker's loop completes what still waits.
  host_->answer(static_cast<uint64_t>(reply.id), std::move(reply.outcome));
}

void Node::dispatch_read_replication(MsgResult<ReplicationMessage> read, size_t size, SteadyInstant now,
                                     const NodeId* peer) {
  now_ = now;
  dispatch_replication(std::move(read), size, peer);
}

void Node::dispatch_replication(ByteView payload, const NodeId* peer) {
  dispatch_replication(read_replication_message(payload), payload.size(), peer);
}

void Node::dispatch_replication(MsgResult<ReplicationMessage> read, size_t size, const NodeId* peer) {
  if (!read.ok()) return drop_payload();
  if (!sent_by(sender_of_message(read.value()), peer)) return drop_payload();
  const std::string& actor = actor_of_message(read.value());
  if (hosted_.find(actor) == hosted_.end() && !learning_.contains(actor)) {
    if (!is_type_name(actor)) return drop_payload();
    if (learning_.size() < kMaxLearnedNames) {
      learning_.insert(actor);
      host_->learn_type(actor);
    }
  }
  std::visit(Overloaded{
                 [&](ReplicaRequest& request) {
                   if ((std::holds_alternative<Prepare>(request) || std::holds_alternative<Accept>(request)) &&
                       learning_.contains(actor)) {
                     if (held_requests_.size() < kMaxHeldRequests && held_bytes_ + size <= kMaxHeldBytes) {
                       held_bytes_ += size;
                       held_requests_.push_back({std::move(request), size});
                     }
                     return;
                   }
                   on_replica_request(std::move(request));
                 },
                 [&](ReplicaAnswer& answer) {
                   replication_.on_answer(std::move(answer), now_);
                 },
                 [&](HandoffMessage& message) {
                   if (auto* pull = std::get_if<PullRange>(&message); pull && handoff_.answers(*pull)) {
                     pulls_to_answer_.push_back(std::move(*pull));
                     return;
                   }
                   handoff_.on_message(std::move(message), replication_.replica(), now_);
                 },
             },
             read.value());
}

void Node::on_replica_request(ReplicaRequest request) {
  const ActorKey key =
      std::visit([](const auto& message) { return ActorKey{message.actor, message.key}; }, request);
  if (const auto* prepare = std::get_if<Prepare>(&request)) note_outside_claim(key, prepare->epoch.node);
  // An owner whose view lags behind this node's would otherwise complete a
  // round on a replica set that a newer placement replaced, beside the new
  // owner's rounds on the new set. Its Prepare is answered as not settled,
  // so that its round waits for the views to agree.
  if ((std::holds_alternative<Prepare>(request) || std::holds_alternative<Accept>(request)) &&
      !replicates(key.actor, key.key)) {
    if (const auto* prepare = std::get_if<Prepare>(&request)) replication_.answer_unsettled(*prepare);
    return;
  }
  replication_.on_request(std::move(request), in_transit(key.actor, key.key), now_);
}

void Node::answer_held_requests() {
  std::vector<HeldRequest> still_held;
  std::vector<ReplicaRequest> answered;
  for (HeldRequest& held : held_requests_) {
    const std::string& actor =
        std::visit([](const auto& message) -> const std::string& { return message.actor; }, held.request);
    if (learning_.contains(actor)) {
      still_held.push_back(std::move(held));
    } else {
      held_bytes_ -= held.bytes;
      answered.push_back(std::move(held.request));
    }
  }
  held_requests_ = std::move(still_held);
  for (ReplicaRequest& request : answered) on_replica_request(std::move(request));
}

void Node::fence_for_puller(const PullRange& pull) {
  replication_.fence_for_puller(
      pull.actor, pull.ranges, pull.node,
      [this, &pull](const ActorKey& key) -> std::optional<WritePlan> {
        // A key handed over, or about to be, finishes its message in hand
        // here: the write goes on to the new replicas, whose owner starts
        // the key only once it was handed.
        const KeyLife life = key_state(key);
        if (!life.owned_here() && !(life.phase == KeyPhase::kLeaving &&
                                    (life.move || hands_over(way_out(life.owner, Move::kRelease))))) {
          return std::nullopt;
        }
        std::optional<WritePlan> plan = write_plan(key.actor, key.key);
        if (plan && std::find(plan->candidates.begin(), plan->candidates.end(), pull.node) == plan->candidates.end()) {
          plan_without_leavers(key, *plan);
        }
        return plan;
      },
      now_);
}

void Node::plan_without_leavers(const ActorKey& key, WritePlan& plan) const {
  // The puller may have seen a leaving member depart before this node did,
  // and taken its place among the key's replicas: this node's ring still
  // lists the leaver. The write then goes to the replicas of the ring
  // without the leavers, which hold the puller.
  if (pinned_address(key.key) || !placement_.ring()) return;
  Ring ring = *placement_.ring();
  bool without = false;
  for (const auto& [node, row] : placement_.members()) {
    if (row.status != MemberStatus::leaving || !ring.has_member(node)) continue;
    ring = ring.toggle(node, PlacementView::kPointsPerMember);
    without = true;
  }
  if (!without || ring.members().empty()) return;
  plan.candidates = ring.replicas(cached_key_point(key.actor, key.key), plan.candidates.size());
  uint64_t live = 0;
  for (const NodeId& candidate : plan.candidates) live += membership_->is_live_member(candidate);
  plan.live = std::max<uint64_t>(live, 1);
}

void Node::drop_payload() {
  handle_.node_counters().payloads_dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quorl
