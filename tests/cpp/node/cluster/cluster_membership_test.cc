// Scenarios of whole clusters whose members start together, restart
// together, or come back from a cut that outlasted their removal: each is
// set up on the simulated network, and holds the cluster to one cluster
// and to the promise that no acknowledged write is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testing/cluster_asks.h"
#include "testing/cluster_simulation.h"
#include "testing/sanitizers.h"

namespace quorl::testing {
namespace {

// The increments acknowledged so far, by key.
std::map<std::string, std::vector<std::string>> acknowledged(ClusterSimulation& sim) {
  std::map<std::string, std::vector<std::string>> tags;
  for (const auto& [id, op] : sim.ops()) {
    if (op.increment && op.seen) tags[op.key].push_back(op.tag);
  }
  return tags;
}

// Reads every key of `tags` from the slot; the acknowledged increments the
// reads missed, one line each.
std::string missing(ClusterSimulation& sim, size_t slot,
                    const std::map<std::string, std::vector<std::string>>& tags) {
  std::string lost;
  for (const auto& [key, list] : tags) {
    const SimOp& read = ask(sim, slot, key, false);
    if (!read.seen) {
      lost += "\n  " + key + " does not answer";
      continue;
    }
    for (const std::string& tag : list) {
      if (std::find(read.seen->begin(), read.seen->end(), tag) == read.seen->end()) {
        lost += "\n  " + key + " lost " + tag;
      }
    }
  }
  return lost;
}

// A member cut off alone for longer than the others take to remove it and
// then to forget it comes back with what it held at the cut. It owns a key
// that the others first wrote without it, at "all", once they had removed
// it, and it holds nothing of. After the heal, what the others send it
// comes a second late, as when their dials to it wait to try again: its
// own promise is the only one its first round of the key hears within the
// round's window. It must not count as a complete replica, or the key
// starts again empty over the acknowledged writes. Nor does it remove the
// others, whom it held dead while cut off, as soon as it hears from one of
// them again: the other would be evicted before it could answer.
TEST(ClusterMembershipTest, AMemberBackFromACutLongerThanItsRemovalServesNoOldCopy) {
  for (const uint64_t seed : {1, 3, 4}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim({seed, 3, WriteLevel::kAll, 3});
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kCut = 0;
    constexpr size_t kOther = 1;
    std::string key;
    for (size_t k = 0; key.empty(); ++k) {
      if (owns(sim, kCut, key_name(k))) key = key_name(k);
    }

    sim.partition({{kCut}, {kOther, 2}});
    const SteadyInstant parted = sim.now();
    sim.run_for(SimMillis(80000));
    while (sim.now() < parted + SimMillis(150000)) {
      ask(sim, kOther, key, true);
      sim.run_for(SimMillis(2000));
    }
    ASSERT_GT(acknowledged(sim)[key].size(), 3u)
        << "the others acknowledged no write during the cut";
    const SteadyInstant healed = sim.now();
    sim.intercept = [&](const SimEnvelope& envelope) -> std::optional<SimMillis> {
      const bool late =
          envelope.to == kCut && envelope.from != kCut && envelope.channel == "replication";
      return SimMillis(late && sim.now() < healed + SimMillis(20000) ? 1000 : 0);
    };
    sim.heal();
    for (int i = 0; i < 10; ++i) {
      ask(sim, kOther, key, true);
      sim.run_for(SimMillis(1000));
    }
    ASSERT_TRUE(sim.run_until_stable(SimMillis(120000)));
    EXPECT_EQ(missing(sim, kOther, acknowledged(sim)), "");
    EXPECT_EQ(sim.evictions(), 0u);
  }
}

// Two of three members restarted together hear of each other a second
// before they hear of the third, which holds every acknowledged write: they
// join through it, not through each other, and pull their keys from it.
// Once they have, the third may fail: the keys read back whole from the
// two. (Before, they made a cluster of two of their own, which pulled
// nothing, found nothing to gain when they met the third, and read back
// nothing once it failed.)
TEST(ClusterMembershipTest, TwoMembersRestartedTogetherPullTheirKeysFromTheThird) {
  for (const uint64_t seed : {41, 42, 43}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim({seed, 3, WriteLevel::kAll, 3});
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    for (size_t k = 0; k < 6; ++k) {
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(ask(sim, 0, key_name(k), true).seen);
    }
    const auto tags = acknowledged(sim);

    sim.kill(1);
    sim.kill(2);
    sim.run_for(SimMillis(1000));
    sim.gossip_delay[0] = SimMillis(1000);
    sim.start_together({1, 2});
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    sim.gossip_delay.clear();
    // Once the two remove it, the keys' replicas are the two.
    sim.kill(0);
    sim.run_for(SimMillis(80000));
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    EXPECT_EQ(missing(sim, 1, tags), "");
  }
}

// An owner killed and started again at its address before the others hold
// it dead, as a supervisor restarts a process: the asks sent to its old
// incarnation fail as soon as a member hears from the new one, saying why,
// instead of waiting for an answer that can no longer come.
TEST(ClusterMembershipTest, AsksToAnOwnerRestartedWithinFailureDetectionFailAtOnce) {
  for (const SimMillis down : {SimMillis(500), SimMillis(2000), SimMillis(5000)}) {
    SCOPED_TRACE(down.count());
    ClusterSimulation sim({71, 3, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    std::string key;
    for (size_t k = 0; key.empty(); ++k) {
      if (owns(sim, 1, key_name(k))) key = key_name(k);
    }
    ASSERT_TRUE(ask(sim, 0, key, true).seen);
    const std::string old_name = log_name(sim.id(1));

    sim.kill(1);
    std::vector<int64_t> sent;
    for (SimMillis waited{0}; waited < down; waited += SimMillis(250)) {
      sim.ask(0, key, true);
      sent.push_back(sim.ops().rbegin()->first);
      sim.run_for(SimMillis(250));
    }
    sim.start(1);
    sim.run_for(SimMillis(1000));
    for (const int64_t id : sent) {
      const SimOp& op = sim.ops().at(id);
      if (op.seen) continue;
      ASSERT_TRUE(op.answered) << "ask " << id << " waits for the old incarnation";
      const std::string why = old_name + ", has ended: " + log_name(sim.id(1)) + " runs at its address now";
      EXPECT_NE(op.failure.find(why), std::string::npos) << op.failure;
    }
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    EXPECT_TRUE(ask(sim, 0, key, true).seen);
  }
}

// Two members starting while a cut keeps them from the running members
// they name among their seeds wait for them, instead of making a cluster
// of their own beside theirs that never merges with it; once the cut
// heals, they join the running cluster.
TEST(ClusterMembershipTest, MembersStartingCutOffFromTheClusterTheyNameWaitForIt) {
  ClusterSimulation sim({51, 5, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  sim.partition({{3, 4}, {0, 1, 2}});
  sim.start_together({3, 4});
  sim.run_for(SimMillis(20000));
  EXPECT_FALSE(sim.joined(3));
  EXPECT_FALSE(sim.joined(4));
  sim.heal();
  EXPECT_TRUE(sim.run_until_stable(SimMillis(60000)));
}

// A whole cluster started with every member naming the others as seeds
// forms one cluster: at once, one after another, or on a lossy network.
TEST(ClusterMembershipTest, MembersStartedTogetherEachNamingTheOthersFormOneCluster) {
  struct Case {
    const char* name;
    SimMillis apart;
    uint32_t drop_per_mille;
  };
  for (const Case& c : {Case{"at once", SimMillis(0), 0},
                        Case{"one after another", SimMillis(1500), 0},
                        Case{"on a lossy network", SimMillis(0), 200}}) {
    for (const uint64_t seed : {61, 62}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      ClusterSimulation sim({seed, 5, WriteLevel::kMajority, 3});
      sim.faults.drop_per_mille = c.drop_per_mille;
      std::vector<std::string> addresses;
      for (size_t i = 0; i < 5; ++i) {
        addresses.push_back("10.0.0." + std::to_string(i + 1) + ":7000");
      }
      // The last address starts first.
      for (size_t i = 5; i-- > 0;) {
        std::vector<std::string> seeds = addresses;
        std::erase(seeds, addresses[i]);
        sim.start_with_seeds(i, seeds);
        sim.run_for(c.apart);
      }
      sim.run_for(SimMillis(10000));
      sim.faults = SimFaults{};
      EXPECT_TRUE(sim.run_until_stable(SimMillis(60000)));
    }
  }
}

// Five members started 50 ms apart, each naming the others, in an order
// where the member that founds the cluster (the first address) starts
// third: the Joins of the two before it meet no listener there. The others
// list those two alive at once and place replicas on them, so they join
// within a few round trips of the last start rather than at their next
// heartbeat, and the asks sent from the first moment on are all served.
TEST(ClusterMembershipTest, MembersStartedTogetherJoinWithinRoundTripsOfTheFounder) {
  for (const uint64_t seed : {81, 82, 83}) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim({seed, 5, WriteLevel::kMajority, 3});
    std::vector<std::string> addresses;
    for (size_t i = 0; i < 5; ++i) addresses.push_back("10.0.0." + std::to_string(i + 1) + ":7000");
    SteadyInstant last_start;
    for (const size_t slot : {3, 2, 0, 1, 4}) {
      std::vector<std::string> seeds = addresses;
      std::erase(seeds, addresses[slot]);
      last_start = sim.now();
      sim.start_with_seeds(slot, seeds);
      for (const size_t asker : {0, 2}) sim.ask(asker, key_name(slot), true);
      sim.run_for(SimMillis(50));
    }
    std::optional<SteadyInstant> all_joined;
    for (int step = 0; step < 300; ++step) {
      size_t joined = 0;
      for (size_t i = 0; i < 5; ++i) joined += sim.joined(i);
      if (joined == 5 && !all_joined) all_joined = sim.now();
      for (const size_t asker : {0, 2}) sim.ask(asker, key_name(static_cast<size_t>(step) % 30), true);
      sim.run_for(SimMillis(10));
    }
    ASSERT_TRUE(all_joined) << "a member did not join within 3 s";
    EXPECT_LT(*all_joined - last_start, SimMillis(300));
    sim.run_for(SimMillis(10000));
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    for (const auto& [id, op] : sim.ops()) {
      EXPECT_TRUE(op.seen) << "ask " << id << " of " << op.key
                           << (op.answered ? " failed: " + op.failure : " was never answered");
    }
  }
}

// A partition of two members from three lasts until each side holds the
// other dead. At the heal, one member of the larger side comes back to the
// smaller one first, whose members then see a majority alive while they
// still hold the other two dead: each takes, for a moment, the busy keys
// of those two whose next candidate it is, its round fencing their
// activations, and gives them back as their records come. A member that
// starts a key never does so while another member's activation of it still
// runs (with a message in hand, its write fenced), and no acknowledged
// increment is lost. Four of its seeds under the sanitizers, which make
// each about five times slower.
TEST(ClusterMembershipTest, AKeyRunsOnOneMemberAtATimeWhileACutHealsOneMemberAtATime) {
  const uint64_t seeds = kSanitizerRuntime ? 4 : 12;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim({seed, 5, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 5; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    constexpr size_t kKeys = 40;
    for (size_t k = 0; k < kKeys; ++k) sim.ask(k % 5, key_name(k), true);
    sim.run_for(SimMillis(500));
    sim.partition({{3, 4}, {0, 1, 2}});
    // Past suspect_after and dead_after, the sides hold each other dead.
    for (int step = 0; step < 120; ++step) {
      for (size_t k = 0; k < kKeys; k += 3) sim.ask(static_cast<size_t>(step) % 3, key_name(k), true);
      sim.run_for(SimMillis(100));
    }
    sim.gossip_delay[1] = SimMillis(300);
    sim.gossip_delay[2] = SimMillis(300);
    sim.heal();
    for (int step = 0; step < 100; ++step) {
      for (size_t k = 0; k < kKeys; ++k) sim.ask(3 + static_cast<size_t>(step) % 2, key_name(k), true);
      sim.run_for(SimMillis(10));
    }
    sim.gossip_delay.clear();
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    EXPECT_TRUE(sim.double_activations().empty())
        << sim.double_activations().size() << " activations began while another ran, the first of "
        << sim.double_activations().front();
    const std::string lost = missing(sim, 0, acknowledged(sim));
    EXPECT_TRUE(lost.empty()) << lost;
  }
}

}  // namespace
}  // namespace quorl::testing
