// ClusterSimulation: whole nodes of a cluster, each the real Node (routing,
// replication, handoff, placement and gossip membership), on a virtual
// network and a virtual clock. The harness plays each node's task (it runs
// the membership's periods, the node's deadline work and its commands, and
// pumps after every event) and each node's loop (SimLoop, below: a counter
// type whose keys hold the list of increments they applied). Every random
// choice comes from one seed, so a seed gives one run.
//
// Slots are addresses: a slot's node can be started, killed, started again
// under a new incarnation on the same address, or leave in order; a node
// the cluster evicts starts again as the system of an ActorSystem does. A
// node names as seeds the slots started before it, so that the first one
// founds the cluster, or, started together, each other. Envelopes
// travel with a random latency, in order between two nodes unless a fault
// reorders them; faults also drop and duplicate them, cut the network into
// groups, cut the link between two nodes alone (both ways or one), pause a
// node (its task runs nothing while the clock goes on, or, as a suspended
// machine's monotonic clock does, its clock stops with it), stall a node's
// loop alone while its node goes on, and delay one node's gossip so that
// views disagree. A cut may hold what crosses it until it heals, as the
// connections of a network that falls silent do. A slot may run a Client,
// which follows the members' tables and reaches every member whatever the
// cut. An envelope for a node identity reaches only that
// incarnation, as the pool does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/endian.h"
#include "core/membership/node_id.h"
#include "core/base/overloaded.h"
#include "core/base/xorshift.h"
#include "net/envelope_sender.h"
#include "net/runtime/channel.h"
#include "net/runtime/oneshot.h"
#include "node/membership/client_view.h"
#include "node/membership/gossip_membership.h"
#include "node/runtime/node.h"
#include "node/wire/replies_codec.h"

namespace quorl::testing {

using SimMillis = std::chrono::milliseconds;

// How the network treats envelopes between two different nodes.
struct SimFaults {
  uint32_t drop_per_mille = 0;
  uint32_t duplicate_per_mille = 0;
  uint32_t reorder_per_mille = 0;
  SimMillis min_latency{1};
  SimMillis max_latency{8};
};

// One envelope as the network carries it.
struct SimEnvelope {
  size_t from;
  size_t to;
  std::string_view channel;
  ByteView payload;
};

// One ask of the driver, as the checker sees it.
struct SimOp {
  int64_t id = 0;
  size_t from = 0;  // the slot that sent it
  std::string key;
  bool increment = false;  // else a read
  std::string tag;         // the increment's own id
  SteadyInstant sent;
  std::optional<SteadyInstant> answered;
  std::optional<std::vector<std::string>> seen;  // the key's list, on success
  std::string failure;                            // else why it failed (an Unreached's reason)
  std::optional<outcome::Reach> reach;            // how far an Unreached one got
  bool final = false;                             // a read once the faults healed
};

// A message a key's body took in hand: which slot read it, when, and who
// sent it under which number.
struct SimRead {
  std::string key;
  size_t slot;
  NodeId sender;
  uint64_t sent;
  SteadyInstant at;
};

class ClusterSimulation;

// The loop of one system: one counter type. A key's activation opens with
// ActivateKey, takes its messages one at a time and answers an increment
// only once its write is acknowledged; a read answers the list it holds.
// With the simulation's `schedule_every`, each activation also fires an
// interval schedule, as a Python key's does: it tells itself a message and
// writes its last state again, without waiting for that write.
// At a move it does what the Python loop does: a hand-over lets the body
// finish the message in hand (its write too) and read no other; a release
// cuts the body where it stands, its message in hand answered Unreached,
// or Failed when its write is in flight (it may land).
// Either ends the activation and routes its queued messages again, with
// their askers, as does a failed write and an activation whose key moved
// to another owner before its round was answered; any other failed
// activation answers its queued asks Unreached. A message the slot's own
// system sends goes straight into the activation while the node's last
// grant for the key holds (its ownership epoch has not moved, and no
// message of the system's own waits in the node), as the direct path does.
class SimLoop final : public HostBridge {
 public:
  SimLoop(ClusterSimulation& sim, size_t slot, uint64_t generation)
      : sim_(sim), slot_(slot), generation_(generation) {}

  void bind(NodeHandle handle) { handle_.emplace(std::move(handle)); }

  void deliver(Command request, std::optional<DirectGrant> grant) override;
  void answer(uint64_t request_id, Outcome outcome) override;
  void set_members(std::vector<MemberRow> rows) override;
  void learn_type(std::string_view name) override;
  void activate(std::string_view actor, std::string_view key) override;
  void let_go(std::string_view actor, std::string_view key, Move move) override;
  void cancel(std::string_view, std::string_view, const RequestRef&) override {}
  void evicted() override;
  // A simulated node task is not a task: it fails by throwing out of the run.
  void node_failed(std::string) override {}
  void observe(ObserverEvent event) override;
  void log(LogLevel, std::string text) override;
  void store(StoreRequest request, StoreCompletion answer) override;

  // Runs the answers the node gave since the last poll; true when any came.
  bool poll();
  // Puts the letter straight into the key's running activation, as the
  // direct path does, when the node's grant for the key still holds; false
  // when the letter must go through the node.
  bool deliver_direct(const command::Deliver& deliver);
  // The system has just handed its node a message of its own for the key.
  void note_routed(const ActorKey& key);
  // How many letters went straight into an activation.
  size_t direct_deliveries() const { return direct_deliveries_; }
  // Whether the node pulls ranges of some type in.
  bool receiving() const { return !receiving_.empty(); }
  size_t activations() const { return keys_.size(); }
  // The activations whose round was answered: they read their messages.
  size_t running() const {
    return static_cast<size_t>(std::count_if(keys_.begin(), keys_.end(), [](const auto& key) { return key.second.started; }));
  }

 private:
  struct Letter {
    Bytes message;
    std::optional<RequestTarget> reply;
    uint64_t sent = 0;
    std::optional<NodeId> sender;
    bool read = false;  // the body has it in hand
  };
  struct Key {
    uint64_t token = 0;
    bool started = false;
    bool busy = false;  // an ActivateKey, the body or a write waits for its end
    bool releasing = false;  // cut: it ends as soon as nothing is in flight
    bool handing = false;    // it ends once the message in hand is done
    uint64_t body = 0;       // the body run in hand, 0 for none
    uint64_t write = 0;      // the write in flight, 0 for none
    std::optional<Letter> writing;  // the message whose write is in flight
    std::optional<DirectGrant> grant;
    uint64_t routed_through = 0;  // the loop's Route count at its last own message
    std::vector<std::string> applied;
    std::string submitted;  // the list of the last write sent
    std::deque<Letter> queue;
  };

  Key& open(const ActorKey& key);
  // Arms the activation's next firing of its schedule.
  void schedule(const ActorKey& key, uint64_t token);
  void run(const ActorKey& key);
  void end(const ActorKey& key);
  void reply(const Letter& letter, Outcome outcome);

  ClusterSimulation& sim_;
  size_t slot_;
  uint64_t generation_;
  std::optional<NodeHandle> handle_;
  std::map<ActorKey, Key, ActorKeyLess> keys_;
  uint64_t bodies_ = 0;
  uint64_t writes_ = 0;
  size_t direct_deliveries_ = 0;
  std::vector<std::function<bool()>> waiting_;
  std::set<std::string, std::less<>> receiving_;
  // The member rows the node last published.
  std::vector<MemberRow> members_;
};

class ClusterSimulation {
 public:
  static constexpr std::string_view kCounter = "sim:counter";

  struct Options {
    uint64_t seed = 1;
    size_t slots = 5;
    WriteLevel write = WriteLevel::kMajority;
    uint64_t replicas = 3;
  };

  explicit ClusterSimulation(Options options)
      : options_(options), rng_(Xorshift64::seeded(options.seed)) {
    config_.write_timeout = Duration{5, 0};
    config_.leave_timeout = Duration{30, 0};
    config_.membership.remove_after = Duration{60, 0};
    config_.membership.heartbeat = Duration{1, 0};
    config_.membership.suspect_after = Duration{3, 0};
    config_.membership.dead_after = Duration{4, 0};
    config_.membership.anti_entropy = Duration{5, 0};
    config_.membership.graft_after = Duration::from_millis(500);
    config_.membership.shuffle_every = Duration{30, 0};
    // The members share the virtual clock as their wall clock.
    config_.wall_clock = [this] {
      return std::chrono::duration_cast<std::chrono::microseconds>(now_.time_since_epoch()).count();
    };
    slots_.resize(options.slots);
    for (size_t i = 0; i < options.slots; ++i) slots_[i].address = "10.0.0." + std::to_string(i + 1) + ":7000";
  }

  ~ClusterSimulation() {
    for (Slot& slot : slots_) slot.run.reset();
  }

  TypeSettings counter_type() const {
    TypeSettings settings;
    settings.name = std::string(kCounter);
    settings.replicas = options_.replicas;
    settings.write = options_.write;
    if (store_time) settings.durable = DurableMode::every_write();
    return settings;
  }

  SimFaults faults;
  // Decides, before the faults do, what becomes of an envelope (one a node
  // sends itself too): none drops it, else it arrives this much later. A
  // scenario uses it to hold back or lose the very messages its
  // interleaving needs.
  std::function<std::optional<SimMillis>(const SimEnvelope&)> intercept;
  // Told what the loops do with their keys, when set.
  std::function<void(const std::string&)> trace;
  // Why each failed activation answered its queued asks Unreached.
  std::vector<std::string> refusals;
  // The increments a key read again after it had applied them ("key tag on
  // slot N"): a message read twice.
  std::vector<std::string> read_again;
  // What the nodes logged, each line after its slot ("2: ...").
  std::vector<std::string> logged;
  // Membership envelopes to or from a slot in here wait this much longer.
  std::map<size_t, SimMillis> gossip_delay;
  // Each increment's tag is this many bytes longer: larger states.
  size_t tag_padding = 0;
  // How long a loop takes to host a type its node asked it to learn.
  SimMillis learn_delay{1};
  // When set, every activation fires an interval schedule this often.
  std::optional<SimMillis> schedule_every;
  // How long a key's body takes with each message before it answers or
  // writes: the message in hand meanwhile.
  SimMillis body_time{0};
  // When set, the counter type keeps its state at every write in one store
  // that all nodes share, which answers each request this much later.
  std::optional<SimMillis> store_time;
  // With a store: each slot has one of its own, which outlives its nodes,
  // in place of the one store.
  bool store_per_slot = false;

  // What the slot's store does with a request as it answers it.
  LoadedState store_answer(size_t slot, const StoreRequest& request) {
    std::map<ActorKey, LoadedState, ActorKeyLess>& stored = stored_[store_per_slot ? slot : 0];
    const ActorKey key{request.actor, request.key};
    const auto kept = stored.find(key);
    switch (request.op.kind) {
      case StoreOp::Kind::kLoad:
        return kept == stored.end() ? LoadedState::nothing() : kept->second;
      case StoreOp::Kind::kSave:
        if (kept == stored.end() || kept->second.stamp.lt(request.op.stamp)) {
          stored.insert_or_assign(key, request.op.state ? LoadedState::state(*request.op.state, request.op.stamp)
                                                        : LoadedState::deleted(request.op.stamp));
        }
        break;
      case StoreOp::Kind::kDrop:
        if (kept != stored.end() && kept->second.stamp == request.op.stamp) stored.erase(kept);
        break;
    }
    return LoadedState::nothing();
  }

  // An activation of `key` on the slot began to run (its round answered),
  // or ended. One that begins while another slot's runs is recorded, unless
  // the two slots cannot hear each other (cut apart, or one paused), or
  // either holds the other dead: no member can know then that the other
  // still runs the key, and the new round fences the old one.
  void activation_began(size_t slot, const std::string& key) {
    std::set<size_t>& on = running_[key];
    const auto overlaps = [&](size_t other) {
      return in_touch(slot, other) && sees_present(slot, other) && sees_present(other, slot);
    };
    if (std::any_of(on.begin(), on.end(), overlaps)) {
      double_activations_.push_back(key + " on slot " + std::to_string(slot) + " at " +
                                    std::to_string(std::chrono::duration_cast<SimMillis>(
                                                       now_.time_since_epoch() - std::chrono::hours(1))
                                                       .count()) +
                                    " ms");
    }
    on.insert(slot);
  }
  void activation_ended(size_t slot, const std::string& key) { running_[key].erase(slot); }
  // The keys that began on a slot while another slot ran them, once each
  // time.
  const std::vector<std::string>& double_activations() const { return double_activations_; }

  // Starts the slot's node under a new incarnation, naming as seeds the
  // slots started before; with `host_late` its system hosts the counter
  // type only `late` after it joined.
  void start(size_t slot, bool host_late = false, SimMillis late = SimMillis(200)) {
    if (slots_.at(slot).run) return;
    slots_.at(slot).ever_started = true;
    start_with_seeds(slot, started_others(slot), host_late, late);
  }

  // Starts the slots at once, each naming the others among its seeds.
  void start_together(const std::vector<size_t>& slots) {
    for (const size_t slot : slots) slots_.at(slot).ever_started = true;
    for (const size_t slot : slots) start(slot);
  }

  // How many times nodes were evicted and started again.
  size_t evictions() const { return evictions_; }

  // Starts the slot's node under a new incarnation with these seeds.
  void start_with_seeds(size_t slot, std::vector<std::string> seeds, bool host_late = false,
                        SimMillis late = SimMillis(200)) {
    Slot& s = slots_.at(slot);
    if (s.run) return;
    ++s.generation;
    s.seeds = seeds;
    NodeId id{s.address, {}};
    store_be(id.incarnation.data(), rng_.next());
    store_be(id.incarnation.data() + 8, rng_.next());
    std::vector<TypeSettings> types;
    if (!host_late) types.push_back(counter_type());
    auto run = std::make_unique<Running>();
    run->started = now_;
    auto [commands, receiver] = make_channel<NodeCommand>();
    run->commands = std::make_unique<Receiver<NodeCommand>>(std::move(receiver));
    TypeNames names;
    for (const TypeSettings& type : types) names.insert(type.name);
    auto membership = std::make_unique<GossipMembership>(id, std::move(names), seeds, config_.membership,
                                                         config_.overlay, rng_.next(), rng_.next());
    run->members = std::make_unique<MemberListWriter>(membership->members());
    NodeHandle handle(id, commands, nullptr, std::make_shared<ReplicationCounters>(), config_.limits.message(),
                      run->members->reader());
    run->loop = std::make_shared<SimLoop>(*this, slot, s.generation);
    run->loop->bind(handle);
    run->node = std::make_unique<quorl::Node>(handle, run->loop, std::move(membership), PlacementView(id), types,
                                              config_);
    run->handle.emplace(std::move(handle));
    run->host_late = host_late;
    run->late = late;
    s.id = id;
    s.run = std::move(run);
    const uint64_t generation = s.generation;
    at(now_, slot, [](Running& r) {
      r.node->membership().start();
      r.node->membership().mark_changed();
    });
    const MembershipTimings& t = config_.membership;
    every(slot, generation, t.heartbeat, [this](Running& r) {
      r.node->membership().heartbeat(seconds(r));
      r.node->membership().expire(seconds(r));
    });
    every(slot, generation, t.graft_after, [this](Running& r) { r.node->membership().graft_tick(seconds(r)); });
    every(slot, generation, t.shuffle_every, [this](Running& r) { r.node->membership().shuffle(seconds(r)); });
    every(slot, generation, t.anti_entropy, [](Running& r) { r.node->membership().anti_entropy(); });
  }

  // Starts a Client on the slot: a node that follows the cluster through
  // the members' tables, reached through `seeds` (every slot started so
  // far when none), and that reaches every member whatever the partition,
  // as a Client dialing each member straight does. Its asks go through
  // ask() as a member's do.
  void start_client(size_t slot, std::vector<std::string> seeds = {}) {
    Slot& s = slots_.at(slot);
    if (s.run) return;
    if (seeds.empty()) seeds = started_others(slot);
    ++s.generation;
    s.client = true;
    NodeId id{std::nullopt, {}};
    store_be(id.incarnation.data(), rng_.next());
    store_be(id.incarnation.data() + 8, rng_.next());
    auto run = std::make_unique<Running>();
    run->started = now_;
    auto [commands, receiver] = make_channel<NodeCommand>();
    run->commands = std::make_unique<Receiver<NodeCommand>>(std::move(receiver));
    auto membership = std::make_unique<ClientView>(std::move(seeds), id, rng_.next());
    run->members = std::make_unique<MemberListWriter>(membership->members());
    NodeHandle handle(id, commands, nullptr, std::make_shared<ReplicationCounters>(), config_.limits.message(),
                      run->members->reader());
    run->loop = std::make_shared<SimLoop>(*this, slot, s.generation);
    run->loop->bind(handle);
    run->node = std::make_unique<quorl::Node>(handle, run->loop, std::move(membership), PlacementView(std::nullopt),
                                              std::vector<TypeSettings>{}, config_);
    run->handle.emplace(std::move(handle));
    s.id = id;
    s.run = std::move(run);
    const uint64_t generation = s.generation;
    at(now_, slot, [](Running& r) {
      r.node->membership().start();
      r.node->membership().mark_changed();
    });
    every(slot, generation, config_.membership.anti_entropy, [](Running& r) { r.node->membership().anti_entropy(); });
  }

  // As the system of an evicted node does: its activations end, its node is
  // dropped without draining, and a new node starts under a new
  // incarnation, naming its seeds and the members the old one listed.
  void restart_evicted(size_t slot, uint64_t generation, const std::vector<MemberRow>& members) {
    Slot& s = slots_.at(slot);
    if (s.generation != generation || !s.run) return;
    std::vector<std::string> seeds = s.seeds;
    for (const MemberRow& row : members) {
      if (row.node.address && *row.node.address != s.address &&
          std::find(seeds.begin(), seeds.end(), *row.node.address) == seeds.end()) {
        seeds.push_back(*row.node.address);
      }
    }
    ++evictions_;
    kill(slot);
    start_with_seeds(slot, std::move(seeds));
  }

  // The node ends at once: its state and its loop are gone.
  void kill(size_t slot) {
    Slot& s = slots_.at(slot);
    if (!s.run) return;
    for (auto& [key, on] : running_) on.erase(slot);
    ++s.generation;
    s.run.reset();
    s.paused = false;
    s.held_while_paused.clear();
    s.loop_stalled = false;
    s.held_by_loop.clear();
  }

  // The node leaves in order: Leave, its activations stop, Depart, the
  // handoffs drained (at most leave_timeout), Stop.
  void leave(size_t slot) {
    Slot& s = slots_.at(slot);
    if (!s.run || s.run->leaving) return;
    s.run->leaving = true;
    command(slot, node_command::Leave{});
    command(slot, node_command::Depart{});
    auto [answer, answered] = make_channel<std::vector<ActorKey>>();
    command(slot, node_command::AwaitDrained{OneshotSender<std::vector<ActorKey>>(std::move(answer))});
    auto receiver = std::make_shared<Receiver<std::vector<ActorKey>>>(std::move(answered));
    const SteadyInstant give_up = instant_after(now_, config_.leave_timeout);
    const uint64_t generation = s.generation;
    // The check reposts itself; only the posted call holds it, so it goes
    // with the last one instead of holding itself (a cycle that leaked).
    auto check = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> again = check;
    *check = [this, slot, generation, receiver, give_up, again] {
      Slot& s = slots_.at(slot);
      if (s.generation != generation || !s.run) return;
      if (receiver->try_recv() || receiver->closed() || now_ >= give_up) {
        command(slot, node_command::Stop{});
        return;
      }
      if (auto next = again.lock()) post(SimMillis(50), [next] { (*next)(); });
    };
    post(SimMillis(50), [check] { (*check)(); });
  }

  // Messages between nodes of different groups are lost until heal(); a
  // slot in no group is in a group of its own, and a Client's slot reaches
  // every group. With `hold`, they are held instead, as the connections of
  // a network that falls silent hold them, and arrive in order at the heal.
  void partition(const std::vector<std::vector<size_t>>& groups, bool hold = false) {
    for (Slot& slot : slots_) slot.group = 1000 + (&slot - slots_.data());
    for (size_t g = 0; g < groups.size(); ++g) {
      for (const size_t index : groups[g]) slots_.at(index).group = g;
    }
    hold_across_ = hold;
  }
  void heal() {
    for (Slot& slot : slots_) slot.group = 0;
    hold_across_ = false;
    std::vector<Held> held = std::move(held_across_);
    held_across_.clear();
    for (Held& envelope : held) {
      const auto spread = static_cast<uint64_t>((faults.max_latency - faults.min_latency).count()) + 1;
      SteadyInstant& last = last_arrival_[{envelope.from, envelope.to, envelope.replication}];
      last = std::max(last, now_ + faults.min_latency + SimMillis(rng_.next() % spread));
      events_.push({last, sequence_++, std::move(envelope.deliver)});
    }
  }

  // Messages between `a` and `b`, both ways, are lost until mend_links();
  // every other pair still talks, so the partition is not transitive.
  void cut_link(size_t a, size_t b) { cut_links_.insert(std::minmax(a, b)); }
  // Messages from `from` to `to` alone are lost until mend_links(): `to`
  // still reaches `from`.
  void cut_direction(size_t from, size_t to) { cut_directions_.insert({from, to}); }
  void mend_links() {
    cut_links_.clear();
    cut_directions_.clear();
  }

  // The slot's node task and loop run nothing until resume(): its timers,
  // the loop's jobs and the envelopes that reach it wait; those envelopes
  // are lost unless `keep_messages`, which holds them as a connection's
  // buffers would. It resumes at the clock's time then, as a stopped
  // process whose clock ran on; with `clock_stops` its clock goes on from
  // where it stopped, as a monotonic clock that does not count a suspend
  // of the machine.
  void pause(size_t slot, bool keep_messages, bool clock_stops = false) {
    Slot& s = slots_.at(slot);
    if (!s.run) return;
    s.paused = true;
    s.keep_while_paused = keep_messages;
    s.run->clock_stopped_at.reset();
    if (clock_stops) s.run->clock_stopped_at = now_;
  }
  void resume(size_t slot) {
    Slot& s = slots_.at(slot);
    if (!s.paused) return;
    s.paused = false;
    if (s.run && s.run->clock_stopped_at) {
      s.run->lag += now_ - *s.run->clock_stopped_at;
      s.run->clock_stopped_at.reset();
    }
    std::vector<std::function<void()>> held = std::move(s.held_while_paused);
    s.held_while_paused.clear();
    for (std::function<void()>& action : held) action();
    settle(slot);
  }
  bool paused(size_t slot) const { return slots_.at(slot).paused; }

  // The slot's loop takes no step until wake_loop(), as a Python loop held
  // by one long call: its jobs and what its node answered it wait, and its
  // system sends nothing, while the node goes on (heartbeats, gossip, the
  // network, moves of keys). Woken, it takes what waited in order.
  void stall_loop(size_t slot) {
    if (up(slot)) slots_.at(slot).loop_stalled = true;
  }
  void wake_loop(size_t slot) {
    Slot& s = slots_.at(slot);
    if (!s.loop_stalled) return;
    s.loop_stalled = false;
    for (std::function<void()>& job : std::exchange(s.held_by_loop, {})) post(SimMillis(0), on_slot(slot, std::move(job)));
    if (s.run) settle(slot);
  }
  bool loop_stalled(size_t slot) const { return slots_.at(slot).loop_stalled; }

  // Sends a tell from the slot's system: a read that answers nothing.
  void tell(size_t slot, const std::string& key) {
    Slot& s = slots_.at(slot);
    if (!s.run || s.paused || s.loop_stalled) return;
    const std::string message = "get";
    command::Deliver deliver{std::string(kCounter), key, Bytes(message.begin(), message.end()), std::nullopt, {},
                             ++s.run->sent};
    if (!s.run->loop->deliver_direct(deliver)) {
      (void)s.run->handle->send_deliver(std::move(deliver));
      s.run->loop->note_routed(ActorKey{std::string(kCounter), key});
    }
    settle(slot);
  }

  // Sends an ask from the slot's system; the checker records it.
  void ask(size_t slot, const std::string& key, bool increment) {
    Slot& s = slots_.at(slot);
    if (!s.run || s.paused || s.loop_stalled) return;
    SimOp op;
    op.id = ++last_op_;
    op.from = slot;
    op.key = key;
    op.increment = increment;
    op.sent = now_;
    if (increment) op.tag = "t" + std::to_string(op.id) + std::string(tag_padding, '.');
    const std::string message = increment ? "inc:" + op.tag : "get";
    // Numbered by the system that sends it, as a loop numbers its letters.
    command::Deliver deliver{std::string(kCounter), key, Bytes(message.begin(), message.end()),
                             RequestTarget{s.id, op.id}, {}, ++s.run->sent};
    if (!s.run->loop->deliver_direct(deliver)) {
      (void)s.run->handle->send_deliver(std::move(deliver));
      s.run->loop->note_routed(ActorKey{std::string(kCounter), key});
    }
    ops_.emplace(op.id, std::move(op));
    settle(slot);
  }

  // An envelope that the slot's node takes in from a Client's connection,
  // `client` named by its hello; what the node sends a Client is lost.
  void from_client(size_t slot, const NodeId& client, std::string_view channel, const Bytes& payload) {
    Slot& s = slots_.at(slot);
    if (!s.run) return;
    begin_turn(slot);
    Running& run = *s.run;
    run.node->dispatch_inbound(Sender(*this, slot), channel, payload, clock(run), seconds(run), &client);
    settle(slot);
  }

  // A Client's connection to the slot's node, let in by its hello; the node
  // has read nothing from it yet.
  void connect_client(size_t slot, const NodeId& client) { slots_.at(slot).clients.push_back(client); }

  // Runs every event due up to `end`.
  void run_until(SteadyInstant end) {
    while (!events_.empty() && events_.top().at <= end) {
      Event event = std::move(const_cast<Event&>(events_.top()));
      events_.pop();
      now_ = std::max(now_, event.at);
      event.action();
    }
    now_ = std::max(now_, end);
  }
  void run_for(SimMillis span) { run_until(now_ + span); }

  SteadyInstant now() const { return now_; }
  // The clock of the slot's node.
  SteadyInstant clock_of(size_t slot) const { return clock(*slots_.at(slot).run); }
  size_t slots() const { return slots_.size(); }
  bool up(size_t slot) const { return slots_.at(slot).run != nullptr; }
  bool leaving(size_t slot) const { return up(slot) && slots_.at(slot).run->leaving; }
  const NodeId& id(size_t slot) const { return slots_.at(slot).id; }
  quorl::Node& node(size_t slot) { return *slots_.at(slot).run->node; }
  SimLoop& loop(size_t slot) { return *slots_.at(slot).run->loop; }
  bool joined(size_t slot) const {
    return up(slot) && slots_.at(slot).run->node->membership().joined();
  }
  Xorshift64& random() { return rng_; }
  // The bytes sent from one slot to another and not yet arrived: what the
  // transport would have queued for the peer. The node paces its handoff
  // streams by it.
  uint64_t in_flight(size_t from, size_t to) const {
    const auto found = in_flight_.find({from, to});
    return found == in_flight_.end() ? 0 : found->second;
  }
  std::map<int64_t, SimOp>& ops() { return ops_; }
  const NodeConfig& config() const { return config_; }
  NodeConfig& config() { return config_; }

  // Whether every running node sees exactly the running nodes, all alive,
  // each hosting the counter type, and no node still pulls ranges in.
  bool stable() {
    std::set<NodeId, NodeIdLess> running;
    for (const Slot& slot : slots_) {
      if (slot.run && !slot.client) running.insert(slot.id);
    }
    for (const Slot& slot : slots_) {
      if (!slot.run || slot.client) continue;
      if (slot.run->leaving || slot.run->loop->receiving() || !slot.run->hosting) return false;
      std::set<NodeId, NodeIdLess> alive;
      for (const MemberRow& row : slot.run->node->membership().members()) {
        if (row.status == MemberStatus::alive && row.types.contains(std::string(kCounter))) {
          alive.insert(row.node);
        }
      }
      if (alive != running) return false;
    }
    return true;
  }

  // Runs until stable() or `limit` has passed; whether it became stable.
  bool run_until_stable(SimMillis limit) {
    const SteadyInstant end = now_ + limit;
    while (now_ < end) {
      if (stable()) return true;
      run_for(SimMillis(100));
    }
    return stable();
  }

  // Queues a command as the slot's loop would; a node handles it at once.
  void command(size_t slot, NodeCommand command) {
    Slot& s = slots_.at(slot);
    if (!s.run) return;
    s.run->handle->send(std::move(command));
    settle(slot);
  }

  // Every message a body took in hand, in the order taken.
  const std::vector<SimRead>& reads() const { return reads_; }
  // The messages taken after a newer one of the same sender to the same
  // key, by any slot: each with the number of the newer one.
  std::vector<std::pair<SimRead, uint64_t>> late_reads() const {
    std::vector<std::pair<SimRead, uint64_t>> late;
    std::map<std::string, std::map<NodeId, uint64_t, NodeIdLess>> newest;
    for (const SimRead& read : reads_) {
      uint64_t& mark = newest[read.key][read.sender];
      if (read.sent < mark) late.emplace_back(read, mark);
      mark = std::max(mark, read.sent);
    }
    return late;
  }

  // What the loops and the checker use.
  void answered(int64_t id, Outcome outcome);
  void note_read(size_t slot, const std::string& key, const std::optional<NodeId>& sender, uint64_t sent) {
    if (sent == 0) return;
    reads_.push_back({key, slot, sender ? *sender : slots_.at(slot).id, sent, now_});
  }
  // The asks whose answer reached their asker's slot after its node had
  // stopped, by id, with the reason of a failed one: answered, but by no one
  // heard.
  const std::map<int64_t, std::string>& answered_after_stop() const { return answered_after_stop_; }
  void post_loop(size_t slot, uint64_t generation, SimMillis delay, std::function<void(SimLoop&)> job) {
    post(delay, on_slot(slot, [this, slot, generation, job = std::move(job)] { run_loop_job(slot, generation, job); }));
  }
  void run_loop_job(size_t slot, uint64_t generation, const std::function<void(SimLoop&)>& job) {
    Slot& s = slots_.at(slot);
    if (s.generation != generation || !s.run) return;
    if (s.loop_stalled) {
      s.held_by_loop.push_back([this, slot, generation, job] { run_loop_job(slot, generation, job); });
      return;
    }
    job(*s.run->loop);
    settle(slot);
  }
  void post(SimMillis delay, std::function<void()> action) {
    events_.push({now_ + delay, sequence_++, std::move(action)});
  }
  void hosted(size_t slot, uint64_t generation) {
    Slot& s = slots_.at(slot);
    if (s.generation == generation && s.run) s.run->hosting = true;
  }

 private:
  struct Running;

  // The slot's node as the transport sees it.
  class Sender final : public EnvelopeSender {
   public:
    Sender(ClusterSimulation& sim, size_t slot) : sim_(sim), slot_(slot) {}
    void send(const SendTarget& target, std::string_view channel, ByteView payload) const override {
      sim_.transmit(slot_, target, channel, payload);
    }
    uint64_t queued(const NodeId& peer) const override {
      const std::optional<size_t> to = sim_.slot_of(peer);
      return to ? sim_.in_flight(slot_, *to) : 0;
    }
    std::vector<NodeId> close_to_clients() const override { return sim_.slots_.at(slot_).clients; }

   private:
    ClusterSimulation& sim_;
    size_t slot_;
  };

  struct Running {
    std::unique_ptr<quorl::Node> node;
    std::unique_ptr<Receiver<NodeCommand>> commands;
    std::optional<NodeHandle> handle;
    std::unique_ptr<MemberListWriter> members;
    JoinSignal join;
    std::shared_ptr<SimLoop> loop;
    SteadyInstant started;
    // What the node's clock missed while it stopped: it reads the
    // simulation's time less this.
    SteadyClock::duration lag{};
    std::optional<SteadyInstant> clock_stopped_at;
    std::optional<SteadyInstant> tick_at;  // on the node's clock
    bool leaving = false;
    uint64_t sent = 0;  // the number of the system's last letter
    bool host_late = false;
    bool hosting = false;
    bool announced = false;
    SimMillis late{0};
  };

  struct Slot {
    std::string address;
    uint64_t generation = 0;
    NodeId id;
    std::unique_ptr<Running> run;
    size_t group = 0;
    bool paused = false;
    bool keep_while_paused = false;
    // What came for the node while it was paused, in order.
    std::vector<std::function<void()>> held_while_paused;
    bool loop_stalled = false;
    std::vector<std::function<void()>> held_by_loop;  // the stalled loop's jobs, in order
    bool ever_started = false;
    std::vector<std::string> seeds;  // those of its last start
    std::vector<NodeId> clients;     // connected with connect_client
    bool client = false;             // started with start_client
  };

  // The addresses of the other slots started at least once.
  std::vector<std::string> started_others(size_t slot) const {
    std::vector<std::string> seeds;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (i != slot && slots_[i].ever_started) seeds.push_back(slots_[i].address);
    }
    return seeds;
  }

  struct Event {
    SteadyInstant at;
    uint64_t sequence;
    std::function<void()> action;
    bool operator>(const Event& other) const {
      return at != other.at ? at > other.at : sequence > other.sequence;
    }
  };

  // The node's clock, and its seconds since it started.
  SteadyInstant clock(const Running& run) const { return now_ - run.lag; }
  double seconds(const Running& run) const {
    return std::chrono::duration<double>(clock(run) - run.started).count();
  }

  // Runs `action` on the slot's node at `when`, if that incarnation still
  // runs then, and settles it.
  void at(SteadyInstant when, size_t slot, std::function<void(Running&)> action) {
    const uint64_t generation = slots_.at(slot).generation;
    events_.push({when, sequence_++, on_slot(slot, [this, slot, generation, action = std::move(action)] {
                    Slot& s = slots_.at(slot);
                    if (s.generation != generation || !s.run) return;
                    begin_turn(slot);
                    action(*s.run);
                    settle(slot);
                  })});
  }

  // A turn of the slot's node task starts: the node hears of it before it
  // handles anything, as the node task's own turns tell it.
  void begin_turn(size_t slot) {
    Running& run = *slots_.at(slot).run;
    run.node->turn(Sender(*this, slot), clock(run), seconds(run));
  }

  // `action`, some work of the slot's node or loop, as an event: run when
  // it comes, or once the slot resumes when it comes during a pause.
  std::function<void()> on_slot(size_t slot, std::function<void()> action) {
    return [this, slot, action = std::move(action)] {
      Slot& s = slots_.at(slot);
      if (s.paused) {
        s.held_while_paused.push_back(action);
        return;
      }
      action();
    };
  }

  void every(size_t slot, uint64_t generation, Duration period, std::function<void(Running&)> action) {
    const auto step = std::chrono::duration_cast<SteadyInstant::duration>(
        std::chrono::nanoseconds(period.seconds * 1'000'000'000 + period.nanos));
    // As in leave(): only the queued call holds the tick.
    auto tick = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> again = tick;
    *tick = [this, slot, generation, step, action, again] {
      Slot& s = slots_.at(slot);
      if (s.generation != generation || !s.run) return;
      if (s.paused) {
        // A paused task's periods resume with it, each once.
        if (auto held = again.lock()) s.held_while_paused.push_back([held] { (*held)(); });
        return;
      }
      begin_turn(slot);
      action(*s.run);
      settle(slot);
      if (auto next = again.lock()) events_.push({now_ + step, sequence_++, [next] { (*next)(); }});
    };
    events_.push({now_, sequence_++, [tick] { (*tick)(); }});
  }

  // The node task's work after an event: its commands, each followed by a
  // pump, the loop's answers, and the next deadline.
  void settle(size_t slot) {
    Slot& s = slots_.at(slot);
    if (s.paused) return;
    const Sender sender(*this, slot);
    if (s.run) begin_turn(slot);
    for (;;) {
      if (!s.run) return;
      Running& run = *s.run;
      run.node->pump(sender, *run.members, run.join, clock(run));
      bool more = run.loop->poll();
      while (std::optional<NodeCommand> command = run.commands->try_recv()) {
        more = true;
        if (!run.node->handle_command(sender, std::move(*command), clock(run), seconds(run))) {
          run.node->pump(sender, *run.members, run.join, clock(run));
          ++s.generation;
          s.run.reset();
          return;
        }
        run.node->pump(sender, *run.members, run.join, clock(run));
      }
      if (!more) break;
    }
    Running& run = *s.run;
    if (run.host_late && !run.announced && run.node->membership().joined()) {
      run.announced = true;
      const uint64_t generation = s.generation;
      post(run.late, [this, slot, generation] {
        Slot& s = slots_.at(slot);
        if (s.generation != generation || !s.run) return;
        command(slot, node_command::HostType{counter_type()});
        s.run->hosting = true;
      });
    }
    if (!run.host_late && run.node->membership().joined()) run.hosting = true;
    const std::optional<SteadyInstant> deadline = run.node->next_deadline();
    if (deadline && (!run.tick_at || *deadline < *run.tick_at)) {
      run.tick_at = std::max(*deadline, clock(run));
      at(*run.tick_at + run.lag, slot, [this, slot](Running& r) {
        r.tick_at.reset();
        const std::optional<SteadyInstant> due = r.node->next_deadline();
        if (due && *due <= clock(r)) r.node->tick(Sender(*this, slot), clock(r));
      });
    }
  }

  std::optional<size_t> slot_of(const SendTarget& target) const {
    const std::string* address = std::get_if<std::string>(&target);
    if (const NodeId* node = std::get_if<NodeId>(&target)) {
      if (!node->address) {
        for (size_t i = 0; i < slots_.size(); ++i) {
          if (slots_[i].client && slots_[i].run && slots_[i].id == *node) return i;
        }
        return std::nullopt;
      }
      address = &*node->address;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].address == *address) return i;
    }
    return std::nullopt;
  }

  // Whether the node of slot `viewer` holds the node of slot `other` alive,
  // suspect or leaving.
  bool sees_present(size_t viewer, size_t other) {
    if (!up(viewer) || !up(other)) return false;
    for (const MemberRow& row : node(viewer).membership().members()) {
      if (row.node == id(other)) {
        return row.status == MemberStatus::alive || row.status == MemberStatus::suspect ||
               row.status == MemberStatus::leaving;
      }
    }
    return false;
  }

  // Whether a partition keeps the two slots' envelopes apart.
  bool apart(size_t a, size_t b) const {
    return slots_.at(a).group != slots_.at(b).group && !slots_.at(a).client && !slots_.at(b).client;
  }

  bool in_touch(size_t a, size_t b) const {
    return !apart(a, b) && !link_cut(a, b) && !link_cut(b, a) &&
           !slots_.at(a).paused && !slots_.at(b).paused;
  }

  bool link_cut(size_t from, size_t to) const {
    return (!cut_links_.empty() && cut_links_.contains(std::minmax(from, to))) ||
           (!cut_directions_.empty() && cut_directions_.contains({from, to}));
  }

  void note_reply_to_stopped(const Bytes& payload) {
    MsgResult<Reply> reply = read_reply(payload);
    if (!reply.ok() || !ops_.contains(reply.value().id)) return;
    const auto* unreached = std::get_if<outcome::Unreached>(&reply.value().outcome);
    answered_after_stop_.emplace(reply.value().id, unreached != nullptr ? unreached->reason : std::string());
  }

  bool chance(uint32_t per_mille) { return per_mille > 0 && rng_.next() % 1000 < per_mille; }

  void transmit(size_t from, const SendTarget& target, std::string_view channel, ByteView payload) {
    const std::optional<size_t> to = slot_of(target);
    if (!to) return;
    const NodeId* node = std::get_if<NodeId>(&target);
    std::optional<NodeId> wanted = node ? std::optional<NodeId>(*node) : std::nullopt;
    const NodeId sender = slots_.at(from).id;
    // The envelope as the node takes it in.
    auto arrive = [this, from, to = *to, sender, channel = std::string(channel),
                   payload = Bytes(payload.begin(), payload.end())] {
      begin_turn(to);
      Running& run = *slots_.at(to).run;
      const double time = seconds(run);
      if (from != to) run.node->membership().heard_from(sender, time);
      // A connection's hello named its sender, as the transport's does.
      run.node->dispatch_inbound(Sender(*this, to), channel, payload, clock(run), time,
                                 from != to ? &sender : nullptr);
      settle(to);
    };
    const bool replication = channel == "replication";
    // A reply's bytes are kept apart too, for an asker that stopped.
    std::optional<Bytes> reply;
    if (channel == "replies") reply.emplace(payload.begin(), payload.end());
    auto deliver = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> again = deliver;
    *deliver = [this, from, to = *to, wanted, size = payload.size(), arrive, replication, again, reply] {
      if (from != to) in_flight_[{from, to}] -= size;
      Slot& s = slots_.at(to);
      if (s.run && !(wanted && *wanted != s.id) && apart(from, to) && hold_across_) {
        // Held on its connection until the heal.
        in_flight_[{from, to}] += size;
        if (auto held = again.lock()) held_across_.push_back({from, to, replication, [held] { (*held)(); }});
        return;
      }
      if (apart(from, to) || link_cut(from, to)) return;
      if (!s.run) {
        if (reply) note_reply_to_stopped(*reply);
        return;
      }
      if (wanted && *wanted != s.id) return;
      if (s.paused) {
        // What a node sends itself waits in its own queue.
        if (s.keep_while_paused || from == to) {
          s.held_while_paused.push_back([this, to, arrive] {
            if (slots_.at(to).run) arrive();
          });
        }
        return;
      }
      arrive();
    };
    SimMillis held{0};
    if (intercept) {
      const std::optional<SimMillis> extra = intercept(SimEnvelope{from, *to, channel, payload});
      if (!extra) return;
      held = *extra;
    }
    if (from == *to) {
      // What a node sends itself joins its inbound queue: in order, at once
      // unless held back.
      SteadyInstant& last = last_arrival_[{from, from, false}];
      last = std::max(last, now_ + held);
      events_.push({last, sequence_++, [deliver] { (*deliver)(); }});
      return;
    }
    if ((apart(from, *to) && !hold_across_) || link_cut(from, *to)) return;
    if (chance(faults.drop_per_mille)) return;
    const int copies = chance(faults.duplicate_per_mille) ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
      const auto spread = static_cast<uint64_t>((faults.max_latency - faults.min_latency).count()) + 1;
      SteadyInstant arrival = now_ + held + faults.min_latency + SimMillis(rng_.next() % spread);
      if (channel == "membership") {
        for (const size_t end : {from, *to}) {
          if (const auto delay = gossip_delay.find(end); delay != gossip_delay.end()) arrival += delay->second;
        }
      }
      // One connection per pair, whose replication stream is apart from the
      // other channels' stream: an envelope does not overtake the one sent
      // before it on its stream, unless the fault reorders it.
      SteadyInstant& last = last_arrival_[{from, *to, replication}];
      if (!chance(faults.reorder_per_mille)) arrival = std::max(arrival, last);
      last = std::max(last, arrival);
      in_flight_[{from, *to}] += payload.size();
      events_.push({arrival, sequence_++, [deliver] { (*deliver)(); }});
    }
  }

  Options options_;
  NodeConfig config_ = NodeConfig::make("");
  Xorshift64 rng_;
  std::vector<Slot> slots_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::map<std::tuple<size_t, size_t, bool>, SteadyInstant> last_arrival_;
  std::map<std::pair<size_t, size_t>, uint64_t> in_flight_;
  std::set<std::pair<size_t, size_t>> cut_links_;
  std::set<std::pair<size_t, size_t>> cut_directions_;
  // Envelopes between the groups of a partition that holds them.
  struct Held {
    size_t from;
    size_t to;
    bool replication;
    std::function<void()> deliver;
  };
  bool hold_across_ = false;
  std::vector<Held> held_across_;
  std::map<int64_t, SimOp> ops_;
  std::vector<SimRead> reads_;
  std::map<int64_t, std::string> answered_after_stop_;
  int64_t last_op_ = 0;
  std::map<std::string, std::set<size_t>> running_;
  std::vector<std::string> double_activations_;
  // The stores, by slot; the one store all share is slot 0's.
  std::map<size_t, std::map<ActorKey, LoadedState, ActorKeyLess>> stored_;
  size_t evictions_ = 0;
  SteadyInstant now_ = SteadyInstant{} + std::chrono::hours(1);
  uint64_t sequence_ = 0;
};

// The loop's work, posted as the real loop's jobs are: a little later than
// the node's call.
inline void SimLoop::deliver(Command request, std::optional<DirectGrant> grant) {
  auto* message = std::get_if<command::Deliver>(&request);
  if (!message) return;
  sim_.post_loop(slot_, generation_, SimMillis(0),
                 [key = ActorKey{message->actor, message->key},
                  letter = Letter{message->message, message->reply, message->sent, message->sender},
                  grant](SimLoop& loop) mutable {
                   Key& held = loop.open(key);
                   held.queue.push_back(std::move(letter));
                   if (grant) held.grant = grant;
                   loop.run(key);
                 });
}

inline bool SimLoop::deliver_direct(const command::Deliver& deliver) {
  const ActorKey key{deliver.actor, deliver.key};
  const auto found = keys_.find(key);
  if (found == keys_.end()) return false;
  const Key& held = found->second;
  const std::optional<DirectGrant>& grant = held.grant;
  if (!held.started || held.releasing || held.handing || !grant || grant->epoch != handle_->ownership_epoch() ||
      grant->routes < held.routed_through || sim_.clock_of(slot_) >= grant->lease_until) {
    return false;
  }
  ++direct_deliveries_;
  sim_.post_loop(slot_, generation_, SimMillis(0),
                 [key, letter = Letter{deliver.message, deliver.reply, deliver.sent, deliver.sender}](
                     SimLoop& loop) mutable {
                   const auto found = loop.keys_.find(key);
                   if (found == loop.keys_.end()) {
                     // Gone meanwhile: the node routes it, as a letter the
                     // activation returns.
                     (void)loop.handle_->send_deliver(command::Deliver{key.actor, key.key, std::move(letter.message),
                                                                       letter.reply, {}, letter.sent,
                                                                       std::move(letter.sender)});
                     return;
                   }
                   found->second.queue.push_back(std::move(letter));
                   loop.run(key);
                 });
  return true;
}

inline void SimLoop::note_routed(const ActorKey& key) {
  if (const auto found = keys_.find(key); found != keys_.end()) found->second.routed_through = handle_->routes_sent();
}

inline void SimLoop::log(LogLevel, std::string text) {
  sim_.logged.push_back(std::to_string(slot_) + ": " + std::move(text));
}

inline void SimLoop::evicted() {
  sim_.post(SimMillis(1), [&sim = sim_, slot = slot_, generation = generation_,
                           members = members_] {
    if (sim.trace) sim.trace("slot " + std::to_string(slot) + " was evicted and starts again");
    sim.restart_evicted(slot, generation, members);
  });
}

inline void SimLoop::set_members(std::vector<MemberRow> rows) {
  members_ = rows;
  if (!sim_.trace) return;
  std::string text;
  for (const MemberRow& row : rows) {
    text += " " + row.node.address.value_or("?").substr(7, 1) + ":" +
            std::string(member_status_name(row.status));
  }
  sim_.trace("slot " + std::to_string(slot_) + " sees" + text);
}

inline void SimLoop::answer(uint64_t request_id, Outcome outcome) {
  sim_.answered(static_cast<int64_t>(request_id), std::move(outcome));
}

inline void SimLoop::store(StoreRequest request, StoreCompletion answer) {
  if (!sim_.store_time) {
    answer(LoadedState::nothing());
    return;
  }
  auto completion = std::make_shared<StoreCompletion>(std::move(answer));
  sim_.post_loop(slot_, generation_, *sim_.store_time, [request = std::move(request), completion](SimLoop& loop) {
    (*completion)(loop.sim_.store_answer(loop.slot_, request));
  });
}

inline void SimLoop::learn_type(std::string_view name) {
  if (name != ClusterSimulation::kCounter) return;
  sim_.post_loop(slot_, generation_, sim_.learn_delay, [](SimLoop& loop) {
    loop.handle_->send(node_command::HostType{loop.sim_.counter_type()});
    loop.sim_.hosted(loop.slot_, loop.generation_);
  });
}

inline void SimLoop::activate(std::string_view actor, std::string_view key) {
  sim_.post_loop(slot_, generation_, SimMillis(0), [key = ActorKey{std::string(actor), std::string(key)}](SimLoop& loop) {
    loop.open(key);
    loop.run(key);
  });
}

inline void SimLoop::let_go(std::string_view actor, std::string_view key, Move move) {
  sim_.post_loop(slot_, generation_, SimMillis(0), [key = ActorKey{std::string(actor), std::string(key)}, move](SimLoop& loop) {
    const auto found = loop.keys_.find(key);
    if (found == loop.keys_.end()) return;
    Key& held = found->second;
    if (hands_over(move)) {
      if (loop.sim_.trace) loop.sim_.trace("slot " + std::to_string(loop.slot_) + " hands over " + key.key);
      held.handing = true;
      loop.run(key);
      return;
    }
    if (loop.sim_.trace) loop.sim_.trace("slot " + std::to_string(loop.slot_) + " releases " + key.key);
    held.releasing = true;
    // The body is cancelled where it stands: its message is not done, or,
    // waiting for its write, not known to be (the write may still land).
    if (held.body != 0) {
      held.body = 0;
      held.busy = false;
      Letter cut = std::move(held.queue.front());
      held.queue.pop_front();
      loop.reply(cut, outcome_unreached(key.actor, key.key));
    } else if (held.write != 0) {
      held.write = 0;
      held.busy = false;
      loop.reply(*std::exchange(held.writing, std::nullopt),
                 outcome::Failed{key.actor, key.key, "Unavailable", "the body was cut with its write in flight"});
    }
    loop.run(key);
  });
}

inline void SimLoop::observe(ObserverEvent event) {
  if (const auto* started = std::get_if<observer_event::HandoffStarted>(&event); started && !started->out) {
    receiving_.insert(started->actor);
  }
  if (const auto* ended = std::get_if<observer_event::HandoffEnded>(&event); ended && !ended->out) {
    receiving_.erase(ended->actor);
  }
}

inline SimLoop::Key& SimLoop::open(const ActorKey& key) {
  auto [found, inserted] = keys_.try_emplace(key);
  if (!inserted) return found->second;
  handle_->track_activation(key.actor, key.key, handle_->turns()->comebacks());
  found->second.busy = true;
  auto [answer, answered] = make_channel<ActivationAnswer>();
  auto receiver = std::make_shared<Receiver<ActivationAnswer>>(std::move(answered));
  handle_->send(node_command::ActivateKey{OneshotSender<ActivationAnswer>(std::move(answer)), key.actor, key.key,
                                          PageMap{{".", Bytes{}}}});
  waiting_.push_back([this, key, receiver] {
    std::optional<ActivationAnswer> got = receiver->try_recv();
    if (!got && !receiver->closed()) return false;
    Key& held = keys_.at(key);
    held.busy = false;
    const auto* activated = got ? std::get_if<activation::Activated>(&*got) : nullptr;
    if (!activated) {
      held.releasing = true;
      held.token = 0;
      // As the Python loop does: a key that moved to another owner before
      // its round here was answered routes its queue again; any other
      // failure answers the queued asks Unreached.
      const auto* failure = got ? std::get_if<WriteFailure>(&*got) : nullptr;
      if (failure == nullptr || failure->kind != WriteFailure::Kind::Fenced) {
        sim_.refusals.push_back(key.key + ": " + (failure != nullptr ? failure->message : "no activation"));
        for (Letter& letter : held.queue) reply(letter, outcome_unreached(key.actor, key.key));
        held.queue.clear();
      }
      end(key);
      return true;
    }
    held.started = true;
    held.token = activated->token;
    sim_.activation_began(slot_, key.key);
    if (sim_.trace) {
      std::string candidates;
      if (const auto plan = sim_.node(slot_).write_plan(key.actor, key.key)) {
        for (const NodeId& node : plan->candidates) candidates += " " + node.address.value_or("?").substr(7, 1);
      }
      sim_.trace("slot " + std::to_string(slot_) + " activates " + key.key + " on" + candidates + " token " +
                 std::to_string(held.token) + " state " + std::string(activated->state.count(".") ? std::string(activated->state.at(".").begin(), activated->state.at(".").end()) : ""));
    }
    const auto state = activated->state.find(".");
    std::string text = state == activated->state.end() ? "" : std::string(state->second.begin(), state->second.end());
    held.submitted = text;
    schedule(key, held.token);
    held.applied.clear();
    for (size_t at = 0; at < text.size();) {
      const size_t comma = std::min(text.find(',', at), text.size());
      held.applied.push_back(text.substr(at, comma - at));
      at = comma + 1;
    }
    run(key);
    return true;
  });
  return found->second;
}

inline void SimLoop::run(const ActorKey& key) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return;
  Key& held = found->second;
  if (held.busy) return;
  if (held.releasing) {
    end(key);
    return;
  }
  while (!held.queue.empty()) {
    // A key handed over reads no message after the one in hand.
    if (held.handing && !held.queue.front().read) break;
    if (sim_.body_time > SimMillis(0) && !held.queue.front().read) {
      // The body reads the message and takes its time with it; the letter
      // stays at the front meanwhile.
      held.queue.front().read = true;
      sim_.note_read(slot_, key.key, held.queue.front().sender, held.queue.front().sent);
      held.busy = true;
      held.body = ++bodies_;
      sim_.post_loop(slot_, generation_, sim_.body_time, [key, body = held.body](SimLoop& loop) {
        const auto found = loop.keys_.find(key);
        if (found == loop.keys_.end() || found->second.body != body) return;
        found->second.busy = false;
        found->second.body = 0;
        loop.run(key);
      });
      return;
    }
    Letter letter = std::move(held.queue.front());
    held.queue.pop_front();
    if (!letter.read) sim_.note_read(slot_, key.key, letter.sender, letter.sent);
    const std::string text(letter.message.begin(), letter.message.end());
    std::string list;
    for (const std::string& tag : held.applied) list += (list.empty() ? "" : ",") + tag;
    const bool again = text.rfind("inc:", 0) == 0 &&
                       std::find(held.applied.begin(), held.applied.end(), text.substr(4)) != held.applied.end();
    if (again) sim_.read_again.push_back(key.key + " " + text.substr(4) + " on slot " + std::to_string(slot_));
    if (text == "get" || text.rfind("inc:", 0) != 0 || again) {
      reply(letter, outcome::Value{Bytes(list.begin(), list.end())});
      continue;
    }
    std::vector<std::string> next = held.applied;
    next.push_back(text.substr(4));
    list += (list.empty() ? "" : ",") + text.substr(4);
    held.busy = true;
    held.submitted = list;
    auto [answer, answered] = make_channel<WriteAnswer>();
    auto receiver = std::make_shared<Receiver<WriteAnswer>>(std::move(answered));
    handle_->send(node_command::WriteState{true, OneshotSender<WriteAnswer>(std::move(answer)),
                                           PageMap{{".", Bytes(list.begin(), list.end())}}, held.token, key.actor,
                                           key.key});
    held.write = ++writes_;
    held.writing = std::move(letter);
    waiting_.push_back([this, key, receiver, write = held.write, next = std::move(next), list] {
      std::optional<WriteAnswer> got = receiver->try_recv();
      if (!got && !receiver->closed()) return false;
      const auto found = keys_.find(key);
      // An activation cut meanwhile answered its message already.
      if (found == keys_.end() || found->second.write != write) return true;
      Key& held = found->second;
      held.busy = false;
      held.write = 0;
      const Letter letter = *std::exchange(held.writing, std::nullopt);
      if (sim_.trace) {
        sim_.trace("slot " + std::to_string(slot_) + " wrote " + key.key + " " + list + (got && got->ok() ? " ok" : " failed"));
      }
      if (got && got->ok()) {
        held.applied = next;
        reply(letter, outcome::Value{Bytes(list.begin(), list.end())});
        run(key);
        return true;
      }
      reply(letter, outcome::Failed{key.actor, key.key, "Unavailable", "the write failed"});
      held.releasing = true;
      end(key);
      return true;
    });
    return;
  }
  if (held.releasing || held.handing) end(key);
}

inline void SimLoop::schedule(const ActorKey& key, uint64_t token) {
  if (!sim_.schedule_every) return;
  sim_.post_loop(slot_, generation_, *sim_.schedule_every, [key, token](SimLoop& loop) {
    const auto found = loop.keys_.find(key);
    if (found == loop.keys_.end() || !found->second.started || found->second.token != token ||
        found->second.releasing || found->second.handing) {
      return;
    }
    const std::string tick = "tick";
    (void)loop.handle_->send_deliver(key.actor, key.key, Bytes(tick.begin(), tick.end()), std::nullopt, {});
    loop.note_routed(key);
    const std::string& list = found->second.submitted;
    auto [answer, answered] = make_channel<WriteAnswer>();
    loop.handle_->send(node_command::WriteState{true, OneshotSender<WriteAnswer>(std::move(answer)),
                                                PageMap{{".", Bytes(list.begin(), list.end())}}, token, key.actor,
                                                key.key});
    loop.schedule(key, token);
  });
}

inline void SimLoop::end(const ActorKey& key) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return;
  Key held = std::move(found->second);
  keys_.erase(found);
  if (held.started) sim_.activation_ended(slot_, key.key);
  if (sim_.trace) sim_.trace("slot " + std::to_string(slot_) + " ends " + key.key);
  if (held.token != 0) handle_->release(key.actor, key.key, held.token);
  std::vector<Command> queue;
  for (Letter& letter : held.queue) {
    queue.push_back(command::Deliver{key.actor, key.key, std::move(letter.message), letter.reply, {}, letter.sent,
                                     std::move(letter.sender)});
  }
  handle_->untrack_activation(key.actor, key.key, std::move(queue));
}

inline void SimLoop::reply(const Letter& letter, Outcome outcome) {
  if (letter.reply) handle_->answer(*letter.reply, std::move(outcome));
}

inline bool SimLoop::poll() {
  if (sim_.loop_stalled(slot_)) return false;
  bool any = false;
  for (size_t i = 0; i < waiting_.size();) {
    // A finished wait may add new ones behind it.
    std::function<bool()> wait = waiting_[i];
    if (wait()) {
      waiting_.erase(waiting_.begin() + static_cast<ptrdiff_t>(i));
      any = true;
    } else {
      ++i;
    }
  }
  return any;
}

inline void ClusterSimulation::answered(int64_t id, Outcome outcome) {
  const auto found = ops_.find(id);
  if (found == ops_.end() || found->second.answered) return;
  SimOp& op = found->second;
  op.answered = now_;
  if (const auto* value = std::get_if<outcome::Value>(&outcome)) {
    std::vector<std::string> seen;
    const std::string text(value->data.begin(), value->data.end());
    for (size_t at = 0; at < text.size();) {
      const size_t comma = std::min(text.find(',', at), text.size());
      seen.push_back(text.substr(at, comma - at));
      at = comma + 1;
    }
    op.seen = std::move(seen);
  } else if (const auto* unreached = std::get_if<outcome::Unreached>(&outcome)) {
    op.failure = "unreached: " + unreached->reason;
    op.reach = unreached->reach;
  } else if (const auto* failed = std::get_if<outcome::Failed>(&outcome)) {
    op.failure = "failed: " + failed->error + ": " + failed->message;
  } else {
    op.failure = "outcome " + std::to_string(outcome.index());
  }
}

}  // namespace quorl::testing
