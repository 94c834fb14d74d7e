// A deterministic cluster of replication and handoff services in memory,
// for the services' own tests: the harness plays each node's task (it pumps
// the queues after every event, runs the deadline work, keeps a placement
// view of the members a test gives it and answers store requests from an
// in-memory store) on a virtual clock, and carries the messages between the
// nodes as the bytes of the "replication" channel, through a network that
// can drop, delay, reorder and cut them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/membership/node_id.h"
#include "core/base/overloaded.h"
#include "core/placement/pinned_key.h"
#include "core/placement/ring_point.h"
#include "net/runtime/channel.h"
#include "net/runtime/oneshot.h"
#include "node/command/type_settings.h"
#include "node/handoff/handoff_service.h"
#include "node/placement/placement_view.h"
#include "node/replication/replication_service.h"
#include "node/wire/replication_codec.h"
#include "testing/handoff_events.h"
#include "testing/replication.h"

namespace quorl::testing {

using Millis = std::chrono::milliseconds;

// A one-shot answer channel whose receiving end a test polls.
template <class T>
struct Waiter {
  OneshotSender<T> sender;
  std::shared_ptr<Receiver<T>> receiver;
};

template <class T>
Waiter<T> make_waiter() {
  auto [sender, receiver] = make_channel<T>();
  return {OneshotSender<T>(std::move(sender)), std::make_shared<Receiver<T>>(std::move(receiver))};
}

// One store call as the store saw it.
struct StoreCall {
  StoreOp::Kind kind;
  ActorKey key;
  std::optional<PageMap> state;
  SteadyInstant at;
};

// A program's store in memory. A stored stamp loses its address, as the
// store version does.
struct MemoryStore {
  std::optional<std::string> failure;  // every call fails with this text
  bool silent = false;                 // no call is answered
  Millis delay{1};
  std::vector<StoreCall> calls;
  std::map<ActorKey, LoadedState, ActorKeyLess> records;

  StoreResult apply(const StoreRequest& request, SteadyInstant now) {
    const ActorKey key{request.actor, request.key};
    calls.push_back({request.op.kind, key, request.op.state, now});
    if (failure) return fail(*failure);
    Stamp stamp = request.op.stamp;
    stamp.epoch.node.address.reset();
    switch (request.op.kind) {
      case StoreOp::Kind::kSave:
        records.insert_or_assign(key, request.op.state ? LoadedState::state(*request.op.state, stamp)
                                                       : LoadedState::deleted(stamp));
        return LoadedState::nothing();
      case StoreOp::Kind::kLoad: {
        const auto it = records.find(key);
        return it == records.end() ? LoadedState::nothing() : it->second;
      }
      case StoreOp::Kind::kDrop:
        records.erase(key);
        return LoadedState::nothing();
    }
    return LoadedState::nothing();
  }

  size_t count(StoreOp::Kind kind) const {
    return std::count_if(calls.begin(), calls.end(), [&](const StoreCall& call) { return call.kind == kind; });
  }
};

// How the network treats the messages between two different nodes.
struct Faults {
  uint32_t drop_per_mille = 0;
  uint32_t duplicate_per_mille = 0;
  Millis min_latency{1};
  Millis max_latency{1};
};

class ServiceCluster {
 public:
  struct Node {
    explicit Node(NodeId node) : id(node), placement(std::move(node)) {}

    NodeId id;
    std::unique_ptr<ReplicationService> replication;
    std::unique_ptr<HandoffService> handoff;
    MemoryStore store;
    bool down = false;
    std::vector<ObserverEvent> events;
    std::vector<std::string> warnings;
    std::vector<ActorKey> accepted_from_others;
    // The placement a node keeps once a test gives it members.
    PlacementView placement;
    HostedTypes hosted;
    std::vector<MemberRow> rows;
    bool members_changed = false;
  };

  struct Options {
    uint64_t seed = 1;
    Duration write_timeout{5, 0};
    Duration burial_interval{30, 0};
    uint64_t part_bytes = 4128768;
    Backoff backoff{Duration::from_millis(100), Duration{10, 0}, 2.0};
  };

  explicit ServiceCluster(size_t count, Options options) : random_(options.seed) {
    for (size_t i = 0; i < count; ++i) {
      Node node(test_node(static_cast<uint8_t>(i + 1)));
      node.replication = std::make_unique<ReplicationService>(
          node.id, options.part_bytes, options.write_timeout, options.burial_interval,
          std::make_shared<ReplicationCounters>());
      node.handoff = std::make_unique<HandoffService>(node.id, options.backoff, options.part_bytes, 4 * options.part_bytes);
      nodes_.push_back(std::move(node));
    }
  }
  explicit ServiceCluster(size_t count) : ServiceCluster(count, Options{}) {}

  Node& node(size_t i) { return nodes_.at(i); }
  ReplicationService& replication(size_t i) { return *nodes_.at(i).replication; }
  HandoffService& handoff(size_t i) { return *nodes_.at(i).handoff; }
  size_t size() const { return nodes_.size(); }
  SteadyInstant now() const { return now_; }

  // The settings of the key's actor type; a type without them is planned
  // with the defaults.
  std::map<std::string, TypeSettings, std::less<>> types;
  Faults faults;
  // The key's candidates, owner first; when unset, those of node `i`'s
  // placement once it has members, else every node in index order.
  std::function<std::vector<NodeId>(const ActorKey&)> candidates;
  // Whether node `i` still receives the key by a handoff, beside what its
  // inbound transfers say.
  std::function<bool(size_t, const ActorKey&)> receiving;

  std::vector<NodeId> candidates_of(size_t i, const ActorKey& key) const {
    if (candidates) return candidates(key);
    const Node& node = nodes_.at(i);
    if (!node.rows.empty()) {
      return placement_candidates(node.placement, key.actor, key.key, node.hosted, *node.handoff);
    }
    std::vector<NodeId> all;
    for (const Node& other : nodes_) all.push_back(other.id);
    return all;
  }

  // The plan node `i` computes: a node that is down counts as dead.
  std::optional<WritePlan> plan(size_t i, const ActorKey& key) const {
    WritePlan plan;
    plan.candidates = candidates_of(i, key);
    if (plan.candidates.empty()) return std::nullopt;
    uint64_t live = 0;
    for (const NodeId& candidate : plan.candidates) {
      const Node* node = find(candidate);
      live += node == nullptr || !node->down;
    }
    plan.live = std::max<uint64_t>(live, 1);
    if (const auto it = types.find(key.actor); it != types.end()) {
      plan.write_timeout = it->second.write_timeout;
      plan.durable = it->second.durable;
      plan.write = it->second.write;
    }
    // The nodes share the virtual clock as their wall clock.
    if (plan.durable.stores()) {
      plan.round_floor = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now_.time_since_epoch()).count());
    }
    return plan;
  }

  // The key commands, as command handling gives them to the service.
  std::shared_ptr<Receiver<ActivationAnswer>> activate(size_t i, const ActorKey& key,
                                                       std::optional<PageMap> initial = std::nullopt) {
    auto waiter = make_waiter<ActivationAnswer>();
    const auto planned = plan(i, key);
    replication(i).activate(std::move(waiter.sender), key.actor, key.key, std::move(initial), *planned, now_);
    pump(i);
    return waiter.receiver;
  }

  std::shared_ptr<Receiver<WriteAnswer>> write(size_t i, const ActorKey& key, PageMap pages,
                                               uint64_t token, bool keep_active = true) {
    auto waiter = make_waiter<WriteAnswer>();
    const auto planned = plan(i, key);
    replication(i).write(key.actor, key.key, std::move(waiter.sender), std::move(pages), keep_active,
                         planned ? &*planned : nullptr, token, now_);
    pump(i);
    return waiter.receiver;
  }

  std::shared_ptr<Receiver<WriteAnswer>> remove(size_t i, const ActorKey& key, uint64_t token,
                                                bool keep_active = true) {
    auto waiter = make_waiter<WriteAnswer>();
    const auto planned = plan(i, key);
    replication(i).delete_key(key.actor, key.key, std::move(waiter.sender), keep_active,
                              planned ? &*planned : nullptr, token, now_);
    pump(i);
    return waiter.receiver;
  }

  void release(size_t i, const ActorKey& key, uint64_t token) {
    replication(i).release(key.actor, key.key, token);
    pump(i);
  }

  // Runs the cluster until the receiver holds an answer or is closed, at
  // most `limit` of virtual time; the answer, or nothing.
  template <class T>
  std::optional<T> wait(const std::shared_ptr<Receiver<T>>& receiver, Millis limit = Millis(60000)) {
    const SteadyInstant end = now_ + limit;
    for (;;) {
      if (auto value = receiver->try_recv()) return value;
      if (receiver->closed() || !step(end)) return std::nullopt;
    }
  }

  // Runs every event up to `end`, then sets the clock there.
  void run_until(SteadyInstant end) {
    while (step(end)) {
    }
    now_ = std::max(now_, end);
  }
  void run_for(Millis span) { run_until(now_ + span); }

  // Activates the key on node `i` and answers its token; fails the test's
  // expectations when the activation does not succeed.
  uint64_t activated(size_t i, const ActorKey& key, std::optional<PageMap> initial = PageMap{}) {
    const auto answer = wait(activate(i, key, std::move(initial)));
    if (!answer || !std::holds_alternative<activation::Activated>(*answer)) return 0;
    return std::get<activation::Activated>(*answer).token;
  }

  // Node `i` hosts the type, as HostType does it.
  void host(size_t i, const TypeSettings& settings) {
    Node& node = nodes_.at(i);
    node.hosted.insert_or_assign(settings.name, settings.replicas);
    types.insert_or_assign(settings.name, settings);
    node.members_changed = true;
    pump(i);
  }

  // Node `i`'s membership knows these nodes with these statuses; like a
  // membership, it lists no member that left.
  void set_members(size_t i, const std::vector<std::pair<size_t, MemberStatus>>& members) {
    Node& node = nodes_.at(i);
    node.rows.clear();
    for (const auto& [index, status] : members) {
      if (status != MemberStatus::left) node.rows.push_back({nodes_.at(index).id, {}, status});
    }
    node.members_changed = true;
    pump(i);
  }

  // Takes node `i` out of the network (its messages are lost both ways and
  // it keeps no time), or brings it back.
  void set_down(size_t i, bool down) { nodes_.at(i).down = down; }
  void cut(size_t a, size_t b) { cuts_.insert({std::min(a, b), std::max(a, b)}); }
  void heal() { cuts_.clear(); }

  std::vector<observer_event::WriteFailed> write_failures(size_t i) const {
    std::vector<observer_event::WriteFailed> out;
    for (const ObserverEvent& event : nodes_.at(i).events) {
      if (const auto* failed = std::get_if<observer_event::WriteFailed>(&event)) out.push_back(*failed);
    }
    return out;
  }

  // Every message node `i` sent, decoded, in sending order.
  std::vector<std::pair<NodeId, ReplicationMessage>> sent_by(size_t i) const {
    std::vector<std::pair<NodeId, ReplicationMessage>> out;
    for (const auto& [from, to, message] : sent_) {
      if (from == i) out.emplace_back(nodes_.at(to).id, message);
    }
    return out;
  }

  size_t index_of(const NodeId& id) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].id == id) return i;
    }
    return nodes_.size();
  }

  // The node task's work after an event: what the pump does with the
  // service's queues.
  void pump(size_t i) {
    Node& node = nodes_.at(i);
    ReplicationService& service = *node.replication;
    HandoffService& handoff = *node.handoff;
    for (ActorKey& key : service.take_accepted_from_others()) node.accepted_from_others.push_back(std::move(key));
    service.housekeep(now_);
    const bool changed = std::exchange(node.members_changed, false);
    if (changed) {
      NodeSet live;
      NodeSet listed;
      for (const MemberRow& row : node.rows) {
        if (row.status != MemberStatus::dead) live.insert(row.node);
        listed.insert(row.node);
      }
      handoff.set_members(std::move(live), std::move(listed), now_);
      for (const PlacementChange& change : node.placement.recompute(node.rows, node.hosted)) {
        const auto settings = types.find(change.actor);
        handoff.start(change, settings == types.end() ? nullptr : &settings->second, now_);
      }
    }
    // Keys handed in are placed with all the others here.
    const bool handed_in = !handoff.take_handed_in().empty();
    if (handoff.take_finished_news() || handed_in || changed) replace(i);
    // Messages here arrive whole and at once: nothing waits to leave.
    handoff.release(service.replica(), [](const NodeId&) { return uint64_t{0}; }, now_);
    for (HandoffSend& send : handoff.take_outbox()) {
      ReplicationMessage message = send.payload.empty() ? ReplicationMessage(std::move(send.message))
                                                        : read_replication_message(send.payload).value();
      service.outbox().push_back({std::move(send.target), std::move(message)});
    }
    // No loop runs the keys here: a fenced owner has no activation to end.
    for (const ActorKey& key : service.take_fenced()) service.let_promises_go(key);
    for (ReplicationSend& send : service.take_outbox()) send_message(i, send.target, send.message);
    for (StoreRequest& request : service.take_store_requests()) {
      if (node.store.silent) continue;
      StoreResult result = node.store.apply(request, now_);
      schedule(now_ + node.store.delay, StoreAnswerEvent{i, request.id, std::move(result)});
    }
    for (ObserverEvent& event : service.take_events()) node.events.push_back(std::move(event));
    for (std::string& text : service.take_warnings()) node.warnings.push_back(std::move(text));
    for (ObserverEvent& event : handoff.take_events()) node.events.push_back(std::move(event));
  }

  // Whether node `i` still receives the key by one of its inbound transfers.
  bool in_transit(size_t i, const ActorKey& key) const {
    if (pinned_address(key.key)) return false;
    const Point point = key_point(key.actor, key.key);
    for (const HandoffService::Transfer& transfer : nodes_.at(i).handoff->transfers()) {
      if (transfer.placement.actor == key.actor && transfer.placement.is_short(point, [](const NodeId&) { return true; })) {
        return true;
      }
    }
    return false;
  }

 private:
  struct Delivery {
    size_t from;
    size_t to;
    Bytes payload;
  };
  struct StoreAnswerEvent {
    size_t node;
    uint64_t id;
    StoreResult result;
  };
  using Event = std::variant<Delivery, StoreAnswerEvent>;
  struct Timed {
    SteadyInstant at;
    uint64_t sequence;
    std::shared_ptr<Event> event;
    bool operator>(const Timed& other) const {
      return at != other.at ? at > other.at : sequence > other.sequence;
    }
  };
  struct Sent {
    size_t from;
    size_t to;
    ReplicationMessage message;
  };

  // The re-placement of the pump: retire the finished changes and hand off
  // the held keys this node no longer replicates (keys still arriving here
  // are not handed back).
  void replace(size_t i) {
    Node& node = nodes_.at(i);
    for (const PlacementChange& change : node.handoff->take_finished()) node.placement.retire(change);
    if (node.rows.empty()) return;
    std::vector<HandedKey> handed;
    for (const auto& [actor, replicas] : node.hosted) {
      for (std::string& key : node.replication->replica().keys_of(actor)) {
        const ActorKey id{actor, key};
        if (pinned_address(key) || in_transit(i, id)) continue;
        std::vector<NodeId> targets = candidates_of(i, id);
        if (std::find(targets.begin(), targets.end(), node.id) != targets.end()) continue;
        handed.push_back({actor, std::move(key), std::move(targets)});
      }
    }
    node.handoff->plan(handed, node.replication->replica(), now_);
  }

  const Node* find(const NodeId& id) const {
    const size_t i = index_of(id);
    return i < nodes_.size() ? &nodes_[i] : nullptr;
  }

  void schedule(SteadyInstant at, Event event) {
    queue_.push({at, sequence_++, std::make_shared<Event>(std::move(event))});
  }

  bool chance(uint32_t per_mille) { return per_mille > 0 && random_() % 1000 < per_mille; }

  void send_message(size_t from, const NodeId& target, const ReplicationMessage& message) {
    const size_t to = index_of(target);
    if (to >= nodes_.size()) return;
    sent_.push_back({from, to, message});
    Bytes payload = write_replication_message(message);
    if (from == to) {
      schedule(now_, Delivery{from, to, std::move(payload)});
      return;
    }
    if (nodes_[from].down || nodes_[to].down || cuts_.contains({std::min(from, to), std::max(from, to)})) return;
    if (chance(faults.drop_per_mille)) return;
    const int copies = chance(faults.duplicate_per_mille) ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
      const auto spread = static_cast<uint64_t>((faults.max_latency - faults.min_latency).count()) + 1;
      const Millis latency = faults.min_latency + Millis(random_() % spread);
      schedule(now_ + latency, Delivery{from, to, payload});
    }
  }

  void deliver(const Delivery& delivery) {
    Node& node = nodes_.at(delivery.to);
    if (node.down) return;
    auto message = read_replication_message(delivery.payload);
    if (!message.ok()) return;
    std::visit(Overloaded{
                   [&](ReplicaRequest& request) {
                     const ActorKey key = std::visit(
                         [](const auto& r) { return ActorKey{r.actor, r.key}; }, request);
                     const bool short_here =
                         in_transit(delivery.to, key) || (receiving && receiving(delivery.to, key));
                     node.replication->on_request(std::move(request), short_here, now_);
                   },
                   [&](ReplicaAnswer& answer) { node.replication->on_answer(std::move(answer), now_); },
                   [&](HandoffMessage& handoff) {
                     node.handoff->on_message(std::move(handoff), node.replication->replica(), now_);
                   },
               },
               message.value());
    pump(delivery.to);
  }

  // The node task's deadline work.
  void tick(size_t i) {
    ReplicationService& service = replication(i);
    for (const ActorKey& key : service.expire(now_)) {
      if (const auto planned = plan(i, key)) service.retry(key, *planned);
    }
    for (const ActorKey& key : service.tick(now_)) {
      if (in_transit(i, key)) continue;
      if (const auto planned = plan(i, key)) service.sync(key, planned->candidates, planned->durable.stores());
    }
    handoff(i).tick(now_);
    pump(i);
  }

  std::optional<SteadyInstant> next_deadline(size_t i) const {
    const auto replication = nodes_[i].replication->next_deadline();
    const auto handoff = nodes_[i].handoff->next_deadline();
    if (!replication) return handoff;
    if (!handoff) return replication;
    return std::min(*replication, *handoff);
  }

  // Handles the earliest event or deadline at or before `end`; false when
  // there is none.
  bool step(SteadyInstant end) {
    std::optional<SteadyInstant> next;
    if (!queue_.empty()) next = queue_.top().at;
    size_t due_node = nodes_.size();
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].down) continue;
      const auto deadline = next_deadline(i);
      if (deadline && (!next || *deadline < *next)) {
        next = deadline;
        due_node = i;
      }
    }
    if (!next || *next > end) return false;
    now_ = std::max(now_, *next);
    if (due_node < nodes_.size()) {
      tick(due_node);
      return true;
    }
    const Timed timed = queue_.top();
    queue_.pop();
    std::visit(Overloaded{
                   [&](const Delivery& delivery) { deliver(delivery); },
                   [&](StoreAnswerEvent& answer) {
                     if (nodes_.at(answer.node).down) return;
                     replication(answer.node).on_store_answer(answer.id, std::move(answer.result), now_);
                     pump(answer.node);
                   },
               },
               *timed.event);
    return true;
  }

  std::vector<Node> nodes_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> queue_;
  std::set<std::pair<size_t, size_t>> cuts_;
  std::vector<Sent> sent_;
  std::mt19937_64 random_;
  SteadyInstant now_ = SteadyInstant{} + std::chrono::hours(1);
  uint64_t sequence_ = 0;
};

}  // namespace quorl::testing
