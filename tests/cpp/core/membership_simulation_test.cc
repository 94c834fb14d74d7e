// A cluster of members wired through an in-memory network with a fake clock,
// driven only through the member table, the broadcast and the overlay.
//
// Each simulated member plays the membership driver in its simplest form:
// every message carries the sender's own record; joins go through one seed,
// which answers with its table; records that change the table are broadcast;
// overlay effects make broadcast peers; a heartbeat pings the active peers and
// suspects those that leave a ping unanswered for too long, then ages the
// table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/broadcast.h"
#include "core/member_table.h"
#include "core/overlay.h"
#include "core/overloaded.h"
#include "core/ring.h"
#include "core/xorshift.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

// Members are numbered from 0 in the simulation, while their hosts are numbered from 1: member 3
// is testing::host(4).
constexpr size_t kMembers = 12;
constexpr double kHeartbeat = 1.0;
constexpr double kSuspectAfter = 5.0;
constexpr double kDeadAfter = 10.0;
constexpr double kRemoveAfter = 60.0;
// Serves both as the broadcast's wait and as the period of the tick that drives it.
constexpr double kGraftAfter = 0.5;
constexpr double kShuffleEvery = 30.0;
// A message's delay lies from the minimum up to just below the maximum, so two messages between
// the same pair may overtake each other.
constexpr double kMinLatency = 0.005;
constexpr double kMaxLatency = 0.025;
// Small views, so that twelve members fill them and evict.
constexpr OverlaySizes kSizes{.active = 4, .passive = 5, .join_walk = 6, .passive_walk = 3};

struct Ping {};
struct Ack {};
// Carries the sender's whole table; the receiver merges it and answers with its own in a
// SyncReply, which gets no answer, so the exchange ends there.
struct Sync {
  std::vector<Record> records;
};
struct SyncReply {
  std::vector<Record> records;
};
using Body = std::variant<OverlayMessage, BroadcastMessage, Sync, SyncReply, Ping, Ack>;

struct Message {
  Record sender;  // the sender's own record when it queued the message
  Body body;
};

struct Outgoing {
  NodeId to;
  bool by_address = false;  // a seed, whose NodeId is not known yet
  Message message;
};

// A broadcast id by the origin's address, which is unique in the simulation.
using IdKey = std::pair<std::string, uint64_t>;
// Needs an origin whose address is set, since it is dereferenced unchecked.
IdKey key_of(const MessageId& id) { return {*id.origin.address, id.sequence}; }

// Leaving is not down: such a member stays in the views and is still pinged.
bool is_down(MemberStatus status) {
  return status == MemberStatus::suspect || status == MemberStatus::dead ||
         status == MemberStatus::left;
}

// One member with its table, overlay and broadcast. Its methods send nothing themselves: they
// queue into outbox_, which the simulation empties after each event. Changes flow one way: the
// table accepts a record, on_records_changed broadcasts it and adjusts the overlay, and sync_peers
// turns the overlay's effects into broadcast peers and messages.
class SimMember {
 public:
  // local_ is declared first, so it is already set when the table, overlay and broadcast are built
  // from it. The member's own generator gets a different seed than the overlay, so the two do not
  // draw the same numbers.
  SimMember(NodeId local, std::optional<std::string> seed, uint64_t random)
      : local_(std::move(local)),
        seed_(std::move(seed)),
        table_(local_, {}, kDeadAfter, kRemoveAfter),
        overlay_(local_, kSizes, random),
        broadcast_(local_, kGraftAfter),
        rng_(Xorshift64::seeded(random ^ 0x5bd1e995)) {}

  const NodeId& local() const { return local_; }
  const MemberTable& table() const { return table_; }
  const Overlay& overlay() const { return overlay_; }
  std::vector<MemberChange> take_changes() { return table_.take_changes(); }
  std::vector<Outgoing> take_outgoing() { return std::exchange(outbox_, {}); }

  // What the broadcast did here, for the checks.
  std::vector<MessageId> originated;
  // Filled for gossip received from others only, so an origin does not find its own ids here.
  std::set<IdKey> delivered;
  std::map<IdKey, int> duplicates;

  // Joins through the seed and one random alive member of the table. At the very beginning the
  // table holds only the member itself, so only the seed is asked, and the first member, without a
  // seed, sends nothing. heartbeat calls this again when the active view is empty.
  void start() {
    if (seed_) outbox_.push_back({NodeId{seed_, {}}, true, message(Join{})});
    std::vector<NodeId> alive;
    for (const auto& [node, entry] : table_.entries()) {
      if (entry.record.status == MemberStatus::alive && node != local_) alive.push_back(node);
    }
    if (!alive.empty()) send(alive[rng_.pick(alive.size())], OverlayMessage(Join{}));
  }

  void receive(const Message& message, double now) {
    const NodeId& from = message.sender.node;
    // Any message counts as a sign of life, not only an Ack, so this comes before the body is
    // looked at.
    last_heard_[from] = now;
    unanswered_.erase(from);
    // Merged before the body, so that a reply built below from the whole table already includes
    // the sender.
    apply_records({message.sender}, std::nullopt, now);
    std::visit(Overloaded{
                   [&](const OverlayMessage& body) {
                     if (std::holds_alternative<Join>(body)) {
                       // The joiner's record was merged above, so this returns only the older
                       // nodes at its address, now left, and these are broadcast like other
                       // changes.
                       on_records_changed(table_.retire_incarnations(message.sender, now),
                                          std::nullopt, now);
                       send(from, Sync{all_records()});
                     }
                     sync_peers(overlay_.handle(from, body), now);
                   },
                   [&](const BroadcastMessage& body) {
                     BroadcastReceipt receipt = broadcast_.receive(from, body, now);
                     if (const auto* gossip = std::get_if<Gossip>(&body)) {
                       const IdKey id = key_of(gossip->id);
                       if (receipt.delivered) {
                         // A receipt without a record for a gossip body means the id had come
                         // before, hence the count in the other branch.
                         delivered.insert(id);
                       } else {
                         ++duplicates[id];
                       }
                     }
                     if (receipt.delivered) {
                       // The record is passed as via too, so that on_records_changed does not
                       // originate again what the broadcast already forwards.
                       apply_records({*receipt.delivered}, *receipt.delivered, now);
                     }
                     send_all(receipt.outbox);
                   },
                   [&](const Sync& body) {
                     apply_records(body.records, std::nullopt, now);
                     send(from, SyncReply{all_records()});
                   },
                   [&](const SyncReply& body) { apply_records(body.records, std::nullopt, now); },
                   [&](const Ping&) {
                     // Only an active peer gets an Ack. Another sender is told to disconnect,
                     // which repairs a link that just one side holds. Either reply clears the
                     // sender's unanswered ping.
                     if (is_active(from)) {
                       send(from, Ack{});
                     } else {
                       send(from, OverlayMessage(Disconnect{}));
                     }
                   },
                   [&](const Ack&) {},
               },
               message.body);
  }

  // Pings the active peers and the member heard from longest ago, and
  // suspects a target whose first unanswered ping is kSuspectAfter old.
  void heartbeat(double now) {
    // A copy, because suspect below may drop a peer from the active view while the loop runs.
    std::vector<NodeId> targets = overlay_.active();
    const NodeId* candidate = nullptr;
    double oldest = 0;
    for (const auto& [node, entry] : table_.entries()) {
      const MemberStatus status = entry.record.status;
      // Active peers are targets already, and members that are down are not probed.
      if (node == local_ || is_active(node) ||
          (status != MemberStatus::alive && status != MemberStatus::leaving)) {
        continue;
      }
      const auto heard = last_heard_.find(node);
      // A member never heard from counts as heard at 0 and so goes first.
      const double at = heard == last_heard_.end() ? 0 : heard->second;
      if (candidate == nullptr || at < oldest) {
        candidate = &node;
        oldest = at;
      }
    }
    if (candidate != nullptr) targets.push_back(*candidate);
    for (const NodeId& target : targets) {
      // Gives a target not heard from a starting time. Without it, it would stay at 0 and be
      // picked again at each heartbeat, ahead of the others.
      last_heard_.try_emplace(target, now);
      // try_emplace keeps an existing time, so the age is that of the first unanswered ping, not
      // the latest. With a first ping at 10, those at 11 to 14 leave the entry alone, and at 15
      // the target is suspected instead of pinged.
      const auto [probe, first] = unanswered_.try_emplace(target, now);
      if (!first && now - probe->second >= kSuspectAfter) {
        suspect(target, now);
      } else {
        send(target, Ping{});
      }
    }
    // With no active peer there may be nothing to refill from, so the member joins anew.
    if (overlay_.active().empty()) {
      start();
    } else {
      sync_peers(overlay_.refill_active(), now);
    }
  }

  // No via is given, so each member broadcasts the dead and left records it derives itself.
  void expire(double now) { on_records_changed(table_.expire(now), std::nullopt, now); }
  void graft_tick(double now) { send_all(broadcast_.tick(now)); }
  void shuffle(double now) { sync_peers(overlay_.shuffle(), now); }

  // A name already known returns no record and so sends nothing; a caller that wants a broadcast
  // needs a new name.
  void announce(const std::string& type, double now) {
    if (auto own = table_.add_types({type}, now)) on_records_changed({*own}, std::nullopt, now);
  }

  // What a member does when it finds `node` unreachable.
  void suspect(const NodeId& node, double now) {
    // Both times are dropped, so that a later ping to this node starts a fresh count.
    last_heard_.erase(node);
    unanswered_.erase(node);
    if (const Record* record = table_.record(node)) {
      // Keeps the incarnation it is known by: suspect beats alive at the same incarnation, while
      // the node can still refute with a higher one. An unknown node is skipped.
      Record suspected = *record;
      suspected.status = MemberStatus::suspect;
      apply_records({suspected}, std::nullopt, now);
    }
  }

 private:
  // Outgoing messages are all built here, which is what puts the sender's current record on each
  // of them.
  Message message(Body body) const { return Message{table_.own_record(), std::move(body)}; }
  void send(const NodeId& to, Body body) { outbox_.push_back({to, false, message(std::move(body))}); }
  void send_all(const BroadcastOutbox& outbox) {
    for (const auto& item : outbox) send(item.to, BroadcastMessage(item.message));
  }
  bool is_active(const NodeId& node) const {
    const auto& active = overlay_.active();
    return std::find(active.begin(), active.end(), node) != active.end();
  }
  std::vector<Record> all_records() const {
    std::vector<Record> records;
    for (const auto& [node, entry] : table_.entries()) records.push_back(entry.record);
    return records;
  }

  void apply_records(const std::vector<Record>& records, const std::optional<Record>& via,
                     double now) {
    std::vector<Record> changed;
    for (const Record& record : records) {
      // Keeps what the table returns, not what came in, since the two can differ: a suspicion of
      // this member comes back as its own refuting record.
      if (auto applied = table_.apply(record, now)) changed.push_back(std::move(*applied));
    }
    on_records_changed(changed, via, now);
  }

  void on_records_changed(const std::vector<Record>& changed, const std::optional<Record>& via,
                          double now) {
    for (const Record& record : changed) {
      // Only the very record that came by gossip is held back. If member 3 receives gossip that it
      // is suspect at 0, the table returns it alive at 1, which differs from via and is broadcast.
      if (!via || *via != record) {
        send_all(broadcast_.broadcast(record, now));
        // Read after the broadcast, when the sequence is the one just used.
        originated.push_back(MessageId{local_, broadcast_.sequence()});
      }
      // The member itself must not enter its own views.
      if (record.node == local_) continue;
      if (is_down(record.status)) {
        last_heard_.erase(record.node);
        sync_peers(overlay_.drop_active(record.node, false), now);
      } else {
        // A member that is up becomes a spare for the active view.
        overlay_.add_passive(record.node);
      }
    }
  }

  // Keeps the broadcast peers equal to the overlay's active view. Effects must not be dropped by a
  // caller, or the two would drift apart.
  void sync_peers(const OverlayEffects& effects, double now) {
    for (const OverlayEffect& effect : effects) {
      std::visit(Overloaded{
                     [&](const Send<OverlayMessage>& item) { send(item.to, item.message); },
                     [&](const PeerDown& down) {
                       last_heard_.erase(down.node);
                       broadcast_.remove_peer(down.node);
                     },
                     [&](const PeerUp& up) {
                       last_heard_[up.node] = now;
                       broadcast_.add_peer(up.node);
                       // A new link starts with an exchange of whole tables, so that both ends
                       // catch up on changes broadcast before they were linked.
                       send(up.node, Sync{all_records()});
                     },
                 },
                 effect);
    }
  }

  NodeId local_;
  std::optional<std::string> seed_;
  MemberTable table_;
  Overlay overlay_;
  Broadcast broadcast_;
  Xorshift64 rng_;
  std::vector<Outgoing> outbox_;
  std::map<NodeId, double, NodeIdLess> last_heard_;
  std::map<NodeId, double, NodeIdLess> unanswered_;  // when the first unanswered ping left
};

// A change a member's table reported, and when.
struct Seen {
  double at;
  MemberChange change;
};

// Runs the members on one thread from a queue of timed events. An event is addressed to a member
// by index, as the vector of members may still grow and move them. Queued actions hold a pointer
// to the simulation, so it must not be copied or moved once members are added.
class Simulation {
 public:
  explicit Simulation(uint64_t seed) : rng_(Xorshift64::seeded(seed)), seed_(seed) {}

  size_t size() const { return members_.size(); }
  SimMember& member(size_t i) { return members_[i]; }
  bool crashed(size_t i) const { return crashed_[i]; }
  const std::vector<Seen>& history(size_t i) const { return history_[i]; }
  // The last time a message from member `i` arrived anywhere.
  double last_heard_from(size_t i) const { return last_heard_from_[i]; }
  uint64_t trace() const { return trace_; }

  // Adds a member at 10.0.0.{i+1}:7000 that joins through the first member.
  void add_member() {
    const size_t index = members_.size();
    // The first member has nobody to join through.
    const std::optional<std::string> seed =
        index == 0 ? std::nullopt : members_[0].local().address;
    members_.emplace_back(testing::host(index + 1), seed, rng_.next() ^ seed_);
    crashed_.push_back(false);
    history_.emplace_back();
    last_heard_from_.push_back(0);
    at(now_, index, [](SimMember& m, double) { m.start(); });
    // Suspicion comes before ageing in the same step; a fresh suspect starts its wait now and is
    // not yet due.
    every(kHeartbeat, index, [](SimMember& m, double t) {
      m.heartbeat(t);
      m.expire(t);
    });
    every(kGraftAfter, index, [](SimMember& m, double t) { m.graft_tick(t); });
    every(kShuffleEvery, index, [](SimMember& m, double t) { m.shuffle(t); });
  }

  // The member stops: it handles nothing and nothing it would send leaves.
  void crash(size_t i) { crashed_[i] = true; }

  template <class Action>
  void at(double when, size_t i, Action action) {
    // order_ numbers the events as they are queued, which settles ties between equal times.
    events_.push({when, order_++, i, std::function<void(SimMember&, double)>(std::move(action))});
  }

  void run_until(double end) {
    // Events at exactly end still run, so what a caller does after run_until(60) comes after
    // everything due at 60.
    while (!events_.empty() && events_.top().when <= end) {
      // Copied and popped before it runs, because the action queues further events and may move
      // the queue's storage.
      Event event = events_.top();
      events_.pop();
      now_ = event.when;
      // Dropping the event also ends a crashed member's repeating work, which would have queued
      // its next turn only by running.
      if (crashed_[event.member]) continue;
      event.action(members_[event.member], now_);
      settle(event.member);
    }
    // Moves the clock on even if the last event was earlier, so members added next start at end.
    now_ = end;
  }

  // Checks the invariants of every live member's views; the first failure.
  std::string view_fault() const { return view_fault_; }

 private:
  struct Event {
    double when;
    uint64_t order;
    size_t member;
    std::function<void(SimMember&, double)> action;
    // Used with std::greater, this puts the earliest event on top; of two at the same time, the
    // one queued first.
    bool operator>(const Event& other) const {
      return when != other.when ? when > other.when : order > other.order;
    }
  };

  template <class Action>
  void every(double period, size_t i, Action action) {
    // Spreads the members' timers over the period: a draw of 250 with a period of 30 gives a first
    // run 7.5 later.
    const double phase = static_cast<double>(rng_.next() % 1000) / 1000 * period;
    at(now_ + phase, i, Repeat<Action>{this, period, i, std::move(action)});
  }

  template <class Action>
  struct Repeat {
    Simulation* simulation;
    double period;
    size_t member;
    Action action;
    void operator()(SimMember& m, double t) {
      action(m, t);
      // Queues a copy of itself counted from the event's own time, so the period does not drift.
      simulation->at(t + period, member, *this);
    }
  };

  // The result depends on the order of the values as well as on the values, so two runs share a
  // trace only if the same things happened in the same order, bar a chance collision.
  void mix(uint64_t value) { trace_ = (trace_ ^ value) * 0x100000001b3ULL; }

  // Carries out what member `i` queued and records what its table reported.
  void settle(size_t i) {
    SimMember& member = members_[i];
    // Runs after each event, so a change is recorded with the time of the event that caused it.
    for (MemberChange& change : member.take_changes()) {
      mix(change.node.incarnation[15]);
      mix(static_cast<uint64_t>(change.status));
      history_[i].push_back({now_, std::move(change)});
    }
    for (Outgoing& out : member.take_outgoing()) {
      const size_t to = index_of(*out.to.address);
      // A message meant for another node at that address is lost, as if that process were gone. A
      // join through a seed passes, since its sender knows only the address.
      if (!out.by_address && !(members_[to].local() == out.to)) continue;
      // The draw of 0 to 1023 keeps the delay under the maximum, which the timing checks of the
      // silent member rely on.
      const double latency =
          kMinLatency + (kMaxLatency - kMinLatency) * static_cast<double>(rng_.next() % 1024) / 1024;
      // The bits of the time are mixed, not a rounded number, so the smallest shift in timing
      // changes the trace.
      uint64_t time_bits;
      std::memcpy(&time_bits, &now_, sizeof time_bits);
      mix(time_bits);
      mix(i * 1000 + to);
      mix(out.message.body.index());
      // The event belongs to the receiver. A message sent before its sender crashed still arrives,
      // while one to a crashed member is dropped and does not count as heard.
      at(now_ + latency, to, [this, i, message = std::move(out.message)](SimMember& m, double t) {
        last_heard_from_[i] = t;
        m.receive(message, t);
      });
    }
    check_views(member);
  }

  size_t index_of(const std::string& address) const {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].local().address == address) return i;
    }
    ADD_FAILURE() << "no member at " << address;
    return 0;
  }

  void check_views(const SimMember& member) {
    // Keeps the first fault, since later ones are often just its consequences.
    if (!view_fault_.empty()) return;
    const auto& active = member.overlay().active();
    const auto& passive = member.overlay().passive();
    // One set for both views, so a node that is active and passive at once is a fault too.
    std::set<NodeId, NodeIdLess> seen;
    for (const auto* view : {&active, &passive}) {
      for (const NodeId& node : *view) {
        if (node == member.local() || !seen.insert(node).second) {
          view_fault_ = "a node twice, or the member itself, in the views of " + *member.local().address;
        }
      }
    }
    if (active.size() > kSizes.active || passive.size() > kSizes.passive) {
      view_fault_ = "a view over its size at " + *member.local().address;
    }
  }

  Xorshift64 rng_;
  uint64_t seed_;
  std::vector<SimMember> members_;
  std::vector<bool> crashed_;
  std::vector<std::vector<Seen>> history_;
  std::vector<double> last_heard_from_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  uint64_t order_ = 0;
  double now_ = 0;
  uint64_t trace_ = 0xcbf29ce484222325ULL;
  std::string view_fault_;
};

// The scenario, phase by phase, with what each phase leaves to check.
constexpr size_t kRefuted = 3;    // falsely suspected by kAccuser
constexpr size_t kAccuser = 7;
constexpr size_t kSilent = 5;     // crashes
constexpr double kJoinedBy = 30;
constexpr double kSuspicionAt = 40;
constexpr double kCrashAt = 60;
// Leaves 270 after the crash, enough for the silent member to become suspect, dead and left and
// then be forgotten before duplicates are counted.
constexpr double kQuietAt = 330;
constexpr int kRounds = 6;
constexpr double kRoundEvery = 5;

// Everything the tests check, copied out while the scenario runs, so that one run can serve
// several tests.
struct Outcome {
  std::vector<std::vector<Record>> tables_when_joined;
  std::vector<std::vector<std::vector<NodeId>>> placements_when_joined;  // [member][key]
  std::vector<std::vector<Record>> tables_after_refutation;
  std::vector<std::vector<Seen>> histories;
  std::vector<double> last_heard_from;
  std::vector<std::vector<Record>> tables_at_end;
  // Per round of the quiet phase: the ids and how many live members missed
  // each and how many duplicates came.
  std::vector<std::vector<MessageId>> round_ids;
  std::vector<size_t> round_missed;
  std::vector<int> round_duplicates;
  int duplicates_before_quiet = 0;
  std::string view_fault;
  uint64_t trace = 0;
};

std::vector<Record> table_records(const SimMember& member) {
  std::vector<Record> records;
  for (const auto& [node, entry] : member.table().entries()) records.push_back(entry.record);
  return records;
}

int all_duplicates(Simulation& sim) {
  int total = 0;
  for (size_t i = 0; i < sim.size(); ++i) {
    for (const auto& [id, count] : sim.member(i).duplicates) total += count;
  }
  return total;
}

// Every member builds its ring from its own table, toggling the nodes in its
// own order, and places the keys.
std::vector<std::vector<NodeId>> place_keys(const SimMember& member, uint64_t shuffle_seed) {
  std::vector<NodeId> nodes;
  for (const auto& [node, entry] : member.table().entries()) {
    // Suspect and dead members keep their place on the ring; only left ones give it up.
    if (entry.record.status != MemberStatus::left) nodes.push_back(node);
  }
  Xorshift64 rng = Xorshift64::seeded(shuffle_seed);
  // A shuffle from the back: each position is swapped with a random one up to itself. Callers pass
  // a different seed per member, so equal placements show that the order of toggling does not
  // matter.
  for (size_t c = nodes.size(); c >= 2; --c) std::swap(nodes[c - 1], nodes[rng.pick(c)]);
  Ring ring;
  for (const NodeId& node : nodes) ring = ring.toggle(node, 128);
  std::vector<std::vector<NodeId>> placements;
  for (int key = 0; key < 5000; ++key) {
    placements.push_back(ring.replicas(key_point("m:Counter", "key-" + std::to_string(key)), 3));
  }
  return placements;
}

Outcome run_scenario(uint64_t seed) {
  Simulation sim(seed);
  Outcome outcome;
  for (size_t i = 0; i < kMembers; ++i) {
    // Member i joins at 0.3 * i, the last of the twelve at 3.3, which leaves more than 26 for the
    // tables to converge.
    sim.run_until(0.3 * static_cast<double>(i));
    sim.add_member();
  }
  sim.run_until(kJoinedBy);
  for (size_t i = 0; i < kMembers; ++i) {
    outcome.tables_when_joined.push_back(table_records(sim.member(i)));
    outcome.placements_when_joined.push_back(place_keys(sim.member(i), seed + i));
  }

  // A false accusation: the accused is running and can answer it.
  sim.at(kSuspicionAt, kAccuser, [](SimMember& m, double t) {
    m.suspect(testing::host(kRefuted + 1), t);
  });
  sim.run_until(kCrashAt);
  for (size_t i = 0; i < kMembers; ++i) {
    outcome.tables_after_refutation.push_back(table_records(sim.member(i)));
  }

  sim.crash(kSilent);
  sim.run_until(kQuietAt);
  outcome.duplicates_before_quiet = all_duplicates(sim);

  for (int round = 0; round < kRounds; ++round) {
    const double start = kQuietAt + round * kRoundEvery;
    const int before = all_duplicates(sim);
    std::vector<size_t> originated_before;
    for (size_t i = 0; i < kMembers; ++i) {
      // Stored for the crashed member as well, before it is skipped, so that the positions match
      // the member indices below.
      originated_before.push_back(sim.member(i).originated.size());
      if (sim.crashed(i)) continue;
      // Announcements are 0.2 apart, the last at 2.2 into the round, so 2.8 remain for them to
      // spread before the round is counted. The name contains the round, as a repeated one would
      // broadcast nothing.
      sim.at(start + 0.2 * static_cast<double>(i), i, [round](SimMember& m, double t) {
        m.announce("m:Round" + std::to_string(round), t);
      });
    }
    sim.run_until(start + kRoundEvery);
    std::vector<MessageId> ids;
    for (size_t i = 0; i < kMembers; ++i) {
      const auto& originated = sim.member(i).originated;
      ids.insert(ids.end(), originated.begin() + originated_before[i], originated.end());
    }
    size_t missed = 0;
    for (const MessageId& id : ids) {
      for (size_t i = 0; i < kMembers; ++i) {
        // The origin does not deliver its own broadcast, and the crashed member cannot.
        if (sim.crashed(i) || sim.member(i).local() == id.origin) continue;
        missed += !sim.member(i).delivered.contains(key_of(id));
      }
    }
    outcome.round_ids.push_back(ids);
    outcome.round_missed.push_back(missed);
    outcome.round_duplicates.push_back(all_duplicates(sim) - before);
  }

  for (size_t i = 0; i < kMembers; ++i) {
    outcome.histories.push_back(sim.history(i));
    outcome.last_heard_from.push_back(sim.last_heard_from(i));
    outcome.tables_at_end.push_back(table_records(sim.member(i)));
  }
  outcome.view_fault = sim.view_fault();
  outcome.trace = sim.trace();
  return outcome;
}

// Runs the scenario once for the whole suite; the tests only read the outcome and do not depend on
// each other's order.
class MembershipSimulation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { outcome_ = new Outcome(run_scenario(2024)); }
  static void TearDownTestSuite() { delete outcome_; }
  static const Outcome& outcome() { return *outcome_; }

  // The changes member `i` saw about member `j`.
  static std::vector<Seen> seen_about(size_t i, size_t j) {
    std::vector<Seen> seen;
    for (const Seen& s : outcome().histories[i]) {
      if (s.change.node == testing::host(j + 1)) seen.push_back(s);
    }
    return seen;
  }

 private:
  static inline Outcome* outcome_ = nullptr;
};

// A full count of records rules out missing members, and the status check rules out one wrongly
// suspected while joining.
TEST_F(MembershipSimulation, JoinsThroughOneSeedConverge) {
  for (size_t i = 0; i < kMembers; ++i) {
    const auto& records = outcome().tables_when_joined[i];
    ASSERT_EQ(records.size(), kMembers) << "member " << i;
    for (const Record& record : records) {
      EXPECT_EQ(record.status, MemberStatus::alive) << "member " << i;
    }
  }
}

TEST_F(MembershipSimulation, EveryMemberPlacesEveryKeyAlike) {
  const auto& placements = outcome().placements_when_joined;
  for (size_t i = 1; i < kMembers; ++i) EXPECT_TRUE(placements[i] == placements[0]) << "member " << i;
  EXPECT_EQ(placements[0][0].size(), 3u);
}

TEST_F(MembershipSimulation, ARefutedSuspicionKeepsTheMemberAlive) {
  const NodeId refuted = testing::host(kRefuted + 1);
  size_t saw_suspect = 0;
  for (size_t i = 0; i < kMembers; ++i) {
    for (const Record& record : outcome().tables_after_refutation[i]) {
      if (record.node != refuted) continue;
      EXPECT_EQ(record.status, MemberStatus::alive) << "member " << i;
      // Exactly one refutation: members start at 0 and announce no types before the quiet phase,
      // so nothing else could have raised it.
      EXPECT_EQ(record.incarnation, 1u) << "member " << i;
    }
    for (const Seen& seen : seen_about(i, kRefuted)) {
      EXPECT_TRUE(seen.change.status == MemberStatus::alive ||
                  seen.change.status == MemberStatus::suspect)
          << "member " << i;
      saw_suspect += seen.change.status == MemberStatus::suspect;
    }
  }
  // The accuser at least must have seen it. Others may get the refutation first, and then the
  // suspicion loses to the higher incarnation and leaves no change.
  EXPECT_GE(saw_suspect, 1u);
  // Nobody else was ever suspected before the silent member went silent.
  for (size_t i = 0; i < kMembers; ++i) {
    for (const Seen& seen : outcome().histories[i]) {
      if (seen.change.node == refuted || seen.at >= kCrashAt) continue;
      EXPECT_EQ(seen.change.status, MemberStatus::alive) << "member " << i;
    }
  }
}

TEST_F(MembershipSimulation, ASilentMemberTurnsSuspectDeadAndLeftInEveryTable) {
  // A ping that reached the member before it went silent was answered.
  const double silent_from = kCrashAt - kMaxLatency;
  // Only messages on their way at the crash can arrive after it. The earliest ping to go
  // unanswered left no sooner than 59.975, so no suspicion is due before 64.975.
  EXPECT_LE(outcome().last_heard_from[kSilent], kCrashAt + kMaxLatency);
  double first_suspect = 1e9;
  double first_dead = 1e9;
  for (size_t i = 0; i < kMembers; ++i) {
    if (i == kSilent) continue;
    const std::vector<Seen> seen = seen_about(i, kSilent);
    for (const Seen& s : seen) {
      // The earliest times over all members, because a member may take dead or left from another's
      // broadcast before its own wait is over.
      if (s.change.status == MemberStatus::suspect) first_suspect = std::min(first_suspect, s.at);
      if (s.change.status == MemberStatus::dead) first_dead = std::min(first_dead, s.at);
    }
  }
  // Slack for the heartbeat phase and the delivery of a broadcast.
  constexpr double kSlack = kHeartbeat + 1.0;
  for (size_t i = 0; i < kMembers; ++i) {
    if (i == kSilent) continue;
    std::vector<Seen> seen = seen_about(i, kSilent);
    // Drops the changes from the join, leaving the three steps after the crash.
    std::erase_if(seen, [](const Seen& s) { return s.at < kCrashAt; });
    ASSERT_EQ(seen.size(), 3u) << "member " << i;
    EXPECT_EQ(seen[0].change.status, MemberStatus::suspect);
    EXPECT_EQ(seen[0].change.previous, MemberStatus::alive);
    EXPECT_EQ(seen[1].change.status, MemberStatus::dead);
    EXPECT_EQ(seen[1].change.previous, MemberStatus::suspect);
    EXPECT_EQ(seen[2].change.status, MemberStatus::left);
    EXPECT_EQ(seen[2].change.previous, MemberStatus::dead);
    // Suspected after suspect_after of silence, dead after dead_after of
    // suspicion, left after remove_after dead.
    EXPECT_GE(seen[0].at, silent_from + kSuspectAfter) << "member " << i;
    // The upper limits add up: suspect by 67, dead by 79, left by 141, each with a slack of 2.
    EXPECT_LE(seen[0].at, kCrashAt + kSuspectAfter + kSlack) << "member " << i;
    EXPECT_GE(seen[1].at, first_suspect + kDeadAfter) << "member " << i;
    EXPECT_LE(seen[1].at, seen[0].at + kDeadAfter + kSlack) << "member " << i;
    EXPECT_GE(seen[2].at, first_dead + kRemoveAfter) << "member " << i;
    EXPECT_LE(seen[2].at, seen[1].at + kRemoveAfter + kSlack) << "member " << i;
    // Forgotten 60 s after it was left.
    EXPECT_LT(seen[2].at + MemberTable::kForgetLeftAfter + kSlack, kQuietAt);
    // The record must be gone altogether, not merely marked as left.
    for (const Record& record : outcome().tables_at_end[i]) {
      EXPECT_NE(record.node, testing::host(kSilent + 1)) << "member " << i;
    }
  }
}

TEST_F(MembershipSimulation, EveryBroadcastReachesEveryMemberAndDuplicatesArePruned) {
  for (int round = 0; round < kRounds; ++round) {
    // Every live member announced once; neighbours that took a new record
    // from a message's sender originate it again under their own ids.
    EXPECT_GE(outcome().round_ids[round].size(), kMembers - 1) << "round " << round;
    // Counts pairs of a broadcast and a live member that did not deliver it, so a single gap fails
    // the round.
    EXPECT_EQ(outcome().round_missed[round], 0u) << "round " << round;
  }
  EXPECT_GT(outcome().duplicates_before_quiet, 0);
  // Duplicates may still occur in earlier rounds while links are pruned; only the last one must be
  // free of them. The check before it makes sure there was something to prune.
  EXPECT_EQ(outcome().round_duplicates.back(), 0);
  std::printf("duplicate gossip: %d before the quiet phase; by round:", outcome().duplicates_before_quiet);
  for (int duplicates : outcome().round_duplicates) std::printf(" %d", duplicates);
  std::printf("\n");
}

// An empty text means no check after any event found a fault, not just that the final views are in
// order.
TEST_F(MembershipSimulation, ViewsStayWithinTheirSizes) { EXPECT_EQ(outcome().view_fault, ""); }

// Guards against hidden sources of chance, such as real time or unordered iteration. The third run
// shows that the trace does react to the seed, without which the equality would prove little.
TEST(MembershipSimulationRuns, TheSameSeedGivesTheSameRun) {
  const Outcome first = run_scenario(77);
  const Outcome again = run_scenario(77);
  const Outcome other = run_scenario(78);
  EXPECT_EQ(first.trace, again.trace);
  EXPECT_EQ(first.tables_at_end, again.tables_at_end);
  EXPECT_NE(first.trace, other.trace);
}

}  // namespace
}  // namespace quorl
