// Scenarios of a key's owner that stops while what is sent to it waits in
// its buffers, long enough for the others to hold it dead and take its key
// over, and then goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// The first key whose replicas on the ring of slots 0-2 are `owner` first
// and `second` next.
std::string key_owned_by(ClusterSimulation& sim, size_t owner, size_t second) {
  std::vector<NodeId> nodes;
  for (const size_t slot : {0, 1, 2}) nodes.push_back(sim.id(slot));
  const Ring ring = Ring::build(std::move(nodes), PlacementView::kPointsPerMember);
  for (size_t k = 0; k < 64; ++k) {
    const std::vector<NodeId> replicas = ring.replicas(key_point(kCounter, key_name(k)), 3);
    if (replicas[0] == sim.id(owner) && replicas[1] == sim.id(second)) return key_name(k);
  }
  return {};
}

// An increment of `key` that `slot` asks, numbered `sent` as its loop
// numbers what it sends.
void numbered_increment(ClusterSimulation& sim, size_t slot, const std::string& key, uint64_t sent) {
  SimOp op;
  op.id = 1'000'000 + static_cast<int64_t>(sent);
  op.key = key;
  op.increment = true;
  op.tag = "n" + std::to_string(sent);
  op.sent = sim.now();
  const std::string message = "inc:" + op.tag;
  sim.command(slot, node_command::Route{command::Deliver{std::string(kCounter), key,
                                                         Bytes(message.begin(), message.end()),
                                                         RequestTarget{sim.id(slot), op.id}, {}, sent}});
  sim.ops().emplace(op.id, std::move(op));
}

uint64_t number_of(const std::string& tag) { return std::stoull(tag.substr(1)); }

// A key's owner stops for twelve seconds with what is sent to it kept, as a
// stopped process's socket buffers keep it; a third member asks the key an
// increment every 100 ms throughout. It holds the owner dead after seven
// seconds and fails the asks it sent it as unprocessed; the second replica
// takes the key and applies the newer ones. The owner goes on and owns the
// key again: it runs none of what waited in its buffers, so that an ask
// failed as unprocessed never lands, and the key reads the third member's
// increments in the order sent.
TEST(ClusterPauseTest, AnOwnerBackFromAPauseRunsNothingThatWaitedForItWhileHeldDead) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
    for (size_t i = 0; i < 3; ++i) sim.start(i);
    ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
    const std::string key = key_owned_by(sim, 0, 1);
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(ask(sim, 0, key, true).seen);

    constexpr size_t kAsker = 2;
    uint64_t sent = 0;
    sim.pause(0, true);
    for (int i = 0; i < 120; ++i) {
      numbered_increment(sim, kAsker, key, ++sent);
      sim.run_for(SimMillis(100));
    }
    sim.resume(0);
    for (int i = 0; i < 60; ++i) {
      numbered_increment(sim, kAsker, key, ++sent);
      sim.run_for(SimMillis(100));
    }
    sim.run_for(SimMillis(10000));
    ASSERT_TRUE(owns(sim, 0, key)) << "the owner took its key back";
    const SimOp& final = ask(sim, kAsker, key, false);
    ASSERT_TRUE(final.seen);

    std::vector<uint64_t> read;
    for (const std::string& tag : *final.seen) {
      if (tag.starts_with("n")) read.push_back(number_of(tag));
    }
    size_t failed = 0;
    size_t applied_after_failing = 0;
    for (const auto& [id, op] : sim.ops()) {
      // A write that failed may still land (a later round finds it on a
      // replica): only what failed unreached counts as unprocessed.
      if (!op.tag.starts_with("n") || !op.failure.starts_with("unreached")) continue;
      ++failed;
      applied_after_failing += std::find(read.begin(), read.end(), number_of(op.tag)) != read.end();
    }
    EXPECT_GT(failed, 0u) << "the asker failed the asks it sent the stopped owner";
    EXPECT_EQ(applied_after_failing, 0u) << "of " << failed << " asks failed as unprocessed";
    size_t late = 0;
    uint64_t newest = 0;
    for (const uint64_t number : read) {
      late += number < newest;
      newest = std::max(newest, number);
    }
    EXPECT_EQ(late, 0u) << "of " << read.size() << " increments read after a newer one";
  }
}

}  // namespace
}  // namespace quorl::testing
