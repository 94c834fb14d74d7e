// Scenarios of whole clusters in which a key changes owner while the old
// owner may still hold it: each is set up on the simulated network, with
// the messages its interleaving needs held back or lost, and holds the
// cluster to the promise that no acknowledged write is lost or read back
// older.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "node/wire/replication_codec.h"
#include "testing/cluster_simulation.h"

namespace quorl::testing {
namespace {

constexpr std::string_view kCounter = ClusterSimulation::kCounter;

std::string key_name(size_t i) { return "k" + std::to_string(i); }

bool routes_here(ClusterSimulation& sim, size_t slot, const std::string& key) {
  return sim.up(slot) && std::holds_alternative<route::Here>(sim.node(slot).route(kCounter, key));
}

// Sends an ask from the slot and runs until it is answered (at most 10 s):
// the ask as the checker recorded it.
const SimOp& ask(ClusterSimulation& sim, size_t slot, const std::string& key, bool increment) {
  sim.ask(slot, key, increment);
  const SimOp& op = sim.ops().rbegin()->second;
  const SteadyInstant limit = sim.now() + SimMillis(10000);
  while (!op.answered && sim.now() < limit) sim.run_for(SimMillis(5));
  return op;
}

bool saw(const SimOp& op, const std::string& tag) {
  return op.seen && std::find(op.seen->begin(), op.seen->end(), tag) != op.seen->end();
}

bool holds_dead(ClusterSimulation& sim, size_t viewer, const NodeId& node) {
  for (const MemberRow& row : sim.node(viewer).membership().members()) {
    if (row.node == node) return row.status == MemberStatus::dead;
  }
  return false;
}

// A node cut off with a minority stops answering for its keys (its
// membership is no longer settled, and its settle grace, half of
// dead_after, ends) before the majority's members hold it dead and another
// node takes its keys over: the new owner's first answer comes after the
// old owner's last one, with no message between them. The owner is cut off
// alone, or with as many others as stay a minority.
TEST(ClusterHandoverTest, AnOwnerCutOffWithAMinorityReleasesItsKeysBeforeTheOthersHoldItDead) {
  struct Shape {
    size_t size;
    size_t cut;
  };
  for (const Shape shape : {Shape{3, 1}, Shape{5, 1}, Shape{5, 2}, Shape{9, 1}, Shape{9, 4}}) {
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
        if (holds_dead(sim, viewer, sim.id(owner))) dead = sim.now();
      }
    }
    ASSERT_TRUE(dead.has_value());
    ASSERT_TRUE(released.has_value()) << "the cut-off owner still held its keys when held dead after "
                                      << since_cut(*dead);
    EXPECT_LT(*released, *dead) << "released after " << since_cut(*released) << ", held dead after "
                                << since_cut(*dead);
  }
}

// Two members each hold a key's activation as its owner: the key's first
// replica, back from a partition in which the others took its key over,
// and the member that took it, whose view of the heal lags. The first
// writes; the other's activation ends as soon as its replica promises the
// first one's epoch, so a read sent to it afterwards is answered by a new
// activation, which reads the write, or fails while the two still fence
// each other's rounds; it is never answered from the old activation's
// memory.
TEST(ClusterHandoverTest, AnActivationAnswersNothingFromItsMemoryOnceAnotherOwnerClaimedItsKey) {
  ClusterSimulation sim({7, 3, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
  const std::string key = "k0";
  size_t first = 0;
  while (!routes_here(sim, first, key)) ++first;
  const size_t taker = (first + 1) % 3;
  const size_t third = (first + 2) % 3;
  ASSERT_TRUE(ask(sim, taker, key, true).seen);

  sim.partition({{first}, {taker, third}});
  const SteadyInstant cut = sim.now();
  while (!routes_here(sim, taker, key) && !routes_here(sim, third, key) && sim.now() < cut + SimMillis(20000)) {
    sim.run_for(SimMillis(100));
  }
  const size_t second = routes_here(sim, taker, key) ? taker : third;
  const size_t other = second == taker ? third : taker;
  ASSERT_TRUE(routes_here(sim, second, key));
  ASSERT_TRUE(ask(sim, other, key, true).seen);
  ASSERT_GT(sim.loop(second).activations(), 0u);

  // The new owner hears of the heal a second late.
  sim.gossip_delay[second] = SimMillis(1000);
  sim.heal();
  const SteadyInstant healed = sim.now();
  while (!routes_here(sim, first, key) && sim.now() < healed + SimMillis(5000)) sim.run_for(SimMillis(5));
  ASSERT_TRUE(routes_here(sim, first, key));
  // The two owners fence each other's rounds while their views differ: an
  // increment is asked again until one is acknowledged.
  const SimOp* write = &ask(sim, first, key, true);
  for (int attempt = 0; attempt < 5 && !write->seen; ++attempt) write = &ask(sim, first, key, true);
  ASSERT_TRUE(write->seen);
  ASSERT_TRUE(routes_here(sim, second, key)) << "the lagging member saw the heal before the scenario needs";

  const SimOp& read = ask(sim, second, key, false);
  ASSERT_TRUE(read.answered);
  EXPECT_TRUE(!read.seen || saw(read, write->tag)) << "a read after the write missed it";
}

}  // namespace
}  // namespace quorl::testing
