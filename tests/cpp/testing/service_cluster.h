// A deterministic cluster of replication services in memory, for the
// services' own tests: the harness plays each node's task (it pumps the
// queues after every event, runs the deadline work and answers store
// requests from an in-memory store) on a virtual clock, and carries the
// messages between the nodes as the bytes of the "replication" channel,
// through a network that can drop, delay, reorder and cut them.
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

#include "core/actor_key.h"
#include "core/node_id.h"
#include "core/overloaded.h"
#include "net/runtime/channel.h"
#include "net/runtime/oneshot.h"
#include "node/command/type_settings.h"
#include "node/replication/replication_service.h"
#include "node/wire/replication_codec.h"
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
    NodeId id;
    std::unique_ptr<ReplicationService> replication;
    MemoryStore store;
    bool down = false;
    std::vector<ObserverEvent> events;
    std::vector<ActorKey> accepted_from_others;
  };

  struct Options {
    uint64_t seed = 1;
    Duration write_timeout{5, 0};
    Duration burial_interval{30, 0};
    uint64_t part_bytes = 4128768;
  };

  explicit ServiceCluster(size_t count, Options options) : random_(options.seed) {
    for (size_t i = 0; i < count; ++i) {
      Node node;
      node.id = test_node(static_cast<uint8_t>(i + 1));
      node.replication = std::make_unique<ReplicationService>(
          node.id, options.part_bytes, options.write_timeout, options.burial_interval,
          std::make_shared<ReplicationCounters>());
      nodes_.push_back(std::move(node));
    }
  }
  explicit ServiceCluster(size_t count) : ServiceCluster(count, Options{}) {}

  Node& node(size_t i) { return nodes_.at(i); }
  ReplicationService& replication(size_t i) { return *nodes_.at(i).replication; }
  size_t size() const { return nodes_.size(); }
  SteadyInstant now() const { return now_; }

  // The settings of the key's actor type; a type without them is planned
  // with the defaults.
  std::map<std::string, TypeSettings, std::less<>> types;
  Faults faults;
  // The key's candidates, owner first; every node in index order when unset.
  std::function<std::vector<NodeId>(const ActorKey&)> candidates;
  // Whether node `i` still receives the key by a handoff.
  std::function<bool(size_t, const ActorKey&)> receiving;

  std::vector<NodeId> candidates_of(const ActorKey& key) const {
    if (candidates) return candidates(key);
    std::vector<NodeId> all;
    for (const Node& node : nodes_) all.push_back(node.id);
    return all;
  }

  // The plan a node computes: a node that is down counts as dead.
  std::optional<WritePlan> plan(const ActorKey& key) const {
    WritePlan plan;
    plan.candidates = candidates_of(key);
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
    return plan;
  }

  // The key commands, as command handling gives them to the service.
  std::shared_ptr<Receiver<ActivationAnswer>> activate(size_t i, const ActorKey& key,
                                                       std::optional<PageMap> initial = std::nullopt) {
    auto waiter = make_waiter<ActivationAnswer>();
    const auto planned = plan(key);
    replication(i).activate(std::move(waiter.sender), key.actor, key.key, std::move(initial), *planned, now_);
    pump(i);
    return waiter.receiver;
  }

  std::shared_ptr<Receiver<WriteAnswer>> write(size_t i, const ActorKey& key, PageMap pages,
                                               uint64_t token, bool keep_active = true) {
    auto waiter = make_waiter<WriteAnswer>();
    const auto planned = plan(key);
    replication(i).write(key.actor, key.key, std::move(waiter.sender), std::move(pages), keep_active,
                         planned ? &*planned : nullptr, token, now_);
    pump(i);
    return waiter.receiver;
  }

  std::shared_ptr<Receiver<WriteAnswer>> remove(size_t i, const ActorKey& key, uint64_t token,
                                                bool keep_active = true) {
    auto waiter = make_waiter<WriteAnswer>();
    const auto planned = plan(key);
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
    for (ActorKey& key : service.take_accepted_from_others()) node.accepted_from_others.push_back(std::move(key));
    service.housekeep(now_);
    for (ReplicationSend& send : service.take_outbox()) send_message(i, send.target, send.message);
    for (StoreRequest& request : service.take_store_requests()) {
      if (node.store.silent) continue;
      StoreResult result = node.store.apply(request, now_);
      schedule(now_ + node.store.delay, StoreAnswerEvent{i, request.id, std::move(result)});
    }
    for (ObserverEvent& event : service.take_events()) node.events.push_back(std::move(event));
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
                     const bool short_here = receiving && receiving(delivery.to, key);
                     node.replication->on_request(std::move(request), short_here);
                   },
                   [&](ReplicaAnswer& answer) { node.replication->on_answer(std::move(answer), now_); },
                   [&](HandoffMessage&) {},
               },
               message.value());
    pump(delivery.to);
  }

  // The node task's deadline work.
  void tick(size_t i) {
    ReplicationService& service = replication(i);
    for (const ActorKey& key : service.expire(now_)) {
      if (const auto planned = plan(key)) service.retry(key, *planned);
    }
    for (const ActorKey& key : service.tick(now_)) {
      if (const auto planned = plan(key)) service.sync(key, planned->candidates, planned->durable.stores());
    }
    pump(i);
  }

  // Handles the earliest event or deadline at or before `end`; false when
  // there is none.
  bool step(SteadyInstant end) {
    std::optional<SteadyInstant> next;
    if (!queue_.empty()) next = queue_.top().at;
    size_t due_node = nodes_.size();
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].down) continue;
      const auto deadline = nodes_[i].replication->next_deadline();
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
