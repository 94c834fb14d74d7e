// A seeded randomized simulation of replicated writes: the owners and the
// replica stores of one key exchange their messages through a network that
// delays, reorders, duplicates and drops them and cuts nodes off, while the
// owners activate, write, delete and release the key, replicas hand the key
// to each other and bury its tombstones. A round stops waiting for every
// replica at the end of its window, as the replication service tells it,
// and then decides on the first quorum of promises.
//
// Each seed decides the cluster (3 or 5 replicas, one or two competing
// owner nodes, the write level, a durable store or none, the part budget,
// how bad the network is, whether the key starts out written at one of the
// last versions) and every event. The checks:
//  - under "majority" and "all", what an activation finds descends from
//    every write reported saved before it started, unless a later deletion
//    took it away, and a deletion stays buried until the key is created
//    again;
//  - an owner whose epoch lies below that of an activation completed before
//    its operation started never reports success, a fenced owner stops, and
//    an operation reports at most one result;
//  - handoff intake installs only state newer than the held one, and then
//    exactly the state that was sent;
//  - parts and groups respect the budget, and merging the parts gives the
//    pages back.
//
// QUORL_SIMULATION_RUNS sets the number of seeds (default 2000, from seed
// 1); QUORL_SIMULATION_SEED replays one seed, or with a number of runs
// starts there; QUORL_SIMULATION_TRACE=1 prints the events of a failing seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/endian.h"
#include "core/replication/owner.h"
#include "core/replication/parts.h"
#include "core/replication/replica.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::test_node;

const std::string kActor = "sim:Account";
const std::string kKey = "k";
// Every state the simulation writes names its write in this page.
const std::string kWritePage = "w";

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

// xorshift64*, so that a seed replays the same run everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull | 1) {}

  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  uint64_t below(uint64_t n) { return next() % n; }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  bool chance(uint64_t per_mille) { return below(1000) < per_mille; }

 private:
  uint64_t state_;
};

struct Config {
  size_t replicas;
  size_t owners;
  WriteLevel level;
  bool durable;
  uint64_t budget;
  // Per mille of messages dropped, sent twice, held back long, and of
  // answers marked receiving.
  uint64_t drop;
  uint64_t duplicate;
  uint64_t late;
  uint64_t receiving;
  // The key starts out on every replica, written by a node of an earlier
  // round at a version this many steps below the largest.
  std::optional<uint64_t> saturated;

  static Config draw(Rng& rng) {
    Config config;
    config.replicas = rng.chance(500) ? 3 : 5;
    config.owners = rng.chance(500) ? 1 : 2;
    const uint64_t level = rng.below(20);
    config.level = level < 12 ? WriteLevel::kMajority : level < 17 ? WriteLevel::kAll : WriteLevel::kOne;
    config.durable = rng.chance(300);
    config.budget = rng.between(40, 400);
    config.drop = rng.between(0, 60);
    config.duplicate = rng.between(0, 200);
    config.late = rng.between(0, 60);
    config.receiving = rng.chance(300) ? rng.between(1, 60) : 0;
    if (rng.chance(300)) config.saturated = rng.below(3);
    return config;
  }

  std::string text() const {
    const char* level_text = level == WriteLevel::kOne   ? "one"
                             : level == WriteLevel::kAll ? "all"
                                                         : "majority";
    return fmt::format(
        "{} replicas, {} owners, {}{}, budget {}, per mille: drop {}, duplicate {}, late {}, "
        "receiving {}{}",
        replicas, owners, level_text, durable ? ", durable" : "", budget, drop, duplicate, late,
        receiving,
        saturated ? fmt::format(", written {} below the last version", *saturated) : "");
  }
};

// One message of a handoff stream, with what its sender held when it sent.
struct HandoffMessage {
  uint64_t stream;
  uint32_t part;
  std::vector<KeyEntry> entries;
  std::optional<Stamp> sent_accepted;
  PageMap sent_pages;
};

// A message between two nodes. Node i runs replica i and, for i below the
// number of owners, owner node i: owners sit on replicas, as a key's owner
// is the first of its replicas.
struct Envelope {
  size_t from;
  size_t to;
  std::variant<ReplicaRequest, ReplicaAnswer, HandoffMessage> message;
};

struct InFlight {
  uint64_t due;
  Envelope envelope;
};

// A write some owner started.
struct WriteTrace {
  Stamp stamp;
  std::optional<Stamp> base;
  PageMap content;  // without "@active"
  bool tombstone;
  uint64_t started;
};

// Whether two stamps name the same write. A stamp read back from the store
// has lost its address; incarnations are unique here.
bool same_write(const Stamp& a, const Stamp& b) {
  return compare_epochs(a.epoch, b.epoch) == 0 && a.version == b.version;
}

enum class OpKind { None, Activate, Write, FinalWrite, Delete };

struct Operation {
  OpKind kind = OpKind::None;
  uint64_t deadline = 0;
  std::optional<uint64_t> window_end;
  std::optional<uint64_t> retry_at;
  std::optional<PageMap> initial;
  size_t facts_before = 0;                // saved writes the operation must see
  std::optional<Epoch> activated_before;  // the highest epoch activated before it started
};

struct OwnerNode {
  std::optional<Owner> owner;
  const WriteRecord* traced = nullptr;  // the owner's last write already traced
  bool active = false;
  Operation op;
  bool ended_by_result = false;  // the last operation ended with a result, not a time-out
};

struct StoreLoad {
  size_t owner;
  uint64_t due;
};

class Simulation {
 public:
  Simulation(uint64_t seed, bool trace) : rng_(seed), config_(Config::draw(rng_)), trace_(trace) {
    for (size_t i = 0; i < config_.replicas; ++i) {
      nodes_.push_back(test_node(static_cast<uint8_t>(i + 1)));
      replicas_.emplace_back(nodes_.back(), config_.budget);
    }
    owners_.resize(config_.owners);
    intake_.resize(config_.replicas);
    if (config_.saturated) write_at_last_versions(*config_.saturated);
  }

  const Config& config() const { return config_; }
  const std::string& failure() const { return failure_; }
  const std::deque<std::string>& events() const { return events_; }

  void run() {
    check_parts_and_groups();
    const uint64_t ticks = rng_.between(300, 600);
    for (now_ = 1; now_ <= ticks && failure_.empty(); ++now_) tick();
    if (failure_.empty()) settle_and_bury();
  }

 private:
  // In ticks: a message takes 1 to 4, a late one 20 to 250.
  static constexpr uint64_t kWindow = 12;
  static constexpr uint64_t kDeadline = 50;

  bool guarded() const { return config_.level != WriteLevel::kOne; }

  void note(const std::string& event) {
    if (!trace_) return;
    events_.push_back(fmt::format("{:4} {}", now_, event));
    if (events_.size() > 400) events_.pop_front();
  }

  void violation(const std::string& what) {
    if (failure_.empty()) failure_ = fmt::format("tick {}: {}", now_, what);
  }

  void tick() {
    deliver_due();
    for (size_t i = 0; i < owners_.size(); ++i) {
      if (rng_.chance(100)) act(i);
    }
    const uint64_t roll = rng_.below(1000);
    if (roll < 20) {
      start_handoff();
    } else if (roll < 40) {
      isolated_ = rng_.chance(500) ? std::optional<size_t>(rng_.below(replicas_.size())) : std::nullopt;
      note(isolated_ ? fmt::format("node {} is cut off", *isolated_)
                     : std::string("no node is cut off"));
    } else if (roll < 60) {
      ask_to_bury();
    } else if (roll < 63 && all_idle()) {
      settle_and_bury();
    }
    deliver_store_loads();
    for (size_t i = 0; i < owners_.size() && failure_.empty(); ++i) run_timers(i);
  }

  bool all_idle() const {
    return std::all_of(owners_.begin(), owners_.end(),
                       [](const OwnerNode& node) { return node.op.kind == OpKind::None; });
  }

  // The network.

  // A node's messages to itself go through its own inbox: never lost, and
  // taken before the next event. A link between two nodes keeps its order
  // (one connection), but a message may be dropped, and a late copy (a
  // duplicate, or a straggler from an earlier connection) may arrive long
  // after the ones sent behind it.
  void send(Envelope envelope) {
    if (envelope.from == envelope.to) {
      local_.push_back(std::move(envelope));
      return;
    }
    if (rng_.chance(config_.drop)) return;
    if (rng_.chance(config_.duplicate)) network_.push_back({now_ + rng_.between(1, 250), envelope});
    if (rng_.chance(config_.late)) {
      network_.push_back({now_ + rng_.between(20, 250), std::move(envelope)});
      return;
    }
    uint64_t& due = link_due_[{envelope.from, envelope.to}];
    due = std::max(now_ + rng_.between(1, 4), due + 1);
    network_.push_back({due, std::move(envelope)});
  }

  void send_all(size_t from, RequestOutbox outbox) {
    for (OutgoingRequest& request : outbox) {
      send(Envelope{from, node_index(request.target), std::move(request.request)});
    }
  }

  bool cut_off(const Envelope& envelope) const {
    return isolated_ && (envelope.from == *isolated_ || envelope.to == *isolated_);
  }

  // Every message that is due, in random order.
  void deliver_due() {
    std::vector<Envelope> due;
    for (size_t i = 0; i < network_.size();) {
      if (network_[i].due <= now_ && !cut_off(network_[i].envelope)) {
        due.push_back(std::move(network_[i].envelope));
        network_[i] = std::move(network_.back());
        network_.pop_back();
      } else {
        ++i;
      }
    }
    for (size_t i = due.size(); i > 1; --i) std::swap(due[i - 1], due[rng_.below(i)]);
    for (Envelope& envelope : due) {
      if (!failure_.empty()) return;
      deliver(std::move(envelope));
    }
  }

  void deliver(Envelope envelope) {
    local_.push_back(std::move(envelope));
    while (!local_.empty() && failure_.empty()) {
      Envelope next = std::move(local_.front());
      local_.pop_front();
      std::visit([&](auto& message) { deliver_message(next, message); }, next.message);
    }
  }

  void deliver_message(const Envelope& envelope, ReplicaRequest& request) {
    const bool receiving = rng_.chance(config_.receiving);
    std::optional<ReplicaAnswer> answer = replicas_[envelope.to].handle(std::move(request), receiving);
    if (answer) send(Envelope{envelope.to, envelope.from, std::move(*answer)});
  }

  void deliver_message(const Envelope& envelope, ReplicaAnswer& answer) {
    // Buried answers count only at the quiet points where tombstones go.
    if (std::holds_alternative<Buried>(answer)) return;
    OwnerNode& node = owners_[envelope.to];
    if (node.owner) apply(envelope.to, node.owner->on_answer(std::move(answer)));
  }

  void deliver_message(const Envelope& envelope, HandoffMessage& message) {
    Replica& replica = replicas_[envelope.to];
    const std::optional<Stamp> before = replica.accepted(kActor, kKey);
    const std::vector<std::string> installed =
        replica.take_handed(intake_[envelope.to], kActor, message.stream, message.part, message.entries);
    const std::optional<Stamp> after = replica.accepted(kActor, kKey);
    if (before && (!after || after->lt(*before))) violation("handoff intake replaced a newer state");
    if (installed.empty()) {
      if (after != before) violation("handoff intake changed a key it did not install");
      return;
    }
    note(fmt::format("handoff stream {} installed at node {}", message.stream, envelope.to));
    const bool newer = message.sent_accepted && (!before || before->lt(*message.sent_accepted));
    if (!newer) {
      if (after != before) violation("handoff intake installed a state that is not newer");
      return;
    }
    if (after != message.sent_accepted || pages_of(envelope.to) != message.sent_pages) {
      violation("handoff intake installed other pages than were sent");
    }
  }

  // Replicas.

  void start_handoff() {
    const size_t from = rng_.below(replicas_.size());
    const size_t to = (from + 1 + rng_.below(replicas_.size() - 1)) % replicas_.size();
    std::vector<KeyEntry> entries = replicas_[from].pages_of(kActor, kKey);
    if (entries.empty()) return;
    const std::optional<Stamp> accepted = replicas_[from].accepted(kActor, kKey);
    const PageMap pages = pages_of(from);
    const uint64_t stream = ++streams_;
    note(fmt::format("handoff stream {} from node {} to {}", stream, from, to));
    std::vector<Group> groups = split_into_groups(std::move(entries), config_.budget * 3);
    for (size_t part = 0; part < groups.size(); ++part) {
      send(Envelope{from, to,
                    HandoffMessage{stream, static_cast<uint32_t>(part), std::move(groups[part]),
                                   accepted, pages}});
    }
  }

  PageMap pages_of(size_t replica) const {
    return testing::held_pages(replicas_[replica], kActor, kKey);
  }

  size_t node_index(const NodeId& node) const {
    return static_cast<size_t>(std::find(nodes_.begin(), nodes_.end(), node) - nodes_.begin());
  }

  void take_tombstones() {
    for (size_t i = 0; i < replicas_.size(); ++i) {
      for (const BuriedKey& buried : replicas_[i].take_buried())
        burials_.insert_or_assign(i, buried.stamp);
    }
  }

  // Replicas that hold a tombstone ask the others to hold it too.
  void ask_to_bury() {
    take_tombstones();
    for (const auto& [i, stamp] : burials_) {
      if (replicas_[i].tombstone_stamp(kActor, kKey) != stamp) continue;
      for (size_t j = 0; j < replicas_.size(); ++j) {
        if (j != i) send(Envelope{i, j, Bury{kActor, kKey, stamp, nodes_[i]}});
      }
    }
  }

  // Owner nodes, as the replication service drives them.

  uint64_t quorum() { return rng_.chance(500) ? rng_.between(1, replicas_.size()) : replicas_.size(); }

  // A new state named by a new write: the held state changed, or for a new
  // key a state of its own.
  PageMap next_state(const OwnerNode* node) {
    PageMap pages;
    if (node != nullptr && node->owner->held() != nullptr)
      pages = remove_active_page(node->owner->held()->pages);
    const uint64_t id = ++writes_;
    Bytes name(8);
    store_be<uint64_t>(name.data(), id);
    pages.insert_or_assign(kWritePage, std::move(name));
    pages.insert_or_assign(".",
                           Bytes(rng_.below(rng_.chance(100) ? 900 : 120), static_cast<uint8_t>(id)));
    for (const char* optional : {"a", "b", "c"}) {
      if (!rng_.chance(300)) continue;
      const auto page = pages.find(optional);
      if (page == pages.end()) {
        pages.emplace(optional, Bytes(rng_.below(60), static_cast<uint8_t>(rng_.next())));
      } else {
        pages.erase(page);
      }
    }
    return pages;
  }

  void act(size_t index) {
    OwnerNode& node = owners_[index];
    if (node.op.kind != OpKind::None) return;
    if (!node.active) {
      if (!rng_.chance(300)) start_activation(index);
      return;
    }
    const uint64_t roll = rng_.below(100);
    if (roll < 8) {
      note(fmt::format("owner {} releases", index));
      node = OwnerNode{};
      return;
    }
    Operation op = begin_operation();
    const bool round_first = roll < 16;
    if (round_first) {
      node.owner->set_replicas(nodes_, config_.level, quorum());
      op.window_end = now_ + kWindow;
    }
    RequestOutbox outbox;
    if (roll < 78) {
      op.kind = OpKind::Write;
      outbox = *node.owner->submit_active(next_state(&node));
    } else if (roll < 88) {
      op.kind = OpKind::FinalWrite;
      outbox = *node.owner->submit(next_state(&node));
    } else {
      op.kind = OpKind::Delete;
      outbox = *node.owner->delete_key();
    }
    note(fmt::format("owner {} starts a {} at round {}{}", index, op_name(op.kind),
                     node.owner->epoch().round, round_first ? " after a new round" : ""));
    node.op = std::move(op);
    track_write(index);
    send_all(index, std::move(outbox));
  }

  static const char* op_name(OpKind kind) {
    switch (kind) {
      case OpKind::Activate:
        return "activation";
      case OpKind::Write:
        return "write";
      case OpKind::FinalWrite:
        return "final write";
      case OpKind::Delete:
        return "delete";
      case OpKind::None:
        break;
    }
    return "nothing";
  }

  Operation begin_operation() {
    Operation op;
    op.deadline = now_ + kDeadline;
    op.facts_before = facts_.size();
    op.activated_before = activated_;
    return op;
  }

  void start_activation(size_t index) {
    OwnerNode& node = owners_[index];
    if (!node.owner) {
      const std::optional<Epoch> promised = replicas_[index].promised(kActor, kKey);
      node.owner.emplace(kActor, kKey, nodes_, config_.level,
                         config_.durable ? DurableMode::every_write() : DurableMode::none(),
                         config_.budget, nodes_[index], promised ? promised->round : 0);
    }
    Operation op = begin_operation();
    op.kind = OpKind::Activate;
    if (!rng_.chance(300)) op.initial = next_state(nullptr);
    node.op = std::move(op);
    activate(index);
  }

  void activate(size_t index) {
    OwnerNode& node = owners_[index];
    node.op.window_end = now_ + kWindow;
    node.op.retry_at.reset();
    RequestOutbox outbox = *node.owner->activate(node.op.initial, quorum());
    note(fmt::format("owner {} activates at round {}", index, node.owner->epoch().round));
    send_all(index, std::move(outbox));
  }

  void run_timers(size_t index) {
    OwnerNode& node = owners_[index];
    Operation& op = node.op;
    if (op.kind == OpKind::None) return;
    if (now_ >= op.deadline) {
      note(fmt::format("owner {} times out its {}", index, op_name(op.kind)));
      if (op.kind == OpKind::Activate || rng_.chance(500)) node.active = false;
      node.ended_by_result = false;
      op = Operation{};
      return;
    }
    if (op.retry_at && now_ >= *op.retry_at) {
      activate(index);
      return;
    }
    if (op.window_end && now_ >= *op.window_end) {
      op.window_end.reset();
      if (std::holds_alternative<Owner::Promising>(node.owner->phase())) {
        note(fmt::format("owner {} ends its round's window", index));
        apply(index, node.owner->on_window_end());
      }
    }
  }

  void deliver_store_loads() {
    for (size_t i = 0; i < loads_.size();) {
      if (loads_[i].due > now_) {
        ++i;
        continue;
      }
      const size_t index = loads_[i].owner;
      loads_.erase(loads_.begin() + static_cast<ptrdiff_t>(i));
      if (owners_[index].owner) {
        note(fmt::format("the store answers owner {}", index));
        apply(index, owners_[index].owner->on_store_answer(store_));
      }
    }
  }

  // Carries out one owner step: the store operation, the requests, the result.
  void apply(size_t index, OwnerStep step) {
    track_write(index);
    if (step.store) {
      if (step.store->kind == StoreOperation::Kind::Load) {
        loads_.push_back({index, now_ + rng_.between(0, 8)});
      } else {
        save(*step.store);
      }
    }
    send_all(index, std::move(step.outbox));
    if (step.result) on_result(index, std::move(*step.result));
  }

  // The store keeps what it is given; its versions carry no address.
  void save(const StoreOperation& operation) {
    Stamp stamp = operation.stamp;
    stamp.epoch.node.address.reset();
    store_ = operation.kind == StoreOperation::Kind::SaveDeletion
                 ? LoadedState::deleted(stamp)
                 : LoadedState::state(operation.pages, stamp);
  }

  void track_write(size_t index) {
    OwnerNode& node = owners_[index];
    const WriteRecord* record = node.owner ? node.owner->last_write() : nullptr;
    if (record == nullptr || record == node.traced) return;
    node.traced = record;
    traces_.push_back({record->stamp, record->base, remove_active_page(record->pages),
                       has_page(record->pages, kDeletedPage), now_});
  }

  // Records the write an owner holds now as reported saved.
  void add_fact(size_t index) {
    const WriteTrace* trace = trace_of(owners_[index].owner->held()->stamp);
    if (trace == nullptr) {
      violation("a saved write was never sent");
      return;
    }
    facts_.push_back(static_cast<size_t>(trace - traces_.data()));
  }

  void on_result(size_t index, OwnerResult result) {
    OwnerNode& node = owners_[index];
    Operation& op = node.op;
    if (op.kind == OpKind::None) {
      if (node.ended_by_result) violation(fmt::format("owner {} reported a second result", index));
      return;
    }
    const bool success =
        result.kind == OwnerResult::Kind::Activated || result.kind == OwnerResult::Kind::Saved;
    const Epoch epoch = success ? node.owner->held()->stamp.epoch : node.owner->epoch();
    note(fmt::format("owner {} ends its {} with result {}", index, op_name(op.kind), int(result.kind)));
    if (success && guarded() && op.activated_before && compare_epochs(epoch, *op.activated_before) < 0) {
      violation(fmt::format("owner {} at round {} reported success after an activation at round {}",
                            index, epoch.round, op.activated_before->round));
    }
    if (result.kind == OwnerResult::Kind::Fenced &&
        !std::holds_alternative<Owner::Idle>(node.owner->phase())) {
      violation("a fenced owner did not stop");
    }

    if (op.kind == OpKind::Activate) {
      if (result.kind == OwnerResult::Kind::Fenced) {
        op.window_end.reset();
        op.retry_at = now_ + 3;
        return;
      }
      if (result.kind == OwnerResult::Kind::Activated || result.kind == OwnerResult::Kind::Missing) {
        check_activation(index, result);
      }
      if (result.kind == OwnerResult::Kind::Activated) {
        node.active = true;
        if (guarded()) {
          add_fact(index);
          if (!activated_ || compare_epochs(*activated_, epoch) < 0) activated_ = epoch;
        }
      }
    } else if (result.kind == OwnerResult::Kind::Saved) {
      if (guarded()) add_fact(index);
      if (op.kind != OpKind::Write) node.active = false;
    } else if (result.kind == OwnerResult::Kind::Activated ||
               result.kind == OwnerResult::Kind::Missing) {
      violation(fmt::format("a write ended with result {}", int(result.kind)));
    } else if (rng_.chance(500)) {
      node.active = false;
    }
    node.ended_by_result = true;
    op = Operation{};
  }

  const WriteTrace* trace_of(const Stamp& stamp) const {
    for (auto trace = traces_.rbegin(); trace != traces_.rend(); ++trace) {
      if (same_write(trace->stamp, stamp)) return &*trace;
    }
    return nullptr;
  }

  // An activation's write and the writes it builds on, back to the one that
  // created the key; empty when it found no state.
  std::vector<const WriteTrace*> lineage(size_t index, const OwnerResult& result) {
    std::vector<const WriteTrace*> chain;
    if (result.kind != OwnerResult::Kind::Activated) return chain;
    for (const WriteTrace* trace = trace_of(owners_[index].owner->held()->stamp); trace != nullptr;
         trace = trace->base ? trace_of(*trace->base) : nullptr) {
      // Two writes under one stamp would make a write its own ancestor.
      if (chain.size() == traces_.size()) {
        violation("two writes carry one stamp");
        return {};
      }
      chain.push_back(trace);
    }
    return chain;
  }

  // What an activation found must be what some owner wrote, descend from
  // every write reported saved before the activation started unless a
  // later deletion took it away, and be created after every deletion
  // reported saved before. Every write names itself in its content, so
  // equal contents are one write or an activation that resumed it.
  void check_activation(size_t index, const OwnerResult& result) {
    const std::vector<const WriteTrace*> chain = lineage(index, result);
    if (result.kind == OwnerResult::Kind::Activated && !result.created &&
        (chain.size() < 2 || chain[1]->content != result.state)) {
      violation(fmt::format("owner {} resumed a state that no owner wrote", index));
      return;
    }
    const Operation& op = owners_[index].op;
    if (!guarded()) return;
    const uint64_t created = chain.empty() ? 0 : chain.back()->started;
    for (size_t f = 0; f < op.facts_before; ++f) {
      const WriteTrace& saved = traces_[facts_[f]];
      bool kept;
      if (saved.tombstone) {
        kept = chain.empty() || created > saved.started;
      } else {
        kept = std::any_of(chain.begin(), chain.end(),
                           [&](const WriteTrace* write) { return write->content == saved.content; }) ||
               std::any_of(traces_.begin(), traces_.end(), [&](const WriteTrace& deletion) {
                 return deletion.tombstone && saved.stamp.lt(deletion.stamp) &&
                        deletion.started > saved.started &&
                        (chain.empty() || created > deletion.started);
               });
      }
      if (!kept) {
        violation(fmt::format(
            "owner {} activated {} that lost the {} of round {} version {} saved before", index,
            chain.empty() ? "no state" : "a state", saved.tombstone ? "deletion" : "write",
            saved.stamp.epoch.round, saved.stamp.version));
        return;
      }
    }
  }

  // A quiet point: every message arrives or is lost and every activation
  // ends; then the replicas bury the key's tombstones among themselves and
  // drop them once every other replica answered.
  void settle_and_bury() {
    note("every message arrives, every activation ends");
    isolated_.reset();
    for (int round = 0; round < 100000 && (!network_.empty() || !loads_.empty()) && failure_.empty();
         ++round) {
      ++now_;
      deliver_due();
      deliver_store_loads();
    }
    if (!failure_.empty()) return;
    for (OwnerNode& node : owners_) node = OwnerNode{};
    activated_.reset();
    bury();
  }

  void bury() {
    for (int pass = 0; pass < 50; ++pass) {
      take_tombstones();
      bool holding = false;
      for (auto burial = burials_.begin(); burial != burials_.end();) {
        const auto [i, stamp] = *burial;
        if (replicas_[i].tombstone_stamp(kActor, kKey) != stamp) {
          burial = burials_.erase(burial);
          continue;
        }
        ++burial;
        holding = true;
        size_t answered = 0;
        for (size_t j = 0; j < replicas_.size(); ++j) {
          if (j == i || rng_.chance(config_.drop)) continue;
          if (replicas_[j].handle(Bury{kActor, kKey, stamp, nodes_[i]}, false) &&
              !rng_.chance(config_.drop)) {
            ++answered;
          }
        }
        if (answered + 1 < replicas_.size()) continue;
        note(fmt::format("replica {} drops its tombstone", i));
        Stamp stored = stamp;
        stored.epoch.node.address.reset();
        if (store_.kind == LoadedState::Kind::Deleted && store_.stamp == stored)
          store_ = LoadedState::nothing();
        replicas_[i].drop_buried(kActor, kKey, stamp);
      }
      if (!holding) break;
    }
    const bool gone = std::all_of(replicas_.begin(), replicas_.end(),
                                  [](const Replica& replica) { return replica.list().empty(); });
    if (gone) {
      note("the key is gone from every replica");
      facts_.clear();
      traces_.clear();
      store_ = LoadedState::nothing();
    }
  }

  // The key as a handoff from an earlier owner left it: on every replica,
  // and in the store, at a version `below` steps short of the largest.
  void write_at_last_versions(uint64_t below) {
    const Stamp stamp{Epoch{1, test_node(9)}, std::numeric_limits<uint64_t>::max() - below};
    const PageMap pages = next_state(nullptr);
    for (Replica& replica : replicas_) {
      replica.install_entry(kActor, KeyEntry{kKey, stamp, stamp.epoch, pages, 0, true});
    }
    if (config_.durable) {
      Stamp stored = stamp;
      stored.epoch.node.address.reset();
      store_ = LoadedState::state(pages, stored);
    }
    traces_.push_back({stamp, std::nullopt, pages, false, 0});
    facts_.push_back(0);
  }

  // Parts and groups of random states under a random budget.
  void check_parts_and_groups() {
    PageMap pages;
    const uint64_t count = rng_.between(0, 6);
    for (uint64_t i = 0; i < count; ++i) {
      std::string name(rng_.between(1, 24), 'n');
      for (char& c : name) c = static_cast<char>(rng_.between(1, 255));
      pages.emplace(std::move(name), Bytes(rng_.below(600), static_cast<uint8_t>(i)));
    }
    const uint64_t budget = rng_.between(17, 300);
    for (const Part& part : split_into_parts(page_sizes(pages), budget)) {
      uint64_t cost = 0;
      for (const Piece& piece : part) cost += piece_cost(piece);
      if (cost > budget && part.size() != 1) violation("a part of several pieces is over the budget");
    }
    PageMap merged;
    for (const PageMap& part : parts_of(pages, budget)) merge_part(merged, part);
    if (merged != pages) violation("merging the parts did not give the pages back");

    std::vector<KeyEntry> entries;
    for (const auto& [name, value] : pages) {
      entries.push_back({name, std::nullopt, std::nullopt, {{name, value}}, 0, true});
    }
    const std::vector<KeyEntry> input = entries;
    const uint64_t group_budget = budget * 8;
    std::vector<KeyEntry> regrouped;
    for (Group& group : split_into_groups(std::move(entries), group_budget)) {
      uint64_t cost = 0;
      for (const KeyEntry& entry : group) cost += key_entry_cost(entry);
      if (cost > group_budget && group.size() != 1)
        violation("a group of several entries is over the budget");
      for (KeyEntry& entry : group) regrouped.push_back(std::move(entry));
    }
    if (regrouped != input) violation("the groups do not hold the entries in order");
  }

  Rng rng_;
  Config config_;
  bool trace_;
  uint64_t now_ = 0;
  std::vector<NodeId> nodes_;
  std::vector<Replica> replicas_;
  std::vector<IntakeState> intake_;
  std::vector<OwnerNode> owners_;
  std::vector<InFlight> network_;
  std::map<std::pair<size_t, size_t>, uint64_t> link_due_;  // when each link's last message arrives
  std::deque<Envelope> local_;
  std::optional<size_t> isolated_;
  std::vector<StoreLoad> loads_;
  LoadedState store_;
  std::map<size_t, Stamp> burials_;  // the tombstone each replica buries
  std::vector<WriteTrace> traces_;
  std::vector<size_t> facts_;       // traces of the writes reported saved, in report order
  std::optional<Epoch> activated_;  // the highest epoch of a completed activation
  uint64_t writes_ = 0;
  uint64_t streams_ = 0;
  std::string failure_;
  std::deque<std::string> events_;
};

TEST(ReplicationSimulation, SeededRunsKeepEverySavedWrite) {
  const bool trace = env_number("QUORL_SIMULATION_TRACE", 0) != 0;
  const uint64_t chosen = env_number("QUORL_SIMULATION_SEED", 0);
  const uint64_t first = chosen != 0 ? chosen : 1;
  const uint64_t runs = env_number("QUORL_SIMULATION_RUNS", chosen != 0 ? 1 : 2000);
  for (uint64_t seed = first; seed < first + runs; ++seed) {
    Simulation simulation(seed, trace);
    simulation.run();
    if (simulation.failure().empty()) continue;
    std::string events;
    for (const std::string& event : simulation.events()) events += event + "\n";
    FAIL() << "seed " << seed << " (" << simulation.config().text() << ") failed at "
           << simulation.failure() << "\nreplay with QUORL_SIMULATION_SEED=" << seed
           << " QUORL_SIMULATION_TRACE=1\n"
           << events;
  }
}

}  // namespace
}  // namespace quorl
