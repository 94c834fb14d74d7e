// The pump: after every event the node task handles, it carries out what the
// event left queued, in a fixed order: the membership's messages, the
// activations other owners fenced here, the keys other owners wrote here,
// the burial of new tombstones, a change of the members (handoffs,
// placement, host, observer), the owners' requests held while their type
// was learned, the settling of the membership, the re-placement of keys and
// of parked messages, the services' messages, store requests and events,
// the drained waiter, the eviction report and the join.
//
// A member table too large for one message goes to members in parts and
// keeps clients out (see send_membership).
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/replication/pages.h"
#include "core/placement/pinned_key.h"
#include "net/pool.h"
#include "node/routing/owner_target.h"
#include "node/runtime/node.h"
#include "node/wire/membership_message.h"
#include "node/wire/replication_codec.h"

namespace quorl {
namespace {

// Whether both are the same Accept. An owner sends each replica the same
// Accept, which names no target: its bytes, written once, go to each.
bool same_accept(const ReplicationMessage& a, const ReplicationMessage& b) {
  const auto* request_a = std::get_if<ReplicaRequest>(&a);
  const auto* request_b = std::get_if<ReplicaRequest>(&b);
  if (request_a == nullptr || request_b == nullptr) return false;
  const auto* accept_a = std::get_if<Accept>(request_a);
  const auto* accept_b = std::get_if<Accept>(request_b);
  return accept_a != nullptr && accept_b != nullptr && *accept_a == *accept_b;
}

// The records of a Sync or SyncReply, the member table as the sender holds
// it; null for every other body.
const std::vector<Record>* table_of(const MembershipBody& body) {
  if (const auto* sync = std::get_if<Sync>(&body)) return &sync->records;
  if (const auto* reply = std::get_if<SyncReply>(&body)) return &reply->records;
  return nullptr;
}

// A Sync or SyncReply to a member, in as many parts as it takes for each to
// fit one message: a member merges the records of each part it gets.
void send_table_in_parts(const EnvelopeSender& transport, uint64_t limit,
                         const OutgoingMessage& outgoing, std::span<const Record> records) {
  MembershipBody body;
  if (const auto* sync = std::get_if<Sync>(&outgoing.message.body)) {
    body = Sync{{records.begin(), records.end()}, sync->joining};
  } else {
    const bool joining = std::get<SyncReply>(outgoing.message.body).joining;
    body = SyncReply{{records.begin(), records.end()}, joining};
  }
  const Bytes payload = write_membership_message(MembershipMessage{outgoing.message.sender, std::move(body)});
  if (payload.size() <= limit || records.size() <= 1) {
    transport.send(outgoing.to, "membership", payload);
    return;
  }
  send_table_in_parts(transport, limit, outgoing, records.first(records.size() / 2));
  send_table_in_parts(transport, limit, outgoing, records.subspan(records.size() / 2));
}

// Sends one of the membership's messages. A member table that does not fit
// one message goes to a member in parts; a client takes each SyncReply as
// the whole table, so none can be sent to it: the node refuses clients from
// then on (until a table fits again) and drops the client's connection,
// whose next request then meets the refusal.
void send_membership(const EnvelopeSender& transport, const NodeHandle& handle, HostBridge& host,
                     const OutgoingMessage& outgoing) {
  const Bytes payload = write_membership_message(outgoing.message);
  const std::vector<Record>* table = table_of(outgoing.message.body);
  const uint64_t limit = handle.message_limit();
  // Without a pool (a node driven by a test) there are no clients to keep out.
  Pool* const pool = handle.pool().get();
  if (table == nullptr || table->empty()) {
    // A message the pool refuses is lost; the membership's periods recover.
    transport.send(outgoing.to, "membership", payload);
    return;
  }
  if (payload.size() <= limit) {
    if (pool != nullptr) pool->refuse_clients(std::nullopt);
    transport.send(outgoing.to, "membership", payload);
    return;
  }
  if (pool != nullptr &&
      pool->refuse_clients(fmt::format(
          "the member table of this node takes {} bytes, over limits.message of {}, and a client "
          "cannot follow it",
          payload.size(), limit))) {
    host.log(LogLevel::kWarning,
             fmt::format("the member table of this node takes {} bytes, over limits.message of "
                         "{}: it goes to members in parts, and clients are refused until it fits",
                         payload.size(), limit));
  }
  const auto* node = std::get_if<NodeId>(&outgoing.to);
  if (node != nullptr && !node->address) {
    if (pool != nullptr) pool->disconnect(*node);
    return;
  }
  send_table_in_parts(transport, limit, outgoing, *table);
}

}  // namespace

void Node::pump(const EnvelopeSender& transport, MemberListWriter& members, JoinSignal& join,
                SteadyInstant now) {
  now_ = now;
  step_handovers(transport);
  for (const OutgoingMessage& outgoing : membership_->take_outgoing()) {
    send_membership(transport, handle_, *host_, outgoing);
  }

  const std::vector<ActorKey> fenced = release_fenced();
  // A replica that took another owner's write of an active key starts the
  // key here when this node owns it now, unless that write just fenced this
  // node's own activation of it: two nodes that each see themselves as the
  // owner would start the key in turn, each fencing the other, until their
  // views agree. The next ask, or the next change of the members, starts it.
  for (const ActorKey& key : replication_.take_accepted_from_others()) {
    if (!replication_.replica().is_active(key.actor, key.key)) continue;
    if (std::find(fenced.begin(), fenced.end(), key) != fenced.end()) continue;
    if (key_state(key).owned_here()) host_->activate(key.actor, key.key);
  }
  end_lapsed_leases(transport);
  replication_.housekeep(now);

  // Its copies may lack what the others wrote without it: it pulls every
  // range it replicates again, and answers as still receiving them until
  // they arrived.
  if (lapsed_past_removal(now)) {
    placement_.plan_anew();
    membership_->mark_changed();
  }
  // A record that says this node died may change nothing in its table (it
  // has refuted already), and still tells it that the others held it dead.
  learned_held_dead(transport);
  const bool changed = membership_->take_changed();
  if (changed) {
    // Before anything of the change reaches a key.
    move_ownership_epoch();
    for (const NodeId& ended : on_membership_change(members)) {
      // What still waits for a dial to it would come back only once that
      // dial fails, after this node's newer messages to the same keys went
      // to their next owners: it goes on first.
      route_undelivered(transport, ended, transport.take_back(ended, "actors"));
    }
    follow_handovers(transport);
    drop_settled_claims();
    for (PullRange& pull : handoff_.take_early_pulls()) {
      fence_for_puller(pull);
      handoff_.on_message(std::move(pull), replication_.replica(), now_);
    }
    release_fenced();
  }
  if (!held_requests_.empty()) answer_held_requests();
  if (!pulls_to_answer_.empty()) {
    // Before it answers a pull, a node fails or claims again its writes in
    // flight to replicas without the puller, as its placement now has them.
    for (PullRange& pull : std::exchange(pulls_to_answer_, {})) {
      fence_for_puller(pull);
      handoff_.on_message(std::move(pull), replication_.replica(), now_);
    }
    release_fenced();
  }

  const bool flipped = settle(now);
  const bool finished = handoff_.take_finished_news();
  std::vector<ActorKey> taken = handoff_.take_handed_in();
  if (changed || flipped || finished) {
    move_ownership_epoch();
    // A pass over every key of a large store takes a while, and the node's
    // connections write only once the turn ends. What was sent before the
    // pass leaves first: the members hear this node's news, and the nodes
    // that streams go to install the parts that the window lets go,
    // meanwhile. The parts are read from the store, which the pass does not
    // change, and carry each key's state whole; the handoff's messages go
    // ahead of the replication service's of the turn, which the pass may
    // add to.
    if (handoff_.streaming()) {
      release_handoff_parts(transport);
      send_handoff_messages(transport);
    }
    transport.let_out();
    replace_keys(transport);
  } else if (!taken.empty()) {
    replace_taken_keys(std::move(taken));
  }

  send_service_output(transport);
  if (!held_news_.empty()) send_held_news(transport);
  // Only now has this node let go of the keys that moved to a member it
  // holds present since this change, or of those it hands over as it
  // leaves.
  if (changed) {
    answer_early_waiting(transport);
    if (handovers_.leaving()) pass_unasked(transport);
  }

  // A leaving node waits for no member it cannot reach: that member pulls
  // the keys from their other holders once this node has left. What it
  // did not take is reported. It waits, until its leave's deadline, for its
  // Clients to say they know of the leave: an ask a Client sent before
  // reaches this node ahead of that word, and goes on to the key's owner.
  if (drained_waiter_ && (!handovers_.leaving() || handovers_.departed()) &&
      !handoff_.any_pending_to([&](const NodeId& node) { return !cut_off(node); }) &&
      departure_known() && (clients_unaware_.empty() || handovers_.past_deadline(now_))) {
    report_handoffs();
  }

  if (membership_->evicted() && !evicted_reported_) {
    move_ownership_epoch();
    evicted_reported_ = true;
    host_->evicted();
  }

  if (join && membership_->joined()) {
    (void)std::move(*join).send(JoinResult{});
    join.reset();
  }
}

std::vector<ActorKey> Node::release_fenced() {
  // An activation whose key another owner claimed on this node's replica
  // ends.
  std::vector<ActorKey> fenced = replication_.take_fenced();
  for (const ActorKey& key : fenced) {
    if (activations_.contains(key)) {
      let_go(key, way_out(key, Move::kFenced));
    } else {
      replication_.let_promises_go(key);
    }
  }
  return fenced;
}

std::vector<NodeId> Node::on_membership_change(MemberListWriter& members) {
  std::vector<MemberRow> rows = membership_->members();
  NodeSet live;
  NodeSet listed;
  for (const MemberRow& row : rows) {
    if (row.status != MemberStatus::dead) live.insert(row.node);
    listed.insert(row.node);
  }
  const SteadyInstant now = now_;
  handoff_.set_members(std::move(live), std::move(listed), now);
  // Before the join the rows are the few members heard of first: keys
  // planned on them would count as arrived from too few of their holders.
  const std::vector<PlacementChange> changes =
      membership_->joined() ? placement_.recompute(rows, hosted_) : std::vector<PlacementChange>{};
  for (const PlacementChange& change : changes) {
    const auto settings = type_settings_.find(change.actor);
    handoff_.start(change, settings == type_settings_.end() ? nullptr : &settings->second, now);
  }
  fail_asks_to_retired(rows);
  members.publish(rows);
  host_->set_members(std::move(rows));
  std::vector<NodeId> ended;
  for (MemberChange& event : membership_->take_events()) {
    if ((event.status == MemberStatus::dead || event.status == MemberStatus::left) &&
        !membership_->is_live_member(event.node)) {
      ended.push_back(event.node);
    }
    // A member new to this node once it has joined is one that joins: the
    // keys that move to it are handed over.
    if (!event.previous && event.status == MemberStatus::alive && handovers_.join_taken()) {
      handovers_.note_newcomer(event.node, now_);
    }
    if (event.previous == MemberStatus::leaving && event.status == MemberStatus::left) {
      replication_.note_departed(event.node, now_);
    }
    host_->observe(observer_event::MemberChanged{std::move(event.node), event.status,
                                                 event.previous, event.unreached});
  }
  return ended;
}

bool Node::settle(SteadyInstant now) {
  bool quorate = true;
  if (membership_->settled()) {
    unsettled_since_.reset();
  } else {
    if (!unsettled_since_) unsettled_since_ = now;
    quorate = now < instant_after(*unsettled_since_, settle_grace_);
  }
  const bool flipped = quorate != quorate_;
  quorate_ = quorate;
  return flipped;
}

bool Node::lapsed_past_removal(SteadyInstant now) {
  // The first pump after a pause still finds the table settled: the time
  // since the last settled one counts first.
  const bool lapsed = remove_after_ && settled_seen_at_ && membership_->joined() && !lapse_taken_ &&
                      now >= instant_after(*settled_seen_at_, *remove_after_);
  lapse_taken_ = lapse_taken_ || lapsed;
  if (!membership_->joined() || membership_->settled()) {
    settled_seen_at_ = now;
    lapse_taken_ = false;
  }
  return lapsed;
}

Node::StoredKeyPass Node::begin_pass(std::string_view actor) const {
  const size_t points = placement_.ring() ? placement_.ring()->points().size() : 0;
  return StoredKeyPass{TypePlacer(placement_, actor, hosted_, handoff_), 0, points, std::nullopt, {}};
}

void Node::cut_stretches(StoredKeyPass& pass, std::string_view actor) const {
  RingStretches& stretches = pass.stretches.emplace();
  pass.placer.cut(stretches);
  for (const HandoffService::Transfer& transfer : handoff_.transfers()) {
    if (transfer.placement.actor != actor) continue;
    stretches.cut_at(transfer.placement.ring);
    stretches.cut_at(transfer.placement.ranges);
  }
  stretches.seal();
  pass.placed.resize(stretches.count());
}

Node::PointPlacement Node::place_point(const TypePlacer& placer, std::string_view actor, std::string_view key,
                                       Point point) const {
  const std::vector<NodeId> candidates = placer.candidates(point);
  PointPlacement placed;
  placed.owned =
      owner_target(first_available(placement_, candidates), key, self(), membership_->joined(), quorate_) == self();
  // A key still arriving here is not handed back to the nodes it comes
  // from while the rest of its range is on its way.
  if (!in_transit_at(actor, point) && std::find(candidates.begin(), candidates.end(), self()) == candidates.end()) {
    placed.handed_to = std::make_shared<const NodeSet>(candidates.begin(), candidates.end());
  }
  return placed;
}

bool Node::owns_stored_key(StoredKeyPass& pass, const std::string& actor, const std::string& key,
                           const ReplicaEntry& entry, std::vector<HandedKey>& handed) const {
  if (pinned_address(key)) return key_state(actor, key).owned_here();
  if (!pass.stretches && pass.placed_one_by_one++ == pass.cut_after) cut_stretches(pass, actor);
  const auto unclaimed = [&](bool owned) { return owned && !claimed_outside(actor, key); };
  if (!pass.stretches) {
    PointPlacement placed = place_point(pass.placer, actor, key, entry.point);
    if (placed.handed_to) handed.emplace_back(actor, key, std::move(placed.handed_to));
    return unclaimed(placed.owned);
  }
  std::optional<PointPlacement>& placed = pass.placed[pass.stretches->index_of(entry.point)];
  if (!placed) placed = place_point(pass.placer, actor, key, entry.point);
  if (placed->handed_to) handed.emplace_back(actor, key, placed->handed_to);
  return unclaimed(placed->owned);
}

template <class Pending>
void Node::release_moved(const std::vector<ActorKey>& released, Pending&& pending) {
  for (const ActorKey& key : released) {
    // A first round still running here would only end short of a quorum
    // that the new owner's replicas refuse, or fence the new owner: it ends
    // as moved, and its queued messages go to the owner. A leaving node's
    // key that no other member can take still begins, to drain what is
    // queued for it.
    const PendingOperation* operation = pending(key);
    const std::optional<NodeId> owner = key_state(key).owner;
    if (operation != nullptr && (!retry_.shutting_down() || (owner && *owner != self())) &&
        std::holds_alternative<replication_command::Activate>(operation->command)) {
      replication_.abandon(key, {WriteFailure::Kind::Fenced,
                                 fmt::format("{}/{} moved to another owner", key.actor, key.key)});
    }
    let_go(key, way_out(owner, Move::kRelease));
  }
}

void Node::replace_keys(const EnvelopeSender& transport) {
  for (const PlacementChange& change : handoff_.take_finished()) placement_.retire(change);
  const SteadyInstant now = now_;
  const std::vector<ActorKey> in_flight = replication_.in_flight();
  for (const ActorKey& key : in_flight) {
    if (const auto plan = write_plan(key.actor, key.key)) replication_.replan(key, *plan, now);
  }

  // Every list is made before the host hears of any of them.
  std::vector<ActorKey> activated;
  std::vector<HandedKey> handed;
  // The activations whose keys moved to another owner, in key order. The
  // store and the activations are both in key order: one walk of each
  // places every stored key and every activation, in place of a lookup per
  // key.
  std::vector<ActorKey> released;
  auto running = activations_.begin();
  // An activation whose key the store does not hold (or whose type this
  // node does not host) goes by its owner alone.
  const auto place_unstored = [&](const ActorKey& activation) {
    if (!key_state(activation).owned_here()) released.push_back(activation);
  };
  const Replica& replica = replication_.replica();
  for (const auto& hosted_type : hosted_) {
    // A name of its own, not a structured binding: clang 14 lets no lambda
    // capture one.
    const std::string& actor = hosted_type.first;
    while (running != activations_.end() && running->actor < actor) place_unstored(*running++);
    StoredKeyPass pass = begin_pass(actor);
    replica.visit_keys(actor, [&](const std::string& key, const ReplicaEntry& entry) {
      while (running != activations_.end() && running->actor == actor && running->key < key) {
        place_unstored(*running++);
      }
      const bool runs = running != activations_.end() && running->actor == actor && running->key == key;
      const bool owned = owns_stored_key(pass, actor, key, entry, handed);
      // Whether a key that this node owns and does not run is active is
      // kept beside its point: reading its pages is a cache miss for each
      // of a large store's keys.
      if (runs) {
        if (!owned) released.push_back(*running);
        ++running;
      } else if (owned && entry.active) {
        activated.push_back({actor, key});
      }
    });
  }
  while (running != activations_.end()) place_unstored(*running++);
  // Both lists are in key order: only a released key that is in flight is
  // looked up.
  auto flying = in_flight.begin();
  release_moved(released, [&](const ActorKey& key) -> const PendingOperation* {
    while (flying != in_flight.end() && ActorKeyLess{}(*flying, key)) ++flying;
    return flying != in_flight.end() && *flying == key ? replication_.pending(key) : nullptr;
  });
  for (const ActorKey& key : activated) host_->activate(key.actor, key.key);
  handoff_.plan(std::move(handed), replica, now);
  // Owners may have changed.
  flush_parked(transport);
}

void Node::replace_taken_keys(std::vector<ActorKey> taken) {
  // Handed keys are installed in key order, part after part.
  if (!std::is_sorted(taken.begin(), taken.end(), ActorKeyLess{})) {
    std::sort(taken.begin(), taken.end(), ActorKeyLess{});
  }
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  std::vector<ActorKey> activated;
  std::vector<ActorKey> released;
  std::vector<HandedKey> handed;
  const Replica& replica = replication_.replica();
  // The keys are in key order: each is looked for just after the one before.
  Replica::InOrder stored(replica);
  for (auto first = taken.begin(); first != taken.end();) {
    const std::string& actor = first->actor;
    const auto last =
        std::find_if(first, taken.end(), [&](const ActorKey& key) { return key.actor != actor; });
    // The full pass places only the hosted types' keys.
    if (hosted_.contains(actor)) {
      StoredKeyPass pass = begin_pass(actor);
      for (auto key = first; key != last; ++key) {
        // A key removed since it was installed is skipped.
        const ReplicaEntry* entry = stored.find(actor, key->key);
        if (entry == nullptr) continue;
        const bool owned = owns_stored_key(pass, actor, key->key, *entry, handed);
        if (activations_.contains(*key)) {
          if (!owned) released.push_back(*key);
        } else if (owned && entry->active) {
          activated.push_back(*key);
        }
      }
    }
    first = last;
  }
  release_moved(released, [&](const ActorKey& key) { return replication_.pending(key); });
  for (const ActorKey& key : activated) host_->activate(key.actor, key.key);
  handoff_.plan_keys(taken, std::move(handed), replica, now_);
}

void Node::release_handoff_parts(const EnvelopeSender& transport) {
  handoff_.release(
      replication_.replica(), [&](const NodeId& target) { return transport.queued(target); }, now_);
}

void Node::send_handoff_messages(const EnvelopeSender& transport) {
  for (const HandoffSend& send : handoff_.take_outbox()) {
    if (send.payload.empty()) {
      outgoing_.clear();
      append_replication_message(outgoing_, ReplicationMessage(send.message));
      transport.send(send.target, "replication", outgoing_.view());
    } else {
      transport.send(send.target, "replication", send.payload);
    }
  }
}

void Node::send_service_output(const EnvelopeSender& transport) {
  release_handoff_parts(transport);
  // A message the pool refuses is lost: a write ends at its deadline, a
  // handoff sends again. The handoff's messages go after the replication
  // service's.
  // A message of the service to this node itself is not encoded, sent to
  // the node's own inbound channel and decoded on a later turn, where the
  // transport allows: the node takes it here, in order, after the messages
  // to the other nodes have left, and then sends what it answered in turn.
  const bool in_place = transport.takes_own_messages_in_place();
  for (replication_.take_outbox_into(sending_); !sending_.empty(); replication_.take_outbox_into(sending_)) {
    to_self_.clear();
    const ReplicationMessage* written = nullptr;
    for (ReplicationSend& send : sending_) {
      if (in_place && send.target == self()) {
        to_self_.push_back(std::move(send.message));
        continue;
      }
      if (written == nullptr || !same_accept(*written, send.message)) {
        outgoing_.clear();
        append_replication_message(outgoing_, send.message);
        written = &send.message;
      }
      transport.send(send.target, "replication", outgoing_.view());
    }
    if (to_self_.empty()) break;
    // Taking them queues the answers in the outbox, never here.
    for (ReplicationMessage& message : to_self_) {
      dispatch_replication(MsgResult<ReplicationMessage>(std::move(message)), 0, nullptr);
    }
  }
  to_self_.clear();
  sending_.clear();
  send_handoff_messages(transport);
  // A large message's room is not kept for the small ones that follow.
  if (outgoing_.capacity() > kKeptOutgoingBytes) outgoing_ = MsgWriter();
  for (StoreRequest& request : replication_.take_store_requests()) {
    const uint64_t id = request.id;
    host_->store(std::move(request), [handle = handle_, id](StoreResult result) {
      handle.send(node_command::StoreAnswer{id, std::move(result)});
    });
  }
  for (ObserverEvent& event : replication_.take_events()) host_->observe(std::move(event));
  for (std::string& text : replication_.take_warnings()) host_->log(LogLevel::kWarning, std::move(text));
  for (ObserverEvent& event : handoff_.take_events()) host_->observe(std::move(event));
}

}  // namespace quorl
