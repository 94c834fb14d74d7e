// Placement over many keys: load spread, and the ranges a node gains in a
// membership step against a recomputation point by point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "core/placement/ring.h"
#include "core/base/xorshift.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;

constexpr size_t kPoints = 128;

Ring ring_of_hosts(uint64_t first, uint64_t last) {
  std::vector<NodeId> nodes;
  for (uint64_t i = first; i <= last; ++i) nodes.push_back(host(i));
  return Ring::build(nodes, kPoints);
}

// The largest share of keys any node owns, over the mean share.
double owner_imbalance(const Ring& ring, int keys) {
  std::map<NodeId, int, NodeIdLess> owned;
  for (int key = 0; key < keys; ++key) {
    ++owned[ring.replicas(key_point("m:Counter", "user-" + std::to_string(key)), 1)[0]];
  }
  int largest = 0;
  for (const auto& [node, count] : owned) largest = std::max(largest, count);
  const double mean = static_cast<double>(keys) / static_cast<double>(ring.members().size());
  return largest / mean;
}

TEST(Placement, LoadImbalanceWith128PointsPerNode) {
  constexpr int kKeys = 200000;
  std::printf("owner load imbalance (largest share / mean), %zu points per node, %d keys:\n",
              kPoints, kKeys);
  for (uint64_t nodes : {3, 10, 50}) {
    const double imbalance = owner_imbalance(ring_of_hosts(1, nodes), kKeys);
    std::printf("  %2llu nodes: %.3f\n", static_cast<unsigned long long>(nodes), imbalance);
    // With 128 points a node, no node should own half as much again as its share.
    EXPECT_LT(imbalance, 1.5) << nodes << " nodes";
  }
}

// Whether `node` is among the n replicas of `point` on `ring`.
bool replicates(const Ring& ring, Point point, const NodeId& node, size_t n) {
  const std::vector<NodeId> replicas = ring.replicas(point, n);
  return std::find(replicas.begin(), replicas.end(), node) != replicas.end();
}

// Checks ranges_gained(before, n, after, n, node) at both ends of every stretch
// between two points of either ring (the replicas are constant on each) and
// at random points.
void expect_gained_matches(const Ring& before, const Ring& after, const NodeId& node, size_t n) {
  const std::vector<PointRange> gained = ranges_gained(before, n, after, n, node);
  std::vector<Point> probes;
  for (const Ring* ring : {&before, &after}) {
    for (Point point : ring->points()) {
      probes.push_back(point);
      probes.push_back(point + 1);
    }
  }
  Xorshift64 rng = Xorshift64::seeded(n);
  for (int i = 0; i < 2000; ++i) probes.push_back(rng.next());
  probes.push_back(0);
  probes.push_back(~Point{0});
  size_t mismatches = 0;
  size_t gained_points = 0;
  for (Point point : probes) {
    const bool expected = replicates(after, point, node, n) && !replicates(before, point, node, n);
    gained_points += expected;
    mismatches += any_contains(gained, point) != expected;
  }
  EXPECT_EQ(mismatches, 0u) << "node " << *node.address << " n " << n;
  EXPECT_EQ(gained.empty(), gained_points == 0) << "node " << *node.address << " n " << n;
}

TEST(Placement, GainedRangesMatchAPointByPointRecomputation) {
  const Ring five = ring_of_hosts(1, 5);
  const struct {
    const char* name;
    Ring before;
    Ring after;
  } steps[] = {
      {"a node joins", five, five.toggle(host(6), kPoints)},
      {"a node leaves", five, five.toggle(host(3), kPoints)},
      {"from nothing", Ring(), ring_of_hosts(1, 1)},
      {"to one node", ring_of_hosts(1, 2), ring_of_hosts(2, 2)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (size_t n : {1, 2, 3, 10}) {
      for (uint64_t i = 1; i <= 6; ++i) expect_gained_matches(step.before, step.after, host(i), n);
    }
  }
}

TEST(Placement, StepsGainWhatTheWholeChangeGains) {
  // Two joins and a leave, one step at a time: every step's gains match a
  // recomputation, and each step moves exactly one node.
  const Ring before = ring_of_hosts(1, 4);
  const Ring after = before.toggle(host(7), kPoints).toggle(host(8), kPoints).toggle(host(2), kPoints);
  const std::vector<NodeId> changes = Ring::changes(before, after);
  ASSERT_EQ(changes.size(), 3u);
  Ring previous = before;
  for (const NodeId& node : changes) {
    const Ring step = previous.toggle(node, kPoints);
    const size_t changed = std::max(step.members().size(), previous.members().size()) -
                           std::min(step.members().size(), previous.members().size());
    EXPECT_EQ(changed, 1u);
    for (uint64_t i = 1; i <= 8; ++i) expect_gained_matches(previous, step, host(i), 3);
    previous = step;
  }
  EXPECT_EQ(previous, after);
}

}  // namespace
}  // namespace quorl
