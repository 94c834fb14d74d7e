// Scenarios of whole clusters in which a key changes owner while the old
// owner may still hold it: each is set up on the simulated network, with
// the messages its interleaving needs held back or lost, and holds the
// cluster to the promise that no acknowledged write is lost or read back
// older.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/placement/ring.h"
#include "core/placement/ring_point.h"
#include "net/wire/limits.h"
#include "node/placement/placement_view.h"
#include "node/wire/actors_codec.h"
#include "node/wire/membership_message.h"
#include "node/wire/replication_codec.h"
#include "testing/cluster_asks.h"
#include "testing/cluster_simulation.h"

namespace quorl::testing {
namespace {

constexpr std::string_view kCounter = ClusterSimulation::kCounter;

bool saw(const SimOp& op, const std::string& tag) {
  return op.seen && std::find(op.seen->begin(), op.seen->end(), tag) != op.seen->end();
}

// The write succeeded, and `reader` reads it back once what moved has settled.
void expect_written_and_read_back(ClusterSimulation& sim, const SimOp& write, size_t reader, const std::string& key) {
  ASSERT_TRUE(write.answered);
  EXPECT_TRUE(write.seen) << "the write failed with " << write.failure;
  sim.run_for(SimMillis(3000));
  const SimOp& read = ask(sim, reader, key, false);
  ASSERT_TRUE(read.seen) << read.failure;
  EXPECT_TRUE(!write.seen || saw(read, write.tag)) << "an acknowledged write was lost";
}

// The key's replicas on the ring of these slots' nodes.
std::vector<NodeId> replicas_of(ClusterSimulation& sim, const std::vector<size_t>& slots, const std::string& key,
                                uint64_t replicas = 3) {
  std::vector<NodeId> nodes;
  for (const size_t slot : slots) nodes.push_back(sim.id(slot));
  return Ring::build(std::move(nodes), PlacementView::kPointsPerMember).replicas(key_point(kCounter, key), replicas);
}

// The first of `keys` written keys whose replicas on the ring of slots 0-3
// and on that of slots 0-4 fit `fits(before, after)`; empty when none does.
template <typename Fits>
std::string key_moving(ClusterSimulation& sim, size_t keys, Fits fits) {
  for (size_t k = 0; k < keys; ++k) {
    const std::string key = key_name(k);
    if (fits(replicas_of(sim, {0, 1, 2, 3}, key), replicas_of(sim, {0, 1, 2, 3, 4}, key))) return key;
  }
  return {};
}

size_t slot_of(ClusterSimulation& sim, const NodeId& node) {
  size_t slot = 0;
  while (sim.id(slot) != node) ++slot;
  return slot;
}

// Four members settle and write `keys` keys, then the fifth (slot 4) starts
// to join; false when the four never settle.
bool four_write_then_a_fifth_joins(ClusterSimulation& sim, size_t keys) {
  for (size_t i = 0; i < 4; ++i) sim.start(i);
  if (!sim.run_until_stable(SimMillis(60000))) return false;
  for (size_t k = 0; k < keys; ++k) sim.ask(k % 4, key_name(k), true);
  sim.run_for(SimMillis(1000));
  sim.start(4);
  return true;
}

std::optional<ReplicationMessage> replication_message(const SimEnvelope& envelope) {
  if (envelope.channel != "replication") return std::nullopt;
  MsgResult<ReplicationMessage> read = read_replication_message(envelope.payload);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// The owner's request the envelope carries, if it is a Prepare or an
// Accept of `key`.
template <class Request>
bool carries(const SimEnvelope& envelope, const std::string& key) {
  const std::optional<ReplicationMessage> message = replication_message(envelope);
  const auto* request = message ? std::get_if<ReplicaRequest>(&*message) : nullptr;
  const auto* found = request != nullptr ? std::get_if<Request>(request) : nullptr;
  return found != nullptr && (key.empty() || found->key == key);
}

bool is_owner_request(const SimEnvelope& envelope) {
  return carries<Prepare>(envelope, "") || carries<Accept>(envelope, "");
}

template <class Message>
bool carries_handoff(const SimEnvelope& envelope) {
  const std::optional<ReplicationMessage> message = replication_message(envelope);
  const auto* handoff = message ? std::get_if<HandoffMessage>(&*message) : nullptr;
  return handoff != nullptr && std::holds_alternative<Message>(*handoff);
}

bool lists(ClusterSimulation& sim, size_t viewer, const NodeId& node) {
  const std::vector<MemberRow> rows = sim.node(viewer).membership().members();
  return std::any_of(rows.begin(), rows.end(), [&](const MemberRow& row) { return row.node == node; });
}

bool holds(ClusterSimulation& sim, size_t viewer, const NodeId& node, MemberStatus status) {
  for (const MemberRow& row : sim.node(viewer).membership().members()) {
    if (row.node == node) return row.status == status;
  }
  return false;
}

// A node cut off with a minority stops answering for its keys (its
// membership is no longer settled, and its settle grace, half of
// dead_after, ends) before the majority's members hold it dead and another
// node takes its keys over: the new owner's first answer comes after the
// old owner's last one, with no message between them; nor does it take a
// key back while it stays cut off. The owner is cut off alone, with a few
// others in a large cluster, or with as many others as stay a minority.
TEST(ClusterHandoverTest, AnOwnerCutOffWithAMinorityReleasesItsKeysBeforeTheOthersHoldItDead) {
  struct Shape {
    size_t size;
    size_t cut;
  };
  for (const Shape shape : {Shape{3, 1}, Shape{5, 1}, Shape{5, 2}, Shape{9, 1}, Shape{9, 4}, Shape{11, 1},
                            Shape{15, 1}, Shape{21, 1}, Shape{21, 2}}) {
    SCOPED_TRACE(std::to_string(shape.cut) + " of " + std::to_string(shape.size) + " cut off");
    ClusterSimulation sim({shape.size, shape.size, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < shape.size; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    for (size_t k = 0; k < 8 * shape.size; ++k) sim.ask(k % shape.size, key_name(k), true);
    sim.run_for(SimMillis(2000));

    size_t owner = 0;
    for (size_t i = 1; i < shape.size; ++i) {
      if (sim.loop(i).activations() > sim.loop(owner).activations()) owner = i;
    }
    ASSERT_GT(sim.loop(owner).activations(), 0u);
    std::vector<size_t> minority;
    std::vector<size_t> majority;
    for (size_t i = 0; i < shape.size; ++i) {
      ((i + shape.size - owner) % shape.size < shape.cut ? minority : majority).push_back(i);
    }
    sim.partition({minority, majority});

    const SteadyInstant cut = sim.now();
    const auto since_cut = [&](SteadyInstant at) {
      return std::to_string(std::chrono::duration_cast<SimMillis>(at - cut).count()) + " ms";
    };
    std::optional<SteadyInstant> released;
    std::optional<SteadyInstant> dead;
    while (!dead && sim.now() < cut + SimMillis(60000)) {
      sim.run_for(SimMillis(10));
      if (!released && sim.loop(owner).activations() == 0) released = sim.now();
      for (const size_t viewer : majority) {
        if (holds(sim, viewer, sim.id(owner), MemberStatus::dead)) dead = sim.now();
      }
    }
    ASSERT_TRUE(dead.has_value());
    ASSERT_TRUE(released.has_value()) << "the cut-off owner still held its keys when held dead after "
                                      << since_cut(*dead);
    EXPECT_LT(*released, *dead) << "released after " << since_cut(*released) << ", held dead after "
                                << since_cut(*dead);
    // Nor does it take a key back while it stays cut off.
    while (sim.now() < *dead + SimMillis(10000)) {
      sim.run_for(SimMillis(100));
      ASSERT_EQ(sim.loop(owner).activations(), 0u) << "the cut-off owner took a key back after " << since_cut(sim.now());
    }
  }
}

// Two members each hold a key's activation as its owner: the key's first
// replica, back from a partition in which the others took its key over,
// and the member that took it, whose view of the heal lags. The first
// writes; the other's activation ends as soon as its replica promises the
// first one's epoch, so a read sent to it afterwards waits for the first,
// whose claim it defers to while it still holds the first dead, or is
// answered by a new activation, which reads the write; it is never
// answered from the old activation's memory.
TEST(ClusterHandoverTest, AnActivationAnswersNothingFromItsMemoryOnceAnotherOwnerClaimedItsKey) {
  ClusterSimulation sim({7, 3, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  const std::string key = "k0";
  size_t first = 0;
  while (!owns(sim, first, key)) ++first;
  const size_t taker = (first + 1) % 3;
  const size_t third = (first + 2) % 3;
  ASSERT_TRUE(ask(sim, taker, key, true).seen);

  sim.partition({{first}, {taker, third}});
  const SteadyInstant cut = sim.now();
  while (!owns(sim, taker, key) && !owns(sim, third, key) && sim.now() < cut + SimMillis(20000)) {
    sim.run_for(SimMillis(100));
  }
  const size_t second = owns(sim, taker, key) ? taker : third;
  const size_t other = second == taker ? third : taker;
  ASSERT_TRUE(owns(sim, second, key));
  ASSERT_TRUE(ask(sim, other, key, true).seen);
  ASSERT_GT(sim.loop(second).activations(), 0u);

  // The new owner hears of the heal a second late.
  sim.gossip_delay[second] = SimMillis(1000);
  sim.heal();
  const SteadyInstant healed = sim.now();
  while (!owns(sim, first, key) && sim.now() < healed + SimMillis(5000)) sim.run_for(SimMillis(5));
  ASSERT_TRUE(owns(sim, first, key));
  // The two owners fence each other's rounds while their views differ: an
  // increment is asked again until one is acknowledged.
  const SimOp* write = &ask(sim, first, key, true);
  for (int attempt = 0; attempt < 5 && !write->seen; ++attempt) write = &ask(sim, first, key, true);
  ASSERT_TRUE(write->seen);
  ASSERT_TRUE(holds(sim, second, sim.id(first), MemberStatus::dead))
      << "the lagging member saw the heal before the scenario needs";

  const SimOp& read = ask(sim, second, key, false);
  ASSERT_TRUE(read.answered);
  EXPECT_TRUE(!read.seen || saw(read, write->tag)) << "a read after the write missed it";
}

// A node joins ahead of a key's owner, which hears of the join a second and
// a half late; the owner's activation holds the key. The other previous
// replicas hand the joining node the key at once, and the owner's promises
// never reach it: were the key to count as arrived then, the joining node
// would own it and write while the old owner still answered reads from its
// memory. The key counts as arrived only once the old owner answered the
// pull, which it does only once it sees the join and no longer owns the
// key: until then, asks go to the old owner.
TEST(ClusterHandoverTest, AJoiningOwnerTakesAKeyOnlyOnceItsPreviousOwnerAnsweredThePull) {
  ClusterSimulation sim({11, 5, WriteLevel::kMajority, 3});
  constexpr size_t kKeys = 64;
  ASSERT_TRUE(four_write_then_a_fifth_joins(sim, kKeys));
  constexpr size_t kJoining = 4;

  const std::string key = key_moving(sim, kKeys, [&](const std::vector<NodeId>&, const std::vector<NodeId>& after) {
    return after[0] == sim.id(kJoining);
  });
  ASSERT_FALSE(key.empty());
  const size_t owner = slot_of(sim, replicas_of(sim, {0, 1, 2, 3}, key)[0]);
  ASSERT_TRUE(owns(sim, owner, key));
  ASSERT_GT(sim.loop(owner).activations(), 0u);

  sim.gossip_delay[owner] = SimMillis(1500);
  sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
    if (envelope.from == kJoining && envelope.to == owner && is_owner_request(envelope)) return std::nullopt;
    return SimMillis(0);
  };
  const SteadyInstant started = sim.now();
  while (!sim.joined(kJoining) && sim.now() < started + SimMillis(1000)) sim.run_for(SimMillis(5));
  sim.run_for(SimMillis(100));
  ASSERT_TRUE(owns(sim, owner, key)) << "the owner saw the join too early for the scenario";

  const SimOp& write = ask(sim, kJoining, key, true);
  ASSERT_TRUE(write.seen);
  const SimOp& read = ask(sim, owner, key, false);
  ASSERT_TRUE(read.answered);
  EXPECT_TRUE(!read.seen || saw(read, write.tag)) << "a read after the write missed it";
}

// An owner that sits in both the old and the new replica set of a key
// answers the new owner's pull while its own write W to the old set is in
// flight and not yet applied to its own replica: W is taken by a lagging
// old replica that the new set leaves out, and by the owner's replica just
// after the pull. Confirmed then by a majority of the old set, W would be
// missing from everything the new owner reads: its copy came from the pull
// answers, and its own round reaches the one new replica that missed W.
// Before it answers a pull, a node fails its writes in flight to replicas
// without the puller.
TEST(ClusterHandoverTest, AWriteInFlightToTheOldReplicasIsNotConfirmedOnceItsOwnerAnsweredAPull) {
  ClusterSimulation sim({13, 5, WriteLevel::kMajority, 3});
  constexpr size_t kKeys = 96;
  ASSERT_TRUE(four_write_then_a_fifth_joins(sim, kKeys));
  constexpr size_t kJoining = 4;

  // Old replicas [owner, kept, dropped], new ones [joining, owner, kept].
  const std::string key =
      key_moving(sim, kKeys, [&](const std::vector<NodeId>& before, const std::vector<NodeId>& after) {
        return after == std::vector<NodeId>{sim.id(kJoining), before[0], before[1]};
      });
  ASSERT_FALSE(key.empty());
  const std::vector<NodeId> before = replicas_of(sim, {0, 1, 2, 3}, key);
  const size_t owner = slot_of(sim, before[0]);
  const size_t kept = slot_of(sim, before[1]);
  const size_t dropped = slot_of(sim, before[2]);
  ASSERT_TRUE(owns(sim, owner, key));

  // The owner and the dropped replica hear of the join late; the owner's
  // requests never reach the new owner, nor the dropped replica's handover.
  sim.gossip_delay[owner] = SimMillis(1500);
  sim.gossip_delay[dropped] = SimMillis(2500);
  bool writing = false;
  std::optional<SteadyInstant> pulled;
  std::optional<SteadyInstant> applied;
  sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
    if (envelope.from == kJoining && envelope.to == owner && is_owner_request(envelope)) return std::nullopt;
    if (envelope.from == dropped && envelope.to == kJoining && carries_handoff<HandKeys>(envelope)) {
      return std::nullopt;
    }
    if (envelope.from == owner && envelope.to == kJoining && carries_handoff<RangeKeys>(envelope) && writing) {
      if (!pulled) pulled = sim.now();
    }
    // W misses the kept replica and reaches the owner's own replica late.
    if (writing && envelope.from == owner && carries<Accept>(envelope, key)) {
      if (envelope.to == kept) return std::nullopt;
      if (envelope.to == owner && !applied) {
        applied = sim.now() + SimMillis(3500);
        return SimMillis(3500);
      }
    }
    return SimMillis(0);
  };
  sim.run_for(SimMillis(1000));
  ASSERT_TRUE(owns(sim, owner, key)) << "the owner saw the join too early for the scenario";

  writing = true;
  const SimOp& write = ask(sim, owner, key, true);
  writing = false;
  ASSERT_TRUE(pulled && applied && *pulled < *applied) << "the owner did not answer the pull while W was in flight";
  sim.run_for(SimMillis(500));
  const SimOp* next = &ask(sim, kJoining, key, true);
  for (int attempt = 0; attempt < 5 && !next->seen; ++attempt) next = &ask(sim, kJoining, key, true);
  ASSERT_TRUE(next->seen);
  EXPECT_TRUE(!write.seen || saw(*next, write.tag)) << "an acknowledged write was lost";
}

// An owner that stays in the key's replica set answers a joining node's
// pull while its write to the old set is on its way: the write may no
// longer be confirmed on the old set, and is claimed again on the new one
// instead of failing. The ask that made it is answered with the write, and
// the joining node reads it back.
TEST(ClusterHandoverTest, AWriteCutByAJoiningNodesPullIsWrittenAgainOnTheNewReplicas) {
  for (const uint64_t seed : {13, 14, 15}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim({seed, 5, WriteLevel::kMajority, 3});
    constexpr size_t kKeys = 96;
    ASSERT_TRUE(four_write_then_a_fifth_joins(sim, kKeys));
    constexpr size_t kJoining = 4;

    // The owner stays the key's owner, and the joining node replaces one of
    // its old replicas.
    const std::string key =
        key_moving(sim, kKeys, [&](const std::vector<NodeId>& before, const std::vector<NodeId>& after) {
          return after[0] == before[0] && std::find(after.begin(), after.end(), sim.id(kJoining)) != after.end();
        });
    ASSERT_FALSE(key.empty());
    const std::vector<NodeId> before = replicas_of(sim, {0, 1, 2, 3}, key);
    const size_t owner = slot_of(sim, before[0]);
    ASSERT_TRUE(owns(sim, owner, key));

    // The owner hears of the join late; its write's Accepts to the other
    // replicas arrive only after it answered the pull.
    sim.gossip_delay[owner] = SimMillis(1500);
    bool pulled = false;
    bool cut = false;
    sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
      if (envelope.from == owner && envelope.to == kJoining && carries_handoff<RangeKeys>(envelope)) pulled = true;
      if (!pulled && envelope.from == owner && envelope.to != owner && carries<Accept>(envelope, key)) {
        cut = true;
        return SimMillis(1500);
      }
      return SimMillis(0);
    };
    sim.run_for(SimMillis(1000));
    ASSERT_TRUE(owns(sim, owner, key)) << "the owner saw the join too early for the scenario";

    const SimOp& write = ask(sim, owner, key, true);
    ASSERT_TRUE(cut && pulled) << "the owner did not answer the pull while its write was on its way";
    expect_written_and_read_back(sim, write, kJoining, key);
  }
}

// A member leaves while an owner that stays in the key's replica set hears
// of its departure late: a node that took the leaver's place among the
// key's replicas pulls the key's range from the owner, whose ring still
// lists the leaver, while the owner's write is on its way to the old set.
// The write is claimed again on the replicas of the ring without the
// leaver, which hold the puller, rather than failed as moved; the puller
// reads it back.
TEST(ClusterHandoverTest, AWriteCutByThePullOfANodeThatSawALeaverDepartFirstIsWrittenAgain) {
  for (const uint64_t seed : {31, 32, 33}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim({seed, 5, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 5; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kKeys = 96;
    for (size_t k = 0; k < kKeys; ++k) sim.ask(k % 5, key_name(k), true);
    sim.run_for(SimMillis(1000));
    constexpr size_t kLeaving = 4;

    // The owner stays the key's owner, and the leaver is one of its other
    // replicas.
    std::string key;
    for (size_t k = 0; k < kKeys && key.empty(); ++k) {
      const std::vector<NodeId> before = replicas_of(sim, {0, 1, 2, 3, 4}, key_name(k));
      const std::vector<NodeId> after = replicas_of(sim, {0, 1, 2, 3}, key_name(k));
      if (before[0] == after[0] && std::find(before.begin(), before.end(), sim.id(kLeaving)) != before.end()) {
        key = key_name(k);
      }
    }
    ASSERT_FALSE(key.empty());
    const std::vector<NodeId> before = replicas_of(sim, {0, 1, 2, 3, 4}, key);
    const size_t owner = slot_of(sim, before[0]);
    size_t puller = 0;
    for (const NodeId& node : replicas_of(sim, {0, 1, 2, 3}, key)) {
      if (std::find(before.begin(), before.end(), node) == before.end()) puller = slot_of(sim, node);
    }
    ASSERT_TRUE(owns(sim, owner, key));

    // Once the leaver departs, the owner's membership news come 1.5 s
    // late; its write's Accepts arrive only after it answered the pull.
    // The members other than the owner and the leaver.
    std::vector<size_t> others;
    for (size_t slot = 0; slot < kLeaving; ++slot) {
      if (slot != owner) others.push_back(slot);
    }
    // The leaver's own word that it departed.
    const auto departs = [&](const SimEnvelope& envelope) {
      if (envelope.from != kLeaving) return false;
      const MsgResult<MembershipMessage> message = read_membership_message(envelope.payload);
      const auto* sender = message.ok() ? std::get_if<Record>(&message.value().sender) : nullptr;
      return sender != nullptr && sender->status == MemberStatus::left;
    };
    bool pulled = false;
    bool stale = false;
    bool cut = false;
    sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
      if (!pulled && envelope.from == owner && envelope.to == puller && carries_handoff<RangeKeys>(envelope)) {
        pulled = true;
        stale = holds(sim, owner, sim.id(kLeaving), MemberStatus::leaving);
      }
      if (!pulled && envelope.from == owner && envelope.to != owner && carries<Accept>(envelope, key)) {
        cut = true;
        return SimMillis(1500);
      }
      if (envelope.to == owner && envelope.channel == "membership" && sim.leaving(kLeaving) &&
          (departs(envelope) || std::any_of(others.begin(), others.end(), [&](size_t viewer) {
             return !lists(sim, viewer, sim.id(kLeaving)) || holds(sim, viewer, sim.id(kLeaving), MemberStatus::left);
           }))) {
        return SimMillis(1500);
      }
      return SimMillis(0);
    };
    sim.leave(kLeaving);
    const SteadyInstant limit = sim.now() + SimMillis(2000);
    while (!holds(sim, owner, sim.id(kLeaving), MemberStatus::leaving) && sim.now() < limit) {
      sim.run_for(SimMillis(1));
    }
    ASSERT_TRUE(holds(sim, owner, sim.id(kLeaving), MemberStatus::leaving));

    const SimOp& write = ask(sim, owner, key, true);
    ASSERT_TRUE(cut && pulled) << "the owner did not answer the pull while its write was on its way";
    ASSERT_TRUE(stale) << "the owner saw the leaver depart before it answered the pull";
    expect_written_and_read_back(sim, write, puller, key);
  }
}

// A key's first ask starts its activation on its owner just as a joining
// node becomes the key's owner; the old owner's round can reach none of its
// replicas. Once the old owner sees the join, its activation ends as moved
// and the ask goes to the new owner, which answers it: it is not refused as
// unreached when the round's promise window ends short of a quorum.
TEST(ClusterHandoverTest, AnAskWhoseKeyMovesWhileItsFirstRoundRunsGoesToTheNewOwner) {
  ClusterSimulation sim({17, 5, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 4; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kJoining = 4;
  sim.start(kJoining);
  std::string key;
  for (size_t k = 0; key.empty(); ++k) {
    if (replicas_of(sim, {0, 1, 2, 3, 4}, key_name(k))[0] == sim.id(kJoining)) key = key_name(k);
  }
  const size_t owner = slot_of(sim, replicas_of(sim, {0, 1, 2, 3}, key)[0]);
  ASSERT_TRUE(owns(sim, owner, key));
  sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
    if (envelope.from == owner && carries<Prepare>(envelope, key)) return std::nullopt;
    return SimMillis(0);
  };
  sim.ask(owner, key, true);
  const SimOp& first = sim.ops().rbegin()->second;
  const SteadyInstant asked = sim.now();
  while (owns(sim, owner, key) && sim.now() < asked + SimMillis(1000)) sim.run_for(SimMillis(1));
  ASSERT_LT(sim.now(), instant_after(asked, ReplicationService::kPromiseWindow))
      << "the owner saw the join too late for the scenario";
  while (!first.answered && sim.now() < asked + SimMillis(10000)) sim.run_for(SimMillis(5));
  ASSERT_TRUE(first.answered);
  EXPECT_TRUE(first.seen) << "the ask failed with " << first.failure;
  EXPECT_TRUE(sim.refusals.empty()) << sim.refusals.front();
}

// A node that delivered a key's message as its owner can be asked by its
// loop to start the key only after the key moved to a joining member.
// The activation is refused as moved, without a round: a Prepare to the new
// owner would fence its rounds and hold the key from it as a claim, and the
// key goes on answering from its new owner at once.
TEST(ClusterHandoverTest, AnActivationAskedOfTheNodeAKeyMovedFromStartsNoRound) {
  ClusterSimulation sim({23, 5, WriteLevel::kOne, 1});
  for (size_t i = 0; i < 4; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kJoining = 4;
  sim.start(kJoining);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  std::string key;
  for (size_t k = 0; key.empty(); ++k) {
    if (replicas_of(sim, {0, 1, 2, 3, 4}, key_name(k), 1)[0] == sim.id(kJoining)) key = key_name(k);
  }
  const size_t former = slot_of(sim, replicas_of(sim, {0, 1, 2, 3}, key, 1)[0]);
  size_t prepares = 0;
  sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
    prepares += envelope.from == former && carries<Prepare>(envelope, key);
    return SimMillis(0);
  };

  // What the former owner's loop sends once it meets the key's message.
  sim.command(former, node_command::TrackActivation{std::string(kCounter), key});
  auto [answer, answered] = make_channel<ActivationAnswer>();
  sim.command(former, node_command::ActivateKey{OneshotSender<ActivationAnswer>(std::move(answer)),
                                                std::string(kCounter), key, PageMap{{".", Bytes{}}}});
  sim.run_for(SimMillis(100));
  const std::optional<ActivationAnswer> got = answered.try_recv();
  ASSERT_TRUE(got);
  const auto* failure = std::get_if<WriteFailure>(&*got);
  EXPECT_TRUE(failure != nullptr && failure->kind == WriteFailure::Kind::Fenced)
      << "the former owner did not refuse the activation as moved";
  EXPECT_EQ(prepares, 0u);

  const SimOp& write = ask(sim, 1, key, true);
  ASSERT_TRUE(write.answered);
  EXPECT_TRUE(write.seen) << "the ask failed with " << write.failure;
  EXPECT_LT(*write.answered - write.sent, SimMillis(1000));
}

// A member that leaves cleanly stops only once the others know it leaves:
// until then they route its keys to it, and what reaches a node that has
// stopped is lost without a word. Here the member that stays hears of the
// leave half a second late, and keeps sending the leaving owner's key to
// it; every one of its asks is answered, by the key or with a failure.
TEST(ClusterHandoverTest, AMemberThatLeavesStopsOnlyOnceTheOthersKnowIt) {
  ClusterSimulation sim({29, 3, WriteLevel::kOne, 1});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kLeaving = 2;
  std::string key;
  for (size_t k = 0; key.empty(); ++k) {
    if (replicas_of(sim, {0, 1, 2}, key_name(k), 1)[0] == sim.id(kLeaving)) key = key_name(k);
  }
  ASSERT_TRUE(ask(sim, 0, key, true).seen);

  sim.gossip_delay[0] = SimMillis(500);
  sim.leave(kLeaving);
  for (int i = 0; i < 20; ++i) {
    sim.ask(0, key, true);
    sim.run_for(SimMillis(25));
  }
  sim.gossip_delay.clear();
  sim.run_for(SimMillis(10000));
  EXPECT_FALSE(sim.up(kLeaving));
  for (const auto& [id, op] : sim.ops()) {
    EXPECT_TRUE(op.answered) << "ask " << id << " of " << op.key << " was never answered";
  }
}

// Sends an increment from the slot's system numbered `sent`, as a system
// numbers each message it sends; the checker records it as an ask of its
// own.
int64_t numbered_increment(ClusterSimulation& sim, size_t slot, const std::string& key, uint64_t sent) {
  const int64_t id = 1'000'000 + static_cast<int64_t>(sent);
  SimOp op;
  op.id = id;
  op.key = key;
  op.increment = true;
  op.tag = "n" + std::to_string(sent);
  op.sent = sim.now();
  sim.ops().emplace(id, op);
  const std::string message = "inc:" + op.tag;
  sim.command(slot, node_command::Route{command::Deliver{std::string(kCounter), key,
                                                         Bytes(message.begin(), message.end()),
                                                         RequestTarget{sim.id(slot), id}, {}, sent}});
  return id;
}

// Four members; the fourth leaves in order while the new owner of one of its
// keys hears of everything `lag` late, and a third member asks the key every
// 20 ms for three seconds meanwhile. Returns the asks' ids, the key in
// `key` and the asker in `third`.
std::vector<int64_t> ask_a_leavers_key_while_its_new_owner_lags(ClusterSimulation& sim, SimMillis lag,
                                                                std::string& key, size_t& third) {
  for (size_t i = 0; i < 4; ++i) sim.start(i);
  EXPECT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kLeaving = 3;
  size_t heir = 0;
  for (size_t k = 0; key.empty(); ++k) {
    if (replicas_of(sim, {0, 1, 2, 3}, key_name(k), 1)[0] != sim.id(kLeaving)) continue;
    key = key_name(k);
    heir = slot_of(sim, replicas_of(sim, {0, 1, 2}, key, 1)[0]);
  }
  third = heir == 0 ? 1 : 0;
  EXPECT_TRUE(ask(sim, third, key, true).seen);

  sim.gossip_delay[heir] = lag;
  sim.leave(kLeaving);
  std::vector<int64_t> ids;
  for (uint64_t sent = 1; sent <= 150; ++sent) {
    ids.push_back(numbered_increment(sim, third, key, sent));
    sim.run_for(SimMillis(20));
  }
  sim.gossip_delay.clear();
  sim.run_for(SimMillis(10000));
  return ids;
}

// The third member's asks, with a new owner a second late: it hands each
// of them back, several times, until it sees the leave. Once it owns the
// key, each message waits only for the older ones still out, however often
// they were handed back: none waits for the write timeout, and the key
// applies them in the order sent.
TEST(ClusterHandoverTest, AThirdMembersAsksToALeaversKeyAreReadInOrderSoonOnceItsLaggingNewOwnerTakesIt) {
  ClusterSimulation sim({1, 4, WriteLevel::kMajority, 3});
  std::string key;
  size_t third = 0;
  const std::vector<int64_t> ids = ask_a_leavers_key_while_its_new_owner_lags(sim, SimMillis(1000), key, third);
  for (const int64_t id : ids) {
    const SimOp& op = sim.ops().at(id);
    ASSERT_TRUE(op.seen) << op.tag << " failed: " << op.failure;
    EXPECT_LT(*op.answered - op.sent, SimMillis(4500)) << op.tag;
  }
  const SimOp& read = ask(sim, third, key, false);
  ASSERT_TRUE(read.seen);
  std::vector<std::string> applied;
  for (const std::string& tag : *read.seen) {
    if (tag.starts_with("n")) applied.push_back(tag);
  }
  std::vector<std::string> sent_order;
  for (const int64_t id : ids) sent_order.push_back(sim.ops().at(id).tag);
  EXPECT_EQ(applied, sent_order);
}

// The same, for lags of half a second to two seconds. An ask crosses the
// lagging link at most twice (to the new owner and back), and one handed
// back before the new owner saw the leave goes again after its retry delay
// (a second at most); the new owner takes the key as soon as it sees the
// leave, from the leaver's Passed that came right behind the leave's word.
// So no ask takes longer than two lags and a second: when the new owner
// took the key only once its Waiting had crossed the link and the
// leaver's Passed had crossed it back, the first asks took nearly four lags.
TEST(ClusterHandoverTest, AsksToALeaversKeyWaitForTheLagOfItsNewOwnersLinkNoMoreThanTwice) {
  for (const int64_t lag_ms : {500, 1000, 2000}) {
    for (const uint64_t seed : {2, 3}) {
      SCOPED_TRACE("a lag of " + std::to_string(lag_ms) + " ms, seed " + std::to_string(seed));
      const SimMillis lag(lag_ms);
      ClusterSimulation sim({seed, 4, WriteLevel::kMajority, 3});
      std::string key;
      size_t third = 0;
      const std::vector<int64_t> ids = ask_a_leavers_key_while_its_new_owner_lags(sim, lag, key, third);
      SimMillis longest{0};
      size_t over_two_seconds = 0;
      for (const int64_t id : ids) {
        const SimOp& op = sim.ops().at(id);
        ASSERT_TRUE(op.seen) << op.tag << " failed: " << op.failure;
        const auto waited = std::chrono::duration_cast<SimMillis>(*op.answered - op.sent);
        longest = std::max(longest, waited);
        over_two_seconds += waited >= SimMillis(2000);
      }
      std::printf("a lag of %lld ms, seed %llu: the longest ask took %lld ms, %zu of %zu took 2 s or more\n",
                  static_cast<long long>(lag_ms), static_cast<unsigned long long>(seed),
                  static_cast<long long>(longest.count()), over_two_seconds, ids.size());
      EXPECT_LE(longest, 2 * lag + SimMillis(1000));
    }
  }
}

// Two members, neither of which hosts the type when the second joins: the
// second hosts it and at once asks a key it owns. The first meets the type
// with the second's pull and is still learning it, its loop busy, when the
// owner's Prepare arrives; the Prepare is answered once the type is hosted,
// and the ask is answered, not refused as unreached when the round's
// promise window ends one replica short.
TEST(ClusterHandoverTest, AnOwnersPrepareThatArrivesWhileItsTypeIsLearnedIsAnsweredOnceItIsHosted) {
  for (const uint64_t seed : {5, 6, 7}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim({seed, 2, WriteLevel::kMajority, 3});
    sim.learn_delay = SimMillis(100);
    sim.start(0, true, SimMillis(600000));
    sim.run_for(SimMillis(1000));
    sim.start(1);
    std::string key;
    for (size_t k = 0; key.empty(); ++k) {
      if (replicas_of(sim, {0, 1}, key_name(k))[0] == sim.id(1)) key = key_name(k);
    }
    const SteadyInstant started = sim.now();
    while (!owns(sim, 1, key) && sim.now() < started + SimMillis(10000)) sim.run_for(SimMillis(1));
    ASSERT_TRUE(owns(sim, 1, key));
    const SimOp& op = ask(sim, 1, key, true);
    ASSERT_TRUE(op.answered);
    EXPECT_TRUE(op.seen) << "the ask failed with " << op.failure;
    EXPECT_TRUE(sim.refusals.empty()) << sim.refusals.front();
  }
}

// An owner hears of a join late, while the other members already place
// keys on the new ring: its first round for a fresh key goes to an old
// replica that the join took the key from. That replica answers as not yet
// settled, so the round starts again until the owner sees the join, and the
// ask is answered, not refused as unreached when the first promise window
// ends a replica short. Two or three members, two replicas at majority.
TEST(ClusterHandoverTest, AnOwnerWhoseViewOfAJoinLagsCompletesItsFirstRoundOnceItCatchesUp) {
  struct Case {
    uint64_t seed;
    size_t members;
    uint64_t replicas;
  };
  for (const Case& c : {Case{21, 2, 2}, Case{22, 2, 2}, Case{23, 3, 2}, Case{24, 3, 2}}) {
    SCOPED_TRACE(c.seed);
    ClusterSimulation sim({c.seed, c.members + 1, WriteLevel::kMajority, c.replicas});
    const size_t joining = c.members;
    std::vector<size_t> before;
    for (size_t i = 0; i < c.members; ++i) {
      sim.start(i);
      before.push_back(i);
    }
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    std::vector<size_t> after = before;
    after.push_back(joining);
    sim.start(joining);
    // A fresh key whose old owner keeps it, and an old replica loses it.
    std::string key;
    size_t owner = 0;
    size_t dropped = 0;
    for (size_t k = 0; key.empty(); ++k) {
      const std::vector<NodeId> old_set = replicas_of(sim, before, key_name(k), c.replicas);
      const std::vector<NodeId> new_set = replicas_of(sim, after, key_name(k), c.replicas);
      const auto lost = std::find_if(old_set.begin(), old_set.end(), [&](const NodeId& node) {
        return std::find(new_set.begin(), new_set.end(), node) == new_set.end();
      });
      if (lost == old_set.end() || *lost == old_set[0]) continue;
      key = key_name(k);
      owner = slot_of(sim, old_set[0]);
      dropped = slot_of(sim, *lost);
    }
    sim.gossip_delay[owner] = SimMillis(1500);
    const SteadyInstant started = sim.now();
    const auto sees_join = [&](size_t viewer) {
      const std::vector<MemberRow> rows = sim.node(viewer).membership().members();
      return std::any_of(rows.begin(), rows.end(), [&](const MemberRow& row) {
        return row.node == sim.id(joining) && row.status == MemberStatus::alive;
      });
    };
    while (!sees_join(dropped) && sim.now() < started + SimMillis(1000)) sim.run_for(SimMillis(1));
    sim.run_for(SimMillis(20));
    ASSERT_TRUE(sees_join(dropped));
    ASSERT_FALSE(sees_join(owner)) << "the owner saw the join too early for the scenario";
    ASSERT_TRUE(owns(sim, owner, key));

    const SimOp& op = ask(sim, owner, key, true);
    ASSERT_TRUE(op.answered);
    EXPECT_TRUE(op.seen) << "the ask failed with " << op.failure;
    EXPECT_TRUE(sim.refusals.empty()) << sim.refusals.front();
  }
}

// Sends every ask at once and runs until all are answered (at most 60 s):
// whether they were.
bool all_answered(ClusterSimulation& sim, size_t slot, const std::vector<std::string>& keys, bool increment) {
  const int64_t first = sim.ops().empty() ? 1 : sim.ops().rbegin()->first + 1;
  for (const std::string& key : keys) sim.ask(slot, key, increment);
  const SteadyInstant limit = sim.now() + SimMillis(60000);
  const auto answered = [&] {
    return std::all_of(sim.ops().lower_bound(first), sim.ops().end(),
                       [](const auto& op) { return op.second.answered.has_value(); });
  };
  while (!answered() && sim.now() < limit) sim.run_for(SimMillis(10));
  return answered();
}

// Keys far beyond what a node lets wait to leave for one peer: a joining
// node pulls its ranges of them and a leaving node hands its keys on. The
// streams go out part by part as the peer takes them in, so that whenever a
// part leaves, at most the window and that part travel from one node to
// the other (before, a whole stream went out at once). Every key arrives.
TEST(ClusterHandoverTest, AHandoffOfAnySizeKeepsAtMostAWindowOnTheWayToAPeer) {
  ClusterSimulation sim({5, 3, WriteLevel::kMajority, 2});
  sim.config().limits = Limits::make(Limits::kDefaultFrame, 131072, Limits::kDefaultWindow).value();
  sim.tag_padding = 2000;
  const uint64_t window = sim.config().limits.message();
  sim.start(0);
  sim.start(1);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  std::vector<std::string> keys;
  for (size_t i = 0; i < 800; ++i) keys.push_back(key_name(i));
  ASSERT_TRUE(all_answered(sim, 0, keys, true));
  std::map<std::string, std::string> tags;
  for (const auto& [id, op] : sim.ops()) {
    ASSERT_TRUE(op.seen) << op.key << ": " << op.failure;
    tags[op.key] = op.tag;
  }

  std::map<std::pair<size_t, size_t>, uint64_t> streamed;
  uint64_t peak = 0;
  sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
    if (carries_handoff<RangeKeys>(envelope) || carries_handoff<HandKeys>(envelope)) {
      streamed[{envelope.from, envelope.to}] += envelope.payload.size();
      peak = std::max(peak, sim.in_flight(envelope.from, envelope.to) + envelope.payload.size());
    }
    return SimMillis(0);
  };
  sim.start(2);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  sim.leave(0);
  const SteadyInstant left = sim.now();
  while (sim.up(0) && sim.now() < left + SimMillis(60000)) sim.run_for(SimMillis(100));
  ASSERT_FALSE(sim.up(0));
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));

  uint64_t longest = 0;
  for (const auto& [link, bytes] : streamed) longest = std::max(longest, bytes);
  ASSERT_GT(longest, 2 * window);
  EXPECT_LE(peak, window + sim.config().limits.message());

  const int64_t reads = sim.ops().rbegin()->first + 1;
  ASSERT_TRUE(all_answered(sim, 1, keys, false));
  for (auto op = sim.ops().lower_bound(reads); op != sim.ops().end(); ++op) {
    EXPECT_TRUE(saw(op->second, tags[op->second.key]))
        << op->second.key << " lost its increment: " << op->second.failure;
  }
}

// The reads among the asks that missed an increment acknowledged before
// they were sent, each as "read N missed tM".
std::vector<std::string> stale_reads(ClusterSimulation& sim) {
  std::vector<std::string> stale;
  for (const auto& [id, acked] : sim.ops()) {
    if (!acked.increment || !acked.seen) continue;
    for (const auto& [read_id, read] : sim.ops()) {
      if (read.increment || !read.seen || read.sent <= *acked.answered || saw(read, acked.tag)) continue;
      stale.push_back("read " + std::to_string(read_id) + " missed " + acked.tag);
    }
  }
  return stale;
}

// The first of `keys` keys whose replicas on the ring of slots 0-2 are
// `owner` first and `second` next.
std::string key_owned_by(ClusterSimulation& sim, size_t owner, size_t second, size_t keys = 64) {
  for (size_t k = 0; k < keys; ++k) {
    const std::vector<NodeId> replicas = replicas_of(sim, {0, 1, 2}, key_name(k));
    if (replicas[0] == sim.id(owner) && replicas[1] == sim.id(second)) return key_name(k);
  }
  return {};
}

// A member stopped for half a minute (a collection, a stopped process, a
// moved virtual machine, a suspended machine) while the others go on: they
// hold it dead, take its key over and write. Once it goes on, its clock
// having counted the stop, its old activation's lease has long run out:
// its own read, and a read of another member once it owns the key again,
// go through a round and see every acknowledged write. A clock that stopped
// with it, as the monotonic clock does while the machine is suspended,
// shows its lease still running, and its own read answers stale from
// memory in every run: the node's clock must count a suspend.
TEST(ClusterHandoverTest, AMemberPausedPastItsLeaseReadsAgainThroughARound) {
  for (const bool clock_stops : {false, true}) {
    SCOPED_TRACE(clock_stops ? "its clock stopped with it" : "its clock counted the pause");
    size_t stale_runs = 0;
    for (uint64_t seed = 11; seed < 16; ++seed) {
      SCOPED_TRACE(seed);
      ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
      for (size_t i = 0; i < 3; ++i) sim.start(i);
      ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
      const std::string key = key_owned_by(sim, 0, 1);
      ASSERT_FALSE(key.empty());
      ASSERT_TRUE(ask(sim, 0, key, true).seen);

      sim.pause(0, false, clock_stops);
      for (int i = 0; i < 30; ++i) {
        sim.ask(1 + i % 2, key, true);
        sim.run_for(SimMillis(1000));
      }
      size_t acknowledged = 0;
      for (const auto& [id, op] : sim.ops()) acknowledged += op.increment && op.seen;
      ASSERT_GT(acknowledged, 10u) << "the others took the key over";

      sim.resume(0);
      const SimOp& own = ask(sim, 0, key, false);
      sim.run_for(SimMillis(1500));
      const SimOp& other = ask(sim, 1, key, false);
      EXPECT_TRUE(own.answered);
      EXPECT_TRUE(other.answered);
      const std::vector<std::string> stale = stale_reads(sim);
      stale_runs += !stale.empty();
      if (!clock_stops) {
        EXPECT_TRUE(stale.empty()) << stale.size() << " stale, the first " << stale.front();
      }
    }
    EXPECT_EQ(stale_runs, clock_stops ? 5u : 0u);
  }
}

// The link between a key's owner and its second replica is cut both ways,
// and the owner's gossip lags: its refutations reach the second replica
// late, which holds it dead, takes the key over through the third replica
// and writes, while the owner, which still reaches the third, holds its
// activation. The new owner answers nothing before the old owner's lease
// has run out, and the old owner answers nothing from memory after: reads
// on both sides see every acknowledged write.
TEST(ClusterHandoverTest, TheEndsOfACutLinkNeverBothAnswerAKeyFromMemory) {
  ClusterSimulation sim(ClusterSimulation::Options{5, 3, WriteLevel::kMajority, 3});
  std::vector<std::string> taken;
  sim.trace = [&](const std::string& text) {
    if (text.rfind("slot 1 activates", 0) == 0) taken.push_back(text);
  };
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  const std::string key = key_owned_by(sim, 0, 1);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(ask(sim, 0, key, true).seen);
  taken.clear();

  sim.cut_link(0, 1);
  sim.gossip_delay[0] = SimMillis(1200);
  for (int i = 0; i < 400; ++i) {
    sim.ask(i % 3, key, i % 2 == 0);
    sim.run_for(SimMillis(50));
  }
  sim.mend_links();
  sim.gossip_delay.clear();
  sim.run_for(SimMillis(10000));
  ASSERT_FALSE(taken.empty()) << "the second replica never took the key over";
  const std::vector<std::string> stale = stale_reads(sim);
  EXPECT_TRUE(stale.empty()) << stale.size() << " stale, the first " << stale.front();
}

// A key's owner pauses with what is sent to it kept, long enough for the
// others to hold it dead and take its key over; it goes on with its own
// view, in which it owns the key, while the others hold it dead until its
// refutation reaches them. Its round reaches the member that took the key,
// which promises, and stops claiming the key: it parks the key's asks for
// the member it holds dead, whose claim shows it alive, rather than start
// the key again and fence that member's round, each restarting the
// other's activation until their views agree.
TEST(ClusterHandoverTest, AMemberHeldDeadThatClaimsItsKeyAgainIsNotFencedInTurn) {
  ClusterSimulation sim(ClusterSimulation::Options{1, 3, WriteLevel::kMajority, 3});
  std::vector<std::string> restarts;
  bool watching = false;
  std::string key;
  sim.trace = [&](const std::string& text) {
    if (watching && !key.empty() && text.find(" ends " + key) != std::string::npos) restarts.push_back(text);
  };
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  key = key_owned_by(sim, 0, 1);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(ask(sim, 0, key, true).seen);

  sim.pause(0, true);
  for (int i = 0; i < 100; ++i) {
    sim.ask(1 + i % 2, key, true);
    sim.run_for(SimMillis(100));
  }
  // The member that took the key hears of the refutation a second late.
  sim.gossip_delay[1] = SimMillis(1000);
  sim.resume(0);
  watching = true;
  for (int i = 0; i < 60; ++i) {
    sim.ask(i % 3, key, i % 2 == 0);
    sim.run_for(SimMillis(50));
  }
  watching = false;
  sim.gossip_delay.clear();
  EXPECT_LE(restarts.size(), 3u) << restarts.size()
                                 << " activations of the key ended in the three seconds after the pause";
  const std::vector<std::string> stale = stale_reads(sim);
  EXPECT_TRUE(stale.empty()) << stale.size() << " stale, the first " << stale.front();
}

// The sender's numbers of the increments in a key's list, in list order.
std::vector<int64_t> numbers_of(const std::vector<std::string>& list) {
  std::vector<int64_t> numbers;
  for (const std::string& tag : list) {
    if (tag.size() > 1 && tag[0] == 't') numbers.push_back(std::stoll(tag.substr(1)));
  }
  return numbers;
}

// How many increments of `sent` (the ids of one sender's asks) the list
// holds after a later one of the same sender.
size_t inversions(const std::vector<std::string>& list, const std::set<int64_t>& sent) {
  size_t inverted = 0;
  int64_t newest = 0;
  for (const int64_t number : numbers_of(list)) {
    if (!sent.contains(number)) continue;
    if (number < newest) ++inverted;
    newest = std::max(newest, number);
  }
  return inverted;
}

// Sends each of `keys` ten increments from slots 0-2 in turn, has `move`
// change the members 150 ms later, and sends twenty more rounds, one each
// 100 ms, while the keys are busy: each body takes 100 ms with a message.
// Each key runs on one member at a time, no ask fails, none is lost, and
// each sender's increments are applied in the order sent. A slot whose loop
// stalls sends nothing meanwhile; `after` is how long the keys then have.
void expect_busy_keys_to_change_hands_whole(ClusterSimulation& sim, const std::vector<std::string>& keys,
                                            const std::function<void()>& move, SimMillis after = SimMillis(20000)) {
  std::map<size_t, std::set<int64_t>> sent;  // by sending slot
  size_t asked = 0;
  const auto send = [&](size_t slot, const std::string& key) {
    if (sim.loop_stalled(slot)) return;
    ++asked;
    sim.ask(slot, key, true);
    sent[slot].insert(sim.ops().rbegin()->first);
  };
  for (int round = 0; round < 10; ++round) {
    for (const std::string& key : keys) send(static_cast<size_t>(round) % 3, key);
  }
  sim.run_for(SimMillis(150));
  move();
  for (int round = 0; round < 20; ++round) {
    for (const std::string& key : keys) send(static_cast<size_t>(round) % 3, key);
    sim.run_for(SimMillis(100));
  }
  sim.run_for(after);
  EXPECT_TRUE(sim.double_activations().empty())
      << sim.double_activations().size() << " activations began while another ran, the first of "
      << sim.double_activations().front();
  for (const auto& [id, op] : sim.ops()) {
    EXPECT_TRUE(op.seen) << "ask " << id << " of " << op.key << " failed: " << op.failure;
  }
  for (const std::string& key : keys) {
    const SimOp& read = ask(sim, 0, key, false);
    ASSERT_TRUE(read.seen) << read.failure;
    EXPECT_EQ(read.seen->size(), asked / keys.size()) << key;
    for (const auto& [slot, ids] : sent) EXPECT_EQ(inversions(*read.seen, ids), 0u) << key << " from " << slot;
  }
}

// A member leaves while its keys are busy, ten messages waiting behind
// each message in hand: the leaver's activation finishes the message in
// hand and hands the rest over in order before the new owner starts the
// key.
TEST(ClusterHandoverTest, AKeyChangesHandsWholeWhenItsOwnerLeavesWithMessagesQueued) {
  for (const uint64_t seed : {31, 32, 33}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 4, WriteLevel::kMajority, 3});
    sim.body_time = SimMillis(100);
    for (size_t i = 0; i < 4; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kLeaving = 3;
    std::vector<std::string> keys;
    for (size_t k = 0; keys.size() < 8; ++k) {
      if (owns(sim, kLeaving, key_name(k))) keys.push_back(key_name(k));
    }
    expect_busy_keys_to_change_hands_whole(sim, keys, [&] { sim.leave(kLeaving); });
    EXPECT_FALSE(sim.up(kLeaving));
  }
}

// A fourth member joins while the keys are busy, ten messages waiting
// behind each message in hand: a key's previous owner finishes the message
// in hand and hands the rest over in order before the joining member starts
// the key.
TEST(ClusterHandoverTest, AKeyChangesHandsWholeWhenItMovesToAJoiningMemberWithMessagesQueued) {
  for (const uint64_t seed : {71, 72, 73}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 4, WriteLevel::kMajority, 3});
    sim.body_time = SimMillis(100);
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kJoining = 3;
    std::vector<std::string> keys;
    for (size_t k = 0; k < 24; ++k) keys.push_back(key_name(k));
    expect_busy_keys_to_change_hands_whole(sim, keys, [&] { sim.start(kJoining); });
    size_t moved = 0;
    for (const std::string& key : keys) moved += owns(sim, kJoining, key);
    EXPECT_GT(moved, 0u);
  }
}

// The same join while the loop of one old owner stalls, from the join on,
// past the join's first steps: its node goes on, hands the keys over and
// holds their newer messages, while its activations, with their queues,
// wait for the loop. The joining member starts each such key only once the
// stalled activation has ended, and reads the queue it passes on ahead of
// the senders' newer messages, which go to it straight: they are sent
// past the write timeout after the older ones, when a sender no longer
// follows its last message to the old owner, and past the join's first
// steps. That queue once went back to its senders once those steps were
// over, and came to the new owner after their newer messages.
TEST(ClusterHandoverTest, AKeyChangesHandsWholeWhenItsOwnersLoopStallsAsItMovesToAJoiningMember) {
  for (const SimMillis stall : {SimMillis(8000), SimMillis(20000)}) {
    for (const uint64_t seed : {75, 76}) {
      SCOPED_TRACE(std::to_string(stall.count()) + " ms stall, seed " + std::to_string(seed));
      ClusterSimulation sim(ClusterSimulation::Options{seed, 4, WriteLevel::kMajority, 3});
      sim.body_time = SimMillis(100);
      for (size_t i = 0; i < 3; ++i) sim.start(i);
      ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
      constexpr size_t kJoining = 3;
      constexpr size_t kStalled = 0;
      std::vector<std::string> keys;
      for (size_t k = 0; k < 24; ++k) keys.push_back(key_name(k));
      size_t moved = 0;  // from the stalled member to the joining one
      expect_busy_keys_to_change_hands_whole(
          sim, keys,
          [&] {
            sim.start(kJoining);
            for (const std::string& key : keys) {
              moved += replicas_of(sim, {0, 1, 2}, key)[0] == sim.id(kStalled) &&
                       replicas_of(sim, {0, 1, 2, 3}, key)[0] == sim.id(kJoining);
            }
            sim.stall_loop(kStalled);
            sim.post(stall, [&] { sim.wake_loop(kStalled); });
            sim.run_for(SimMillis(6000));
          },
          stall + SimMillis(20000));
      EXPECT_GT(moved, 0u);
    }
  }
}

// No key began on a member while another still ran it, and every ask the
// simulation sent was answered with its increment.
void expect_one_activation_at_a_time_and_every_ask_answered(ClusterSimulation& sim) {
  EXPECT_TRUE(sim.double_activations().empty())
      << sim.double_activations().size() << " activations began while another ran, the first of "
      << sim.double_activations().front();
  size_t failed = 0;
  std::string first;
  for (const auto& [id, op] : sim.ops()) {
    if (op.seen) continue;
    if (failed++ == 0) first = op.key + ": " + (op.answered ? op.failure : std::string("no answer"));
  }
  EXPECT_EQ(failed, 0u) << "of " << sim.ops().size() << " asks, the first " << first;
}

// Each of `keys` gets an increment from slots 0-2 in turn, each a second
// apart for `rounds` rounds, while each body takes `body` with a message;
// `move` changes the members 150 ms into the first round. However long the
// message in hand takes, the old owner finishes it, what waits for the key
// meanwhile waits for it, and the new owner starts the key only once the
// old one has ended: no ask fails, and no key runs on two members at once.
void expect_slow_keys_to_change_hands_whole(ClusterSimulation& sim, const std::vector<std::string>& keys,
                                            SimMillis body, int rounds, const std::function<void()>& move) {
  sim.body_time = body;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& key : keys) {
      for (size_t slot = static_cast<size_t>(round) % 3; slot < 3; slot += 3) {
        if (sim.up(slot) && !sim.leaving(slot)) sim.ask(slot, key, true);
      }
    }
    if (round == 0) {
      sim.run_for(SimMillis(150));
      move();
      sim.run_for(SimMillis(850));
    } else {
      sim.run_for(SimMillis(1000));
    }
  }
  sim.run_for(body * (rounds + 4) + SimMillis(20000));
  expect_one_activation_at_a_time_and_every_ask_answered(sim);
}

// A message in hand that outlasts the write timeout, and any bound of a
// join, at a move of each kind: a member joins; one leaves; one leaves
// as another joins, at the same instant.
TEST(ClusterHandoverTest, AMessageInHandThatOutlastsTheWriteTimeoutFinishesAtEveryMoveAndTheKeyRunsOnOneMember) {
  struct Case {
    const char* move;
    SimMillis body;
  };
  for (const Case& c : {Case{"join", SimMillis(8000)}, Case{"leave", SimMillis(7000)},
                        Case{"leave and join", SimMillis(6000)}, Case{"leave and join", SimMillis(9000)}}) {
    for (const uint64_t seed : {81, 82}) {
      SCOPED_TRACE(std::string(c.move) + " with bodies of " + std::to_string(c.body.count()) + " ms, seed " +
                   std::to_string(seed));
      ClusterSimulation sim(ClusterSimulation::Options{seed, 5, WriteLevel::kMajority, 3});
      const std::string move = c.move;
      const size_t first = move == "join" ? 3 : 4;
      for (size_t i = 0; i < first; ++i) sim.start(i);
      ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
      std::vector<std::string> keys;
      for (size_t k = 0; k < 12; ++k) keys.push_back(key_name(k));
      expect_slow_keys_to_change_hands_whole(sim, keys, c.body, 3, [&] {
        if (move != "join") sim.leave(3);
        if (move != "leave") sim.start(move == "join" ? 3 : 4);
      });
    }
  }
}

// Reads each of `keys` on `reader` and checks every increment asked: none
// is read twice, each is read or answered with its reason (to its asker,
// or once its asker had stopped) where `may_fail` allows, none is lost; and
// no key ran on two members at once.
void expect_each_increment_read_once_or_failed(ClusterSimulation& sim, size_t reader,
                                               const std::vector<std::string>& keys,
                                               const std::function<bool(int64_t)>& may_fail) {
  EXPECT_TRUE(sim.double_activations().empty())
      << sim.double_activations().size() << " activations began while another ran, the first of "
      << sim.double_activations().front();
  std::set<std::string> read_increments;
  for (const std::string& key : keys) {
    const SimOp& read = ask(sim, reader, key, false);
    ASSERT_TRUE(read.seen) << key << ": " << read.failure;
    for (const std::string& tag : *read.seen) {
      EXPECT_TRUE(read_increments.insert(tag).second) << key << " read " << tag << " twice";
    }
  }
  size_t lost = 0;
  size_t failed = 0;
  for (const auto& [id, op] : sim.ops()) {
    if (!op.increment || read_increments.contains(op.tag)) continue;
    if (op.seen) {
      ADD_FAILURE() << "ask " << id << " of " << op.key << " was answered, then lost";
      continue;
    }
    std::optional<std::string> failure;
    if (op.answered) {
      failure = op.failure;
    } else if (const auto after = sim.answered_after_stop().find(id); after != sim.answered_after_stop().end()) {
      failure = after->second;
    }
    if (!failure) {
      ++lost;
      continue;
    }
    ++failed;
    EXPECT_TRUE(may_fail(id)) << "ask " << id << " failed: " << *failure;
    EXPECT_FALSE(failure->empty()) << "ask " << id << " failed without a reason";
  }
  EXPECT_EQ(lost, 0u) << "of " << sim.ops().size() << " asks, " << failed << " failed";
}

// One of two members leaves while its keys are busy, each message in hand
// taking longer than the stayer's settle grace (half of dead_after), and
// both members' systems send the keys increments all through the leave.
// The leaver counts as no member the stayer must hear from to own keys: the
// stayer takes every key once the leaver has handed it over, and reads what
// the leaver queued and passed on. Every ask the stayer sends is read;
// every ask the leaver sends is read, or fails with its reason; none is
// read twice, and no key runs on both members at once.
TEST(ClusterHandoverTest, TheLastMemberOfTwoTakesTheKeysOfALeaveThatOutlastsItsSettleGrace) {
  for (const uint64_t seed : {101, 102, 103}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 2, WriteLevel::kMajority, 3});
    constexpr size_t kStaying = 0;
    constexpr size_t kLeaving = 1;
    sim.start(kStaying);
    sim.start(kLeaving);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    std::vector<std::string> keys;
    for (size_t k = 0; keys.size() < 4; ++k) {
      if (owns(sim, kLeaving, key_name(k))) keys.push_back(key_name(k));
    }
    sim.body_time = SimMillis(3000);
    std::set<int64_t> from_leaver;
    for (int round = 0; round < 30; ++round) {
      for (const std::string& key : keys) {
        sim.ask(kStaying, key, true);
        if (sim.up(kLeaving)) {
          sim.ask(kLeaving, key, true);
          from_leaver.insert(sim.ops().rbegin()->first);
        }
      }
      if (round == 3) sim.leave(kLeaving);
      sim.run_for(SimMillis(100));
    }
    sim.body_time = SimMillis(1);
    sim.run_for(SimMillis(200000));
    ASSERT_FALSE(sim.up(kLeaving));
    // The leaver stops with asks of its own pending: an increment counts
    // as read once the key's list holds it, answered or not.
    expect_each_increment_read_once_or_failed(sim, kStaying, keys,
                                              [&](int64_t id) { return from_leaver.contains(id); });
  }
}

// Of three members one is killed, and once the other two hold it dead a
// second leaves, its keys busy, each message in hand taking longer than the
// stayer's settle grace; both systems send the keys increments all through
// the leave. The stayer sees one of the two members that do not leave
// alive, no majority: it owns no key, and its own asks fail with the
// reason. What the leaver passes on to it, it holds: it never hands it back
// to a leaver that may have stopped. Every ask is read or answered (its
// asker may have stopped by then), none is read twice, and no key runs on
// two members at once; once the dead member comes back, the stayer owns the
// keys and reads what they hold.
TEST(ClusterHandoverTest, WhatALeaverPassesOnToAMemberWithoutAMajorityIsAnsweredThere) {
  for (const uint64_t seed : {111, 112, 113}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
    constexpr size_t kStaying = 0;
    constexpr size_t kLeaving = 1;
    constexpr size_t kKilled = 2;
    for (size_t slot = 0; slot < 3; ++slot) sim.start(slot);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    std::vector<std::string> keys;
    for (size_t k = 0; keys.size() < 4; ++k) {
      if (owns(sim, kLeaving, key_name(k))) keys.push_back(key_name(k));
    }
    const NodeId killed = sim.node(kKilled).self();
    sim.kill(kKilled);
    const auto holds_dead = [&](size_t slot) {
      for (const MemberRow& row : sim.node(slot).membership().members()) {
        if (row.node == killed) return row.status == MemberStatus::dead;
      }
      return false;
    };
    for (int waited = 0; waited < 600 && !(holds_dead(kStaying) && holds_dead(kLeaving)); ++waited) {
      sim.run_for(SimMillis(100));
    }
    ASSERT_TRUE(holds_dead(kStaying) && holds_dead(kLeaving));
    sim.body_time = SimMillis(3000);
    for (int round = 0; round < 30; ++round) {
      for (const std::string& key : keys) {
        sim.ask(kStaying, key, true);
        sim.ask(kLeaving, key, true);
      }
      if (round == 3) sim.leave(kLeaving);
      sim.run_for(SimMillis(100));
    }
    sim.body_time = SimMillis(1);
    sim.run_for(SimMillis(200000));
    ASSERT_FALSE(sim.up(kLeaving));
    sim.start(kKilled);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    expect_each_increment_read_once_or_failed(sim, kStaying, keys, [](int64_t) { return true; });
  }
}

// Hundreds of busy keys, each body taking four to nine seconds with its
// message, while a member leaves and another joins at the same instant, at
// each write level and over seeds: no key begins on a member while another
// still runs it, and every ask is answered with its increment.
TEST(ClusterHandoverTest, ManyBusyKeysRunOnOneMemberAtATimeWhileOneMemberLeavesAsAnotherJoins) {
  for (const WriteLevel write : {WriteLevel::kMajority, WriteLevel::kAll}) {
    for (uint64_t seed = 91; seed < 97; ++seed) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << (write == WriteLevel::kAll ? ", all" : ", majority"));
      ClusterSimulation sim(ClusterSimulation::Options{seed, 5, write, 3});
      for (size_t i = 0; i < 4; ++i) sim.start(i);
      ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
      sim.body_time = SimMillis(4000 + sim.random().pick(5000));
      const size_t keys = 200 + sim.random().pick(400);
      for (size_t k = 0; k < keys; ++k) sim.ask(k % 3, key_name(k), true);
      sim.run_for(SimMillis(sim.random().pick(500)));
      sim.leave(3);
      sim.start(4);
      for (size_t k = 0; k < keys; ++k) sim.ask(k % 3, key_name(k), true);
      sim.run_for(SimMillis(60000));
      expect_one_activation_at_a_time_and_every_ask_answered(sim);
    }
  }
}

// The key's new owner sends it increments all along while its owner
// leaves, and hears of the leave a second late: it sends them to the
// leaver until then. The leaver holds them until the new owner says it
// waits, passes them on ahead of that, and the new owner reads them before
// its own later ones.
TEST(ClusterHandoverTest, TheNewOwnersOwnMessagesKeepTheirOrderAcrossALeaveItHearsOfLate) {
  for (uint64_t seed = 41; seed < 47; ++seed) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kLeaving = 2;
    constexpr size_t kNext = 0;
    const std::string key = key_owned_by(sim, kLeaving, kNext);
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(ask(sim, kNext, key, true).seen);

    sim.gossip_delay[kNext] = SimMillis(1000);
    std::set<int64_t> sent;
    sim.run_for(SimMillis(static_cast<int64_t>(seed % 7)));
    sim.leave(kLeaving);
    for (int i = 0; i < 250; ++i) {
      sim.ask(kNext, key, true);
      sent.insert(sim.ops().rbegin()->first);
      sim.run_for(SimMillis(10));
    }
    sim.gossip_delay.clear();
    sim.run_for(SimMillis(15000));
    for (const auto& [id, op] : sim.ops()) {
      EXPECT_TRUE(op.seen) << "ask " << id << " failed: " << op.failure;
    }
    const SimOp& read = ask(sim, kNext, key, false);
    ASSERT_TRUE(read.seen) << read.failure;
    EXPECT_EQ(inversions(*read.seen, sent), 0u);
  }
}

// A key's first two candidates are cut off together, and its third takes it
// over on the other side while another member sends it an increment every
// 100 ms; each takes its body 150 ms, so messages queue. As the cut heals,
// the others hear of the first candidate half a second after the second:
// the key moves from the third to the second, which takes no handover and
// sends what reaches it on to the first. What the third's activation had
// queued goes back to its sender, ahead of the sender's later messages;
// sent on from the third as its own, it took a way of its own, through the
// second and back, which the later ones overtook (18 inversions in 4 of
// these 20 seeds).
TEST(ClusterHandoverTest, WhatAnActivationQueuedFromAnotherSenderKeepsItsPlaceWhenItsKeyMovesAtAHeal) {
  for (uint64_t seed = 51; seed < 71; ++seed) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 5, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 5; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    const std::string key = key_name(seed);
    const std::vector<NodeId> candidates = replicas_of(sim, {0, 1, 2, 3, 4}, key);
    const std::vector<size_t> cut{slot_of(sim, candidates[0]), slot_of(sim, candidates[1])};
    std::vector<size_t> rest;
    for (size_t slot = 0; slot < 5; ++slot) {
      if (slot != cut[0] && slot != cut[1]) rest.push_back(slot);
    }
    const size_t sender = rest[0] == slot_of(sim, candidates[2]) ? rest[1] : rest[0];
    ASSERT_TRUE(ask(sim, sender, key, true).seen);
    sim.body_time = SimMillis(150);

    std::set<int64_t> sent;
    sim.partition({cut, rest});
    for (int i = 0; i < 160; ++i) {
      if (i == 100) {
        sim.gossip_delay[cut[0]] = SimMillis(500);
        sim.heal();
      }
      if (i == 130) sim.gossip_delay.clear();
      sim.ask(sender, key, true);
      sent.insert(sim.ops().rbegin()->first);
      sim.run_for(SimMillis(100));
    }
    sim.run_for(SimMillis(15000));
    const SimOp& read = ask(sim, sender, key, false);
    ASSERT_TRUE(read.seen) << read.failure;
    EXPECT_EQ(inversions(*read.seen, sent), 0u);
  }
}

// The link between a leaving member and one other is cut; that member
// hears of the leave through the others. The leave hands the keys over to
// the members it reaches and ends, without waiting out leave_timeout for
// the one it cannot reach.
TEST(ClusterHandoverTest, ALeaveEndsOnceItsKeysAreHandedOverThoughItCannotReachOneMember) {
  ClusterSimulation sim(ClusterSimulation::Options{51, 4, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 4; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kLeaving = 3;
  for (size_t k = 0; k < 8; ++k) sim.ask(k % 3, key_name(k), true);
  sim.run_for(SimMillis(500));
  sim.cut_link(kLeaving, 1);
  sim.leave(kLeaving);
  const SteadyInstant began = sim.now();
  while (sim.up(kLeaving) && sim.now() < began + SimMillis(40000)) sim.run_for(SimMillis(100));
  EXPECT_FALSE(sim.up(kLeaving));
  EXPECT_LT(sim.now() - began, SimMillis(10000)) << "leave_timeout is 30 s";
}

// A key whose message in hand takes longer than the leave's first few
// seconds: the leave says at INFO what it still waits for.
TEST(ClusterHandoverTest, ALeaveThatWaitsLongerThanAFewSecondsSaysForWhat) {
  ClusterSimulation sim(ClusterSimulation::Options{61, 3, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kLeaving = 2;
  std::string key;
  for (size_t k = 0; key.empty(); ++k) {
    if (owns(sim, kLeaving, key_name(k))) key = key_name(k);
  }
  sim.body_time = SimMillis(5000);
  sim.ask(0, key, true);
  sim.run_for(SimMillis(100));
  sim.leave(kLeaving);
  sim.run_for(SimMillis(3500));
  ASSERT_FALSE(sim.logged.empty());
  EXPECT_NE(sim.logged.front().find("leaves the cluster and still waits for 1 key to end here (sim:counter/" + key + ")"),
            std::string::npos)
      << sim.logged.front();
  sim.run_for(SimMillis(10000));
  EXPECT_FALSE(sim.up(kLeaving));
}


// Whether every running node sees every other running node alive.
bool all_alive(ClusterSimulation& sim) {
  std::set<NodeId, NodeIdLess> running;
  for (size_t slot = 0; slot < sim.slots(); ++slot) {
    if (sim.up(slot)) running.insert(sim.id(slot));
  }
  for (size_t slot = 0; slot < sim.slots(); ++slot) {
    if (!sim.up(slot)) continue;
    std::set<NodeId, NodeIdLess> alive;
    for (const MemberRow& row : sim.node(slot).membership().members()) {
      if (row.status == MemberStatus::alive) alive.insert(row.node);
    }
    if (alive != running) return false;
  }
  return true;
}

// Each member in turn leaves cleanly and starts again at once on its
// address, the next one as soon as every member sees all alive, while the
// members not rolling ask busy keys every 10 ms, each body taking 30 ms
// with a message. Every restart moves keys twice (the new incarnation's
// points differ), to members that leave or joined a moment ago: a message
// that reached a body is finished there, its write going on to the new
// replicas, or goes on to the key's next owner. No ask fails (an asker that
// stops waiting for a member that left aside), and every acknowledged
// increment is in its key's final list. With a store, a write the replicas
// confirmed waits for its save while the key's range is pulled: it is
// written again to the new replicas rather than failed, also when the
// puller saw the leaver depart before the owner did. With schedules, a
// key's tick writes it while its range is pulled: that write, cut and
// claimed again, is read back by the round of the message written after it
// as the owner's own, not as another owner's that fences the message.
TEST(ClusterHandoverTest, ARollingRestartCutsNoMessage) {
  struct Case {
    uint64_t seed;
    WriteLevel write;
    std::optional<SimMillis> store_time;
    std::optional<SimMillis> schedule_every;
  };
  for (const Case& rolling_case : {Case{81, WriteLevel::kMajority, {}, {}}, Case{82, WriteLevel::kMajority, {}, {}},
                                   Case{83, WriteLevel::kAll, {}, {}}, Case{84, WriteLevel::kAll, {}, {}},
                                   Case{85, WriteLevel::kMajority, SimMillis(20), {}},
                                   Case{86, WriteLevel::kMajority, SimMillis(20), {}},
                                   Case{89, WriteLevel::kAll, SimMillis(20), {}},
                                   Case{200, WriteLevel::kMajority, SimMillis(20), {}},
                                   Case{206, WriteLevel::kMajority, SimMillis(20), {}},
                                   Case{2001, WriteLevel::kMajority, {}, SimMillis(100)},
                                   Case{2003, WriteLevel::kMajority, {}, SimMillis(100)},
                                   Case{2006, WriteLevel::kMajority, {}, SimMillis(100)}}) {
    SCOPED_TRACE(rolling_case.seed);
    ClusterSimulation sim(ClusterSimulation::Options{rolling_case.seed, 5, rolling_case.write, 3});
    sim.body_time = SimMillis(30);
    sim.store_time = rolling_case.store_time;
    sim.schedule_every = rolling_case.schedule_every;
    for (size_t i = 0; i < 5; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kKeys = 24;
    const auto ask_while = [&](size_t rolling) {
      const size_t from = (rolling + 1 + sim.random().next() % 4) % 5;
      if (sim.up(from) && !sim.leaving(from)) sim.ask(from, key_name(sim.random().next() % kKeys), true);
      sim.run_for(SimMillis(10));
    };
    for (int round = 0; round < 2; ++round) {
      for (size_t rolling = 0; rolling < 5; ++rolling) {
        sim.leave(rolling);
        while (sim.up(rolling)) ask_while(rolling);
        sim.start(rolling);
        for (int step = 0; step < 3000 && !all_alive(sim); ++step) ask_while(rolling);
      }
    }
    sim.run_for(SimMillis(20000));
    for (const auto& [id, op] : sim.ops()) {
      if (op.reach == outcome::Reach::kUnanswered) continue;
      EXPECT_TRUE(!op.answered || op.seen) << "ask " << id << " of " << op.key << " failed: " << op.failure;
    }
    std::map<std::string, std::vector<std::string>> acknowledged;
    for (const auto& [id, op] : sim.ops()) {
      if (op.seen) acknowledged[op.key].push_back(op.tag);
    }
    for (const auto& [key, tags] : acknowledged) {
      const SimOp& read = ask(sim, 0, key, false);
      ASSERT_TRUE(read.seen) << key << ": " << read.failure;
      for (const std::string& tag : tags) EXPECT_TRUE(saw(read, tag)) << key << " lost " << tag;
    }
  }
}

// Three members, each with a store of its own, write every key, leave one
// after the other and start again together on their addresses: each key's
// owner finds its replicas empty and reads only its own store, so the key
// comes back as that store last saw it, or empty. Each key then counts five
// increments more, and the member that left first is killed: its keys start
// on a member whose store holds a row of the earlier run written after
// anything the killed member's store held. The increments acknowledged since
// the restart win over that row, and the members said, as a key moved at the
// first leave, that their stores are not one.
TEST(ClusterHandoverTest, WritesAfterAWholeClusterRestartOnStoresOfTheirOwnOutliveAKill) {
  for (const uint64_t seed : {301, 302, 303, 304}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
    sim.store_time = SimMillis(5);
    sim.store_per_slot = true;
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kKeys = 12;
    for (int n = 0; n < 3; ++n) {
      for (size_t k = 0; k < kKeys; ++k) ASSERT_TRUE(ask(sim, k % 3, key_name(k), true).seen);
    }
    for (size_t i = 0; i < 3; ++i) {
      sim.leave(i);
      while (sim.up(i)) sim.run_for(SimMillis(100));
    }
    sim.start_together({0, 1, 2});
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    const SteadyInstant restarted = sim.now();
    for (int n = 0; n < 5; ++n) {
      for (size_t k = 0; k < kKeys; ++k) ASSERT_TRUE(ask(sim, 1 + k % 2, key_name(k), true).seen);
    }
    sim.kill(0);
    sim.run_for(SimMillis(20000));
    std::map<std::string, std::vector<std::string>> acknowledged;
    for (const auto& [id, op] : sim.ops()) {
      if (op.increment && op.seen && op.sent >= restarted) acknowledged[op.key].push_back(op.tag);
    }
    for (const auto& [key, tags] : acknowledged) {
      const SimOp& read = ask(sim, 1, key, false);
      ASSERT_TRUE(read.seen) << key << ": " << read.failure;
      for (const std::string& tag : tags) EXPECT_TRUE(saw(read, tag)) << key << " lost " << tag;
    }
    EXPECT_TRUE(std::any_of(sim.logged.begin(), sim.logged.end(), [](const std::string& line) {
      return line.find("A durable type needs one store that every member reaches") != std::string::npos;
    }));
  }
}

// A member leaves cleanly and starts again at once, as in a rolling restart,
// while the other members ask every key each 100 ms: it takes back keys its
// previous incarnation ran until it left, whose replicas still respect that
// incarnation's lease. They saw it depart after it was leaving, when no
// activation ran on it any more, and so report no lease of it to the new
// incarnation, which never saw it leave: the new owner's first round of each
// key waits out no lease (a second at most), and every ask sent after the
// restart that the new incarnation answers is answered within 300 ms. No ask
// fails, no key runs on two members at once, and every acknowledged
// increment is in its key's final list.
TEST(ClusterHandoverTest, AMemberStartedAgainAfterACleanLeaveWaitsOutNoLeaseOfItsPreviousIncarnation) {
  for (const uint64_t seed : {91, 92, 93}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 4, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 4; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kRestarting = 3;
    constexpr size_t kKeys = 32;
    size_t round = 0;
    const auto ask_every_key = [&] {
      for (size_t k = 0; k < kKeys; ++k) sim.ask((round + k) % kRestarting, key_name(k), true);
      ++round;
      sim.run_for(SimMillis(100));
    };
    for (int i = 0; i < 10; ++i) ask_every_key();
    sim.leave(kRestarting);
    while (sim.up(kRestarting)) ask_every_key();
    sim.start(kRestarting);
    const SteadyInstant restarted = sim.now();
    for (int i = 0; i < 30; ++i) ask_every_key();
    sim.run_for(SimMillis(5000));

    EXPECT_TRUE(sim.double_activations().empty()) << sim.double_activations().front();
    size_t taken_back = 0;
    std::map<std::string, std::vector<std::string>> acknowledged;
    for (const auto& [id, op] : sim.ops()) {
      ASSERT_TRUE(op.answered) << "ask " << id << " of " << op.key;
      EXPECT_TRUE(op.seen) << "ask " << id << " of " << op.key << " failed: " << op.failure;
      if (op.seen) acknowledged[op.key].push_back(op.tag);
      if (op.sent < restarted || !owns(sim, kRestarting, op.key)) continue;
      ++taken_back;
      EXPECT_LT(*op.answered - op.sent, SimMillis(300))
          << op.key << " asked " << std::chrono::duration_cast<SimMillis>(op.sent - restarted).count()
          << " ms after the restart";
    }
    EXPECT_GT(taken_back, 0u);
    for (const auto& [key, tags] : acknowledged) {
      const SimOp& read = ask(sim, 0, key, false);
      ASSERT_TRUE(read.seen) << key << ": " << read.failure;
      for (const std::string& tag : tags) EXPECT_TRUE(saw(read, tag)) << key << " lost " << tag;
    }
  }
}

// A member joins while one of the others hears of it late, through the
// others' gossip alone: the joiner's first Waiting reaches that member
// before the join does. The member keeps it and answers it once it holds
// the joiner present and let go of the keys that move to it, not at the
// joiner's next Waiting, up to half a second later: those keys answer
// within 150 ms of that moment, each on one member at a time. The cases put
// it at different points between the joiner's Waitings.
TEST(ClusterHandoverTest, AJoinersWaitingThatComesBeforeItsJoinIsAnsweredOnceTheJoinArrives) {
  struct Case {
    uint64_t seed;
    SimMillis late_by;
  };
  for (const Case& c : {Case{101, SimMillis(650)}, Case{102, SimMillis(800)}, Case{103, SimMillis(1150)},
                        Case{104, SimMillis(1300)}}) {
    SCOPED_TRACE(c.seed);
    ClusterSimulation sim({c.seed, 4, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kLate = 1;
    constexpr size_t kJoining = 3;
    std::optional<SteadyInstant> waiting_sent;
    bool late = true;
    sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
      if (late && envelope.to == kLate && envelope.channel == "membership") {
        if (envelope.from == kJoining) return std::nullopt;
        return c.late_by;
      }
      if (!waiting_sent && envelope.from == kJoining && envelope.to == kLate && envelope.channel == "actors") {
        const MsgResult<ActorsEnvelope> read = read_actors_envelope(envelope.payload);
        if (read.ok() && std::holds_alternative<actors::Waiting>(read.value())) waiting_sent = sim.now();
      }
      return SimMillis(0);
    };
    sim.start(kJoining);
    std::vector<std::string> moving;
    for (size_t k = 0; moving.size() < 4 && k < 1000; ++k) {
      const std::string key = key_name(k);
      if (replicas_of(sim, {0, 1, 2}, key, 1)[0] == sim.id(kLate) &&
          replicas_of(sim, {0, 1, 2, 3}, key, 1)[0] == sim.id(kJoining)) {
        moving.push_back(key);
      }
    }
    ASSERT_FALSE(moving.empty());
    const SteadyInstant limit = sim.now() + SimMillis(10000);
    while (!holds(sim, kLate, sim.id(kJoining), MemberStatus::alive) && sim.now() < limit) sim.run_for(SimMillis(1));
    const SteadyInstant seen = sim.now();
    ASSERT_TRUE(waiting_sent.has_value() && *waiting_sent < seen) << "the joiner's Waiting came after its join";
    late = false;
    const int64_t first = sim.ops().empty() ? 1 : sim.ops().rbegin()->first + 1;
    for (const std::string& key : moving) sim.ask(kJoining, key, true);
    sim.run_for(SimMillis(2000));
    for (auto op = sim.ops().lower_bound(first); op != sim.ops().end(); ++op) {
      ASSERT_TRUE(op->second.answered) << op->second.key;
      EXPECT_TRUE(op->second.seen) << op->second.key << " failed: " << op->second.failure;
      EXPECT_LT(*op->second.answered - seen, SimMillis(150)) << op->second.key;
    }
    EXPECT_TRUE(sim.double_activations().empty()) << sim.double_activations().front();
  }
}

// A member cut off alone for longer than the others take to remove it comes
// back under the same incarnation, its keys held by the others meanwhile.
// The keys that move back to it change hands at once: asks sent while and
// after the views meet are answered within a second or two, not after the
// few seconds a join's handover may last at most.
TEST(ClusterHandoverTest, TheKeysOfAMemberBackFromACutPastItsRemovalAnswerSoon) {
  ClusterSimulation sim({13, 5, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 5; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kKeys = 40;
  for (size_t k = 0; k < kKeys; ++k) sim.ask(k % 4, key_name(k), true);
  sim.run_for(SimMillis(1000));
  const NodeId returning = sim.id(4);
  std::vector<std::string> its_keys;
  for (size_t k = 0; k < kKeys; ++k) {
    if (owns(sim, 4, key_name(k))) its_keys.push_back(key_name(k));
  }
  ASSERT_FALSE(its_keys.empty());

  sim.partition({{4}, {0, 1, 2, 3}});
  // The others take its keys and keep them busy all along.
  for (int tick = 0; tick < 1500; ++tick) {
    sim.ask(tick % 4, its_keys[tick % its_keys.size()], true);
    sim.run_for(SimMillis(100));
  }
  sim.heal();
  const SteadyInstant healed = sim.now();
  std::optional<SteadyInstant> met;
  for (int tick = 0; tick < 300; ++tick) {
    sim.ask(tick % 4, its_keys[tick % its_keys.size()], true);
    sim.run_for(SimMillis(50));
    if (!met && sim.stable()) met = sim.now();
  }
  ASSERT_TRUE(met.has_value());
  ASSERT_EQ(sim.id(4), returning) << "the member was evicted";
  for (const auto& [id, op] : sim.ops()) {
    if (op.sent < healed) continue;
    SCOPED_TRACE(op.key + " asked " +
                 std::to_string(std::chrono::duration_cast<SimMillis>(op.sent - healed).count()) +
                 " ms after the heal");
    ASSERT_TRUE(op.answered.has_value());
    EXPECT_TRUE(op.seen.has_value()) << op.failure;
    EXPECT_LT(*op.answered - op.sent, SimMillis(2000));
  }
}

// A member leaves while a Client asks one of its keys. The member told the
// Client of its leave, but the Client's asks sent before it learned are
// still on their way: the member, its keys handed over, stays until the
// Client says it knows (a Sync that lists the member leaving, after every
// ask it sent it) or its connection is lost, and passes those asks on to
// the keys' new owners. Until then it stays past its departure. A Client
// whose connection was let in counts before the member has read anything
// from it: its first asks may be on that connection.
TEST(ClusterHandoverTest, ALeavingMemberStaysUntilItsClientsKnowAndPassesOnWhatTheySentBefore) {
  const NodeId client{std::nullopt, {0xc1}};
  enum class Ends { kClientKnows, kConnectionLost };
  const struct {
    Ends ends;
    bool heard_before;
  } cases[] = {{Ends::kClientKnows, true}, {Ends::kConnectionLost, true}, {Ends::kClientKnows, false}};
  for (const auto [ends, heard_before] : cases) {
    SCOPED_TRACE(ends == Ends::kClientKnows ? "the client says it knows" : "the client's connection is lost");
    SCOPED_TRACE(heard_before ? "an ask came before the leave" : "only connected before the leave");
    ClusterSimulation sim(ClusterSimulation::Options{91, 3, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kLeaving = 2;
    std::string key;
    for (size_t k = 0; key.empty(); ++k) {
      if (owns(sim, kLeaving, key_name(k))) key = key_name(k);
    }
    const auto client_asks = [&](int64_t id, const std::string& tag) {
      const std::string message = "inc:" + tag;
      const RoutedRequest routed{command::Deliver{std::string(kCounter), key, Bytes(message.begin(), message.end()),
                                                  RequestTarget{client, id}, {}, static_cast<uint64_t>(id)},
                                 client};
      sim.from_client(kLeaving, client, "actors", write_actors_envelope(actors::Routed{routed}));
    };
    if (heard_before) {
      client_asks(1, "before");
    } else {
      sim.connect_client(kLeaving, client);
    }
    sim.run_for(SimMillis(500));
    sim.leave(kLeaving);
    sim.run_for(SimMillis(3000));
    ASSERT_TRUE(sim.up(kLeaving)) << "a leave takes well under a second here";
    client_asks(2, "on its way");
    sim.run_for(SimMillis(500));
    EXPECT_TRUE(sim.up(kLeaving));
    if (ends == Ends::kClientKnows) {
      const Record leaving{sim.id(kLeaving), 0, MemberStatus::leaving, {}};
      sim.from_client(kLeaving, client, "membership", write_membership_message({client, Sync{{leaving}}}));
    } else {
      sim.command(kLeaving, node_command::PeerEvent{PeerEvent{PeerEvent::Kind::Lost, client, {}}});
    }
    sim.run_for(SimMillis(1000));
    EXPECT_FALSE(sim.up(kLeaving));
    const SimOp& read = ask(sim, 0, key, false);
    ASSERT_TRUE(read.seen) << read.failure;
    EXPECT_EQ(saw(read, "before"), heard_before);
    EXPECT_TRUE(saw(read, "on its way"));
  }
}

// A node that stops while it holds a message of a key another member owns
// (handed back to it a moment before, to route again after a pause) sends
// it on to that owner, as its connections still write out what was sent
// before they close: the message is not failed.
TEST(ClusterHandoverTest, WhatANodeHoldsAtItsStopGoesOnToTheKeysOwner) {
  const NodeId client{std::nullopt, {0xc1}};
  ClusterSimulation sim(ClusterSimulation::Options{93, 3, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kStopping = 2;
  std::string key;
  for (size_t k = 0; key.empty(); ++k) {
    if (owns(sim, 0, key_name(k))) key = key_name(k);
  }
  const std::string message = "inc:held at the stop";
  const RoutedRequest routed{command::Deliver{std::string(kCounter), key, Bytes(message.begin(), message.end()),
                                              RequestTarget{client, 1}, {}, 1},
                             sim.id(kStopping)};
  sim.from_client(kStopping, sim.id(0), "actors", write_actors_envelope(actors::WrongOwner{routed}));
  sim.command(kStopping, node_command::Stop{});
  ASSERT_FALSE(sim.up(kStopping));
  sim.run_for(SimMillis(1000));
  const SimOp& read = ask(sim, 0, key, false);
  ASSERT_TRUE(read.seen) << read.failure;
  EXPECT_TRUE(saw(read, "held at the stop"));
}

// A system's exit asks its node to leave once more, after the Client may
// have said it knows already: the Client, told again, does not say it
// again, and the member does not wait for it.
TEST(ClusterHandoverTest, ALeaveAskedForAgainWaitsNoMoreForAClientThatSaidItKnows) {
  const NodeId client{std::nullopt, {0xc1}};
  ClusterSimulation sim(ClusterSimulation::Options{92, 3, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  constexpr size_t kLeaving = 2;
  const std::string message = "inc:asked";
  const RoutedRequest routed{command::Deliver{std::string(kCounter), key_name(0), Bytes(message.begin(), message.end()),
                                              RequestTarget{client, 1}, {}, 1},
                             client};
  sim.from_client(kLeaving, client, "actors", write_actors_envelope(actors::Routed{routed}));
  sim.run_for(SimMillis(500));
  sim.leave(kLeaving);
  const Record leaving{sim.id(kLeaving), 0, MemberStatus::leaving, {}};
  sim.from_client(kLeaving, client, "membership", write_membership_message({client, Sync{{leaving}}}));
  sim.command(kLeaving, node_command::Leave{});
  sim.run_for(SimMillis(3000));
  EXPECT_FALSE(sim.up(kLeaving)) << "leave_timeout is 30 s";
}

}  // namespace
}  // namespace quorl::testing
