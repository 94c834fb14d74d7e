// MembershipCluster: the memberships of a group of nodes on a simulated
// network with a simulated clock, for the membership's tests and benchmark.
//
// Each node does what its node task would: it starts its membership, ticks
// its heartbeat (then expiry), graft, shuffle and anti-entropy periods, the
// first tick of each at once, and after every event runs the pump: it sends
// the queued messages, and when the membership changed it reloads the
// member rows into its placement view and takes the events. Messages travel
// as the bytes of the channel "membership", each with a random latency but
// in order between two nodes, as over one connection. A stopped node
// handles nothing; a partition loses the messages between its groups, and
// a share of all messages may be lost at random. Every
// random choice comes from one seed, so a seed gives one run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/endian.h"
#include "core/membership/overlay.h"
#include "core/base/xorshift.h"
#include "node/membership/client_view.h"
#include "node/membership/gossip_membership.h"
#include "node/placement/placement_view.h"

namespace quorl::testing {

struct ClusterSettings {
  MembershipTimings timings;
  OverlaySizes sizes;
  double sync_every = 5;  // a client's anti-entropy period
  double min_latency = 0.005;
  double max_latency = 0.025;
  // The share of messages between nodes lost on the way.
  double loss = 0;
  // Whether nodes keep placement views (costly for large clusters), and
  // the types every member hosts.
  bool placement = true;
  HostedTypes hosted;
};

// The inbound transfers of a node without a handoff service: none.
class NoInboundTransfers : public InboundTransfers {
 public:
  const TypePlacement* placement_of(const PlacementChange&) const override { return nullptr; }
};

// A change a node's membership reported, at simulated time `at`.
struct SeenChange {
  double at = 0;
  MemberChange change;
};

class MembershipCluster {
 public:
  MembershipCluster(uint64_t seed, ClusterSettings settings)
      : settings_(std::move(settings)), rng_(Xorshift64::seeded(seed)) {}

  // The address of the member with that index.
  static std::string address(size_t index) {
    return "10.0." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1) + ":7000";
  }

  // Starts a member at address(index) now; returns its index.
  size_t add_member(std::vector<std::string> seeds) {
    return add_gossip_member(fresh_id(address(nodes_.size())), std::move(seeds), {});
  }

  // Starts `count` members one every `spacing` seconds, each holding the
  // records of all of them from the start, as after a long run: they only
  // form the overlay through `seeds`, without the broadcasts that as many
  // joins would cause.
  void add_known_members(size_t count, const std::vector<std::string>& seeds, double spacing) {
    std::vector<Record> records;
    for (size_t i = 0; i < count; ++i) {
      records.push_back({fresh_id(address(nodes_.size() + i)), 0, MemberStatus::alive, type_names()});
    }
    const double start = now_;
    for (size_t i = 0; i < count; ++i) {
      run_until(start + spacing * static_cast<double>(i));
      add_gossip_member(records[i].node, seeds, records);
    }
  }

  // Starts a client now; returns its index.
  size_t add_client(std::vector<std::string> seeds) {
    const size_t index = nodes_.size();
    NodeId id = fresh_id(std::nullopt);
    auto membership = std::make_unique<ClientView>(std::move(seeds), id, rng_.next());
    add_node(std::move(id), std::move(membership), false);
    every(index, settings_.sync_every, [](Membership& m, double) { m.anti_entropy(); });
    return index;
  }

  // Runs `action` on the node's membership now, as a command the node
  // task handles, with the membership's time; a pump follows.
  void command(size_t index, std::function<void(Membership&, double)> action) {
    at(now_, index, std::move(action));
  }

  // The node handles nothing from now on, and nothing reaches it.
  void stop(size_t index) { nodes_[index].stopped = true; }

  // Messages between nodes of different groups are lost until heal(); a
  // node in no group is in a group of its own with the others left out.
  void partition(const std::vector<std::vector<size_t>>& groups) {
    for (Node& node : nodes_) node.group = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      for (const size_t index : groups[g]) nodes_[index].group = g + 1;
    }
  }
  void heal() { partition({}); }

  // Runs every event due up to `time`.
  void run_until(double time) {
    run_while(time, [] { return true; });
  }

  // Runs events up to `limit` while `going()` holds after each; returns
  // whether it stopped before the limit.
  bool run_while(double limit, const std::function<bool()>& going) {
    while (!events_.empty() && events_.top().when <= limit) {
      if (!going()) return true;
      // The queue's top is only read to be popped: moving it out spares a
      // copy of the payload it carries.
      Event event = std::move(const_cast<Event&>(events_.top()));
      events_.pop();
      now_ = event.when;
      Node& node = nodes_[event.node];
      if (node.stopped) continue;
      event.action(*node.membership, now_ - node.started);
      pump(event.node);
    }
    if (!going()) return true;
    now_ = limit;
    return false;
  }

  double now() const { return now_; }
  size_t size() const { return nodes_.size(); }
  const NodeId& id(size_t index) const { return nodes_[index].id; }
  bool stopped(size_t index) const { return nodes_[index].stopped; }
  Membership& membership(size_t index) { return *nodes_[index].membership; }
  const GossipMembership& member(size_t index) const {
    return static_cast<const GossipMembership&>(*nodes_[index].membership);
  }
  const PlacementView& placement(size_t index) const { return nodes_[index].placement; }
  const std::vector<PlacementChange>& placement_changes(size_t index) const {
    return nodes_[index].placement_changes;
  }
  const std::vector<SeenChange>& changes(size_t index) const { return nodes_[index].changes; }
  std::optional<double> joined_at(size_t index) const { return nodes_[index].joined_at; }
  bool evicted(size_t index) const { return nodes_[index].evicted; }
  const HostedTypes& hosted() const { return settings_.hosted; }

  // Every message and byte any node has sent so far.
  uint64_t messages() const { return messages_; }
  uint64_t bytes() const { return bytes_; }
  // The messages of one kind ("Gossip", "Prune", ...) sent so far.
  uint64_t messages_of(std::string_view kind) const {
    const auto it = by_kind_.find(kind);
    return it == by_kind_.end() ? 0 : it->second;
  }

  // Called with each change a node reports, as it reports it.
  std::function<void(size_t index, const SeenChange&)> on_change;

 private:
  using Action = std::function<void(Membership&, double)>;

  struct Node {
    Node(NodeId node, std::unique_ptr<Membership> m, double start, bool is_member)
        : id(node),
          membership(std::move(m)),
          started(start),
          placement(is_member ? std::optional<NodeId>(std::move(node)) : std::nullopt) {}

    NodeId id;
    std::unique_ptr<Membership> membership;
    double started = 0;
    PlacementView placement;
    std::vector<PlacementChange> placement_changes;
    std::vector<SeenChange> changes;
    std::optional<double> joined_at;
    bool evicted = false;
    bool stopped = false;
    size_t group = 0;
  };

  struct Event {
    double when;
    uint64_t order;
    size_t node;
    Action action;
    bool operator>(const Event& other) const {
      return when != other.when ? when > other.when : order > other.order;
    }
  };

  TypeNames type_names() const {
    TypeNames types;
    for (const auto& [name, count] : settings_.hosted) types.insert(name);
    return types;
  }

  size_t add_gossip_member(NodeId id, std::vector<std::string> seeds, const std::vector<Record>& known) {
    const size_t index = nodes_.size();
    auto membership = std::make_unique<GossipMembership>(id, type_names(), std::move(seeds), settings_.timings,
                                                         settings_.sizes, rng_.next(), rng_.next());
    if (!known.empty()) (void)membership->receive(write_membership_message({id, SyncReply{known}}), 0);
    add_node(std::move(id), std::move(membership), true);
    const MembershipTimings& t = settings_.timings;
    every(index, t.heartbeat.as_seconds(), [](Membership& m, double now) {
      m.heartbeat(now);
      m.expire(now);
    });
    every(index, t.graft_after.as_seconds(), [](Membership& m, double now) { m.graft_tick(now); });
    every(index, t.shuffle_every.as_seconds(), [](Membership& m, double now) { m.shuffle(now); });
    every(index, t.anti_entropy.as_seconds(), [](Membership& m, double) { m.anti_entropy(); });
    return index;
  }

  NodeId fresh_id(std::optional<std::string> address) {
    NodeId id{std::move(address), {}};
    store_be(id.incarnation.data(), rng_.next());
    store_be(id.incarnation.data() + 8, rng_.next());
    return id;
  }

  void add_node(NodeId id, std::unique_ptr<Membership> membership, bool is_member) {
    const size_t index = nodes_.size();
    by_id_.insert_or_assign(id, index);
    if (id.address) by_address_.insert_or_assign(*id.address, index);
    nodes_.push_back(Node(id, std::move(membership), now_, is_member));
    at(now_, index, [](Membership& m, double) {
      m.start();
      m.mark_changed();
    });
  }

  void at(double when, size_t index, Action action) {
    events_.push(Event{when, order_++, index, std::move(action)});
  }

  void every(size_t index, double period, Action action) {
    at(now_, index, Repeat{this, index, period, std::move(action)});
  }

  struct Repeat {
    MembershipCluster* cluster;
    size_t index;
    double period;
    Action action;
    void operator()(Membership& m, double now) {
      action(m, now);
      cluster->at(cluster->now_ + period, index, *this);
    }
  };

  void pump(size_t index) {
    Node& node = nodes_[index];
    for (OutgoingMessage& out : node.membership->take_outgoing()) send(index, out);
    if (node.membership->take_changed()) {
      const std::vector<MemberRow> rows = node.membership->members();
      if (settings_.placement) {
        for (PlacementChange& change : node.placement.recompute(rows, settings_.hosted)) {
          node.placement_changes.push_back(std::move(change));
        }
      }
      for (MemberChange& change : node.membership->take_events()) {
        node.changes.push_back({now_, std::move(change)});
        if (on_change) on_change(index, node.changes.back());
      }
    }
    node.evicted = node.evicted || node.membership->evicted();
    if (!node.joined_at && node.membership->joined()) node.joined_at = now_;
  }

  void send(size_t from, const OutgoingMessage& out) {
    Bytes payload = write_membership_message(out.message);
    ++messages_;
    const std::string_view kind = body_kind_name(out.message.body);
    auto counted = by_kind_.find(kind);
    if (counted == by_kind_.end()) counted = by_kind_.emplace(std::string(kind), 0).first;
    ++counted->second;
    bytes_ += payload.size();
    const std::optional<size_t> to = resolve(out.to);
    if (!to) return;
    if (settings_.loss > 0 && static_cast<double>(rng_.next() % 1024) < settings_.loss * 1024) return;
    // One connection per pair of nodes: a message never overtakes the one
    // sent before it.
    const double latency = settings_.min_latency + (settings_.max_latency - settings_.min_latency) *
                                                       static_cast<double>(rng_.next() % 1024) / 1024;
    double& last = last_arrival_[{from, *to}];
    last = std::max(last, now_ + latency);
    at(last, *to, [this, from, to = *to, payload = std::move(payload)](Membership& m, double now) {
      if (nodes_[from].group != nodes_[to].group) return;
      m.heard_from(nodes_[from].id, now);
      (void)m.receive(payload, now);
    });
  }

  std::optional<size_t> resolve(const Recipient& to) const {
    if (const auto* node = std::get_if<NodeId>(&to)) {
      const auto it = by_id_.find(*node);
      if (it == by_id_.end()) return std::nullopt;
      return it->second;
    }
    const auto it = by_address_.find(std::get<std::string>(to));
    if (it == by_address_.end()) return std::nullopt;
    return it->second;
  }

  ClusterSettings settings_;
  Xorshift64 rng_;
  std::vector<Node> nodes_;
  std::map<NodeId, size_t, NodeIdLess> by_id_;
  std::map<std::string, size_t> by_address_;
  std::map<std::pair<size_t, size_t>, double> last_arrival_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  uint64_t order_ = 0;
  uint64_t messages_ = 0;
  uint64_t bytes_ = 0;
  std::map<std::string, uint64_t, std::less<>> by_kind_;
  double now_ = 0;
};

}  // namespace quorl::testing
