// Scenarios of whole clusters in which an ask moves from one holder to
// another: a key's previous owner passes its queue on to the new owner at a
// clean leave or a join. Its asker learns each holder, so that every ask is
// answered, or fails at once when the member that holds it ends, and is
// never left waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/placement/ring.h"
#include "core/placement/ring_point.h"
#include "node/placement/placement_view.h"
#include "testing/cluster_asks.h"
#include "testing/cluster_simulation.h"

namespace quorl::testing {
namespace {

constexpr std::string_view kCounter = ClusterSimulation::kCounter;

// The key's owner on the ring of these slots' nodes.
NodeId owner_on(ClusterSimulation& sim, const std::vector<size_t>& slots, const std::string& key) {
  std::vector<NodeId> nodes;
  for (const size_t slot : slots) nodes.push_back(sim.id(slot));
  return Ring::build(std::move(nodes), PlacementView::kPointsPerMember).replicas(key_point(kCounter, key), 1).at(0);
}

// The first `count` keys whose owner on the ring of `slots` is `owner`.
std::vector<std::string> keys_of(ClusterSimulation& sim, size_t owner, const std::vector<size_t>& slots, size_t count) {
  std::vector<std::string> keys;
  for (size_t k = 0; keys.size() < count; ++k) {
    if (owner_on(sim, slots, key_name(k)) == sim.id(owner)) keys.push_back(key_name(k));
  }
  return keys;
}

// A key's previous owner hands its busy keys over, each with asks of a
// third member queued behind the message in hand, at a leave or a join.
// The new owner starts reading them and is killed, then started again on
// its address or not: every ask is answered, those it held failing once
// the asker holds it dead or sees its next incarnation.
TEST(ClusterAskHolderTest, AsksPassedOnWithAKeysQueueFailWhenTheirNewOwnerEnds) {
  struct Case {
    const char* name;
    bool join;
    bool restart;
    bool slow_store;
  };
  const Case cases[] = {
      {"a leave, the new owner not back", false, false, false},
      {"a leave, the new owner started again", false, true, false},
      {"a join, the joiner not back", true, false, false},
      {"a join, the joiner started again", true, true, false},
      {"a leave over a slow store", false, false, true},
  };
  for (const Case& c : cases) {
    for (const uint64_t seed : {81, 82}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      ClusterSimulation sim(ClusterSimulation::Options{seed, 4, WriteLevel::kMajority, 3});
      if (c.slow_store) sim.store_time = SimMillis(300);
      const size_t asker = 0;
      const size_t previous = c.join ? 1 : 3;
      const size_t next = c.join ? 3 : 2;
      for (size_t i = 0; i < (c.join ? 3u : 4u); ++i) sim.start(i);
      ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
      const std::vector<size_t> three{0, 1, 2};
      const std::vector<size_t> four{0, 1, 2, 3};
      const std::vector<std::string> keys = keys_of(sim, previous, c.join ? three : four, 12);
      for (const std::string& key : keys) ASSERT_TRUE(ask(sim, asker, key, true).seen);

      sim.body_time = SimMillis(2000);
      for (int round = 0; round < 4; ++round) {
        for (const std::string& key : keys) sim.ask(asker, key, true);
      }
      sim.run_for(SimMillis(100));
      if (c.join) {
        sim.start(next);
      } else {
        sim.leave(previous);
      }
      size_t moved = 0;
      for (const std::string& key : keys) moved += owner_on(sim, c.join ? four : three, key) == sim.id(next);
      ASSERT_GT(moved, 0u);
      // The new owner reads the first of the queues passed on to it.
      const SteadyInstant limit = sim.now() + SimMillis(20000);
      while (!(sim.up(next) && sim.loop(next).running() == moved) && sim.now() < limit) {
        sim.run_for(SimMillis(10));
      }
      ASSERT_EQ(sim.loop(next).running(), moved);
      sim.run_for(SimMillis(900));
      sim.kill(next);
      if (c.restart) sim.start(next);
      sim.run_for(SimMillis(15000));
      size_t unanswered = 0;
      size_t failed = 0;
      for (const auto& [id, op] : sim.ops()) {
        unanswered += !op.answered;
        failed += !op.failure.empty();
      }
      EXPECT_EQ(unanswered, 0u) << "of " << sim.ops().size() << " asks";
      EXPECT_GT(failed + unanswered, 0u) << "the new owner held none of the asks";
    }
  }
}

// Five members, the others asking keys all along, and one leaves while the
// link between it and another member B is cut, both ways or only from the
// leaver to B (which then still hears from B). Every ask is answered: what
// the leaver cannot pass on to B goes back to its sender, and what it
// passed on that B never took fails, and the asks of every other key
// succeed. The leave ends well within its timeout, not waiting for B's
// Settled, which never comes.
TEST(ClusterAskHolderTest, ALeaveThatCannotReachOneMemberLeavesNoAskUnanswered) {
  for (const bool both_ways : {true, false}) {
    for (const uint64_t seed : {91, 92, 93}) {
      SCOPED_TRACE(std::string(both_ways ? "cut both ways" : "cut from the leaver only") + ", seed " +
                   std::to_string(seed));
      ClusterSimulation sim(ClusterSimulation::Options{seed, 5, WriteLevel::kMajority, 3});
      for (size_t i = 0; i < 5; ++i) sim.start(i);
      ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
      constexpr size_t kLeaving = 4;
      constexpr size_t kCutOff = 1;
      sim.body_time = SimMillis(20);
      const auto load = [&](SimMillis span) {
        for (const SteadyInstant end = sim.now() + span; sim.now() < end;) {
          for (size_t slot = 0; slot < kLeaving; ++slot) {
            sim.ask(slot, key_name(sim.random().next() % 40), true);
          }
          sim.run_for(SimMillis(50));
        }
      };
      load(SimMillis(1000));
      if (both_ways) {
        sim.cut_link(kLeaving, kCutOff);
      } else {
        sim.cut_direction(kLeaving, kCutOff);
      }
      sim.leave(kLeaving);
      const SteadyInstant began = sim.now();
      load(SimMillis(4000));
      while (sim.up(kLeaving) && sim.now() < began + SimMillis(40000)) sim.run_for(SimMillis(100));
      EXPECT_LT(sim.now() - began, SimMillis(15000)) << "leave_timeout is 30 s";
      sim.run_for(SimMillis(15000));
      const std::vector<size_t> five{0, 1, 2, 3, 4};
      size_t unanswered = 0;
      size_t failed_elsewhere = 0;
      for (const auto& [id, op] : sim.ops()) {
        unanswered += !op.answered;
        failed_elsewhere += !op.failure.empty() && owner_on(sim, five, op.key) != sim.id(kLeaving);
      }
      EXPECT_EQ(unanswered, 0u) << "of " << sim.ops().size() << " asks";
      // Only what the leaver passed on may be lost with the cut.
      EXPECT_EQ(failed_elsewhere, 0u) << "asks of keys the leaver did not own failed";
    }
  }
}

}  // namespace
}  // namespace quorl::testing
