/*
 * Checks the placement ring: which nodes hold a key's point, which ranges of points a node holds,
 * and what changes when the member set does. Several tests reach the same answer in two ways, such
 * as a lookup against std::lower_bound or ranges() against replicas(). Points run over the whole
 * 64-bit circle, so the cases keep returning to 0, kTop and ranges that wrap. The last tests cover
 * addresses embedded in key names, and TypePlacement, which decides whether a point has too few
 * complete replicas.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/placement/pinned_key.h"
#include "core/placement/ring.h"
#include "core/placement/ring_stretches.h"
#include "core/placement/type_placement.h"
#include "core/base/xorshift.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;
using testing::node_id;

constexpr Point kTop = std::numeric_limits<Point>::max();
// One past kTop does not fit in 64 bits; it serves as the exclusive end of an interval that
// reaches the top of the circle.
constexpr unsigned __int128 kRingSize = static_cast<unsigned __int128>(1) << 64;

// Starts from an empty ring and toggles each node in. toggle also removes a node already present,
// so a node listed twice would end up outside the ring.
Ring ring_of(std::initializer_list<NodeId> nodes, size_t count = 16) {
  Ring ring;
  for (const NodeId& node : nodes) ring = ring.toggle(node, count);
  return ring;
}

TEST(Ring, OwnerIsTheFirstPointAtOrAfterTheKeyWrapping) {
  const Ring ring = ring_of({host(1), host(2), host(3)});
  const auto& points = ring.points();
  ASSERT_EQ(points.size(), 48u);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  // Above every point: the node of the lowest point.
  EXPECT_EQ(ring.replicas(points.back() + 1, 1), std::vector<NodeId>{ring.owner(0)});
  // Exactly at a point, and just below it: that point's node.
  for (size_t i : {0, 7, 47}) {
    EXPECT_EQ(ring.replicas(points[i], 1)[0], ring.owner(i));
    EXPECT_EQ(ring.replicas(points[i] - 1, 1)[0], ring.owner(i));
  }
}

TEST(Ring, LookupMatchesASearchOfThePoints) {
  Xorshift64 rng = Xorshift64::seeded(3);
  // With 13 nodes these counts give rings of 13, 26, 91 and 1664 points.
  for (size_t count : {1, 2, 7, 128}) {
    std::vector<NodeId> nodes;
    for (uint64_t i = 1; i <= 13; ++i) nodes.push_back(host(i));
    const Ring ring = Ring::build(nodes, count);
    const auto& points = ring.points();
    std::vector<Point> probes{0, kTop};
    for (Point point : points) probes.insert(probes.end(), {point - 1, point, point + 1});
    for (int i = 0; i < 1000; ++i) probes.push_back(rng.next());
    for (Point probe : probes) {
      const auto at = std::lower_bound(points.begin(), points.end(), probe);
      // A probe past the last point belongs to the first one, index 0.
      const size_t index = at == points.end() ? 0 : static_cast<size_t>(at - points.begin());
      ASSERT_EQ(ring.replicas(probe, 1)[0], ring.owner(index)) << count << " points, at " << probe;
    }
  }
}

// A pass places each stretch once: every point of a stretch must get the
// same replicas on every ring cut, and lie in the same ranges cut.
TEST(RingStretches, EveryPointOfAStretchHasTheSameReplicasAndRanges) {
  Xorshift64 rng = Xorshift64::seeded(5);
  const Ring small = ring_of({host(1), host(2)});
  const Ring large = Ring::build({host(1), host(2), host(3), host(4)}, 128);
  // Two random ranges, one that wraps through 0, one whose equal ends mean the whole ring, and one
  // plain range.
  const std::vector<PointRange> ranges{{rng.next(), rng.next()}, {kTop - 5, 7}, {42, 42}, {100, 200}};
  RingStretches stretches;
  // The cuts from both rings and the ranges are collected first; seal() comes after the last cut
  // and before the first index_of() or count().
  stretches.cut_at(small);
  stretches.cut_at(large);
  stretches.cut_at(ranges);
  stretches.seal();
  std::vector<Point> probes{0, 1, kTop};
  for (const Ring* ring : {&small, &large}) {
    for (Point point : ring->points()) probes.insert(probes.end(), {point - 1, point, point + 1});
  }
  for (const PointRange& range : ranges) {
    for (Point point : {range.start, range.end}) probes.insert(probes.end(), {point - 1, point, point + 1});
  }
  for (int i = 0; i < 5000; ++i) probes.push_back(rng.next());
  // What a stretch's first probe found, for the others to match.
  std::map<size_t, std::pair<std::vector<std::vector<NodeId>>, std::vector<bool>>> seen;
  std::set<size_t> indices;
  for (Point probe : probes) {
    const size_t index = stretches.index_of(probe);
    ASSERT_LT(index, stretches.count());
    indices.insert(index);
    std::vector<bool> inside;
    for (const PointRange& range : ranges) inside.push_back(range.contains(probe));
    auto found = std::make_pair(std::vector{small.replicas(probe, 2), large.replicas(probe, 3)}, inside);
    const auto [first, fresh] = seen.emplace(index, found);
    if (!fresh) {
      ASSERT_EQ(first->second, found) << "at " << probe << ", stretch " << index;
    }
  }
  // The probes on both sides of every cut met every stretch.
  EXPECT_EQ(indices.size(), stretches.count());
}

TEST(Ring, VisitReplicasWalksLikeReplicasAndStops) {
  const Ring ring = ring_of({host(1), host(2), host(3), host(4)});
  const Point point = key_point("m:T", "k");
  std::vector<NodeId> visited;
  ring.visit_replicas(point, 3, [&](const NodeId& node) {
    visited.push_back(node);
    return true;
  });
  EXPECT_EQ(visited, ring.replicas(point, 3));
  visited.clear();
  // Returning false ends the walk after the node just visited, so one node is seen although three
  // were asked for.
  ring.visit_replicas(point, 3, [&](const NodeId& node) {
    visited.push_back(node);
    return false;
  });
  EXPECT_EQ(visited, ring.replicas(point, 1));
}

TEST(Ring, ReplicasAreDistinctAndCappedByTheMembers) {
  const Ring ring = ring_of({host(1), host(2), host(3)});
  for (Point point : {Point{0}, Point{1} << 63, kTop}) {
    std::vector<NodeId> all = ring.replicas(point, 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], ring.replicas(point, 1)[0]);
    // The walk order depends on the point, so the members are compared after sorting.
    std::sort(all.begin(), all.end(), NodeIdLess{});
    EXPECT_EQ(all, (std::vector<NodeId>{host(1), host(2), host(3)}));
  }
  EXPECT_TRUE(ring.replicas(5, 0).empty());
  EXPECT_TRUE(Ring().replicas(5, 3).empty());
  const Ring alone = ring_of({host(4)});
  for (Point point : {Point{0}, Point{12345}, kTop}) {
    EXPECT_EQ(alone.replicas(point, 3), std::vector<NodeId>{host(4)});
  }
}

TEST(Ring, WalksTakeEachMemberOnceWhateverTheirLength) {
  // Short and long walks over small and large rings keep their distinct
  // nodes apart in different ways; each shorter list is a prefix of a longer.
  for (uint64_t members : {40, 80}) {
    std::vector<NodeId> nodes;
    for (uint64_t i = 1; i <= members; ++i) nodes.push_back(host(i));
    const Ring ring = Ring::build(nodes, 8);
    std::sort(nodes.begin(), nodes.end(), NodeIdLess{});
    for (int k = 0; k < 20; ++k) {
      const Point point = key_point("m:T", std::to_string(k));
      std::vector<NodeId> all = ring.replicas(point, members);
      ASSERT_EQ(all.size(), members);
      for (size_t n : {1, 3, 16, 17, 30}) {
        // The longest prefix, 30, stays below the smaller member count of 40, so begin() + n is
        // inside the list.
        EXPECT_EQ(ring.replicas(point, n), std::vector<NodeId>(all.begin(), all.begin() + n));
      }
      std::sort(all.begin(), all.end(), NodeIdLess{});
      EXPECT_EQ(all, nodes);
    }
  }
}

TEST(Ring, EqualPointsGoInRingOrder) {
  // No address hashes as "None", so these two nodes hold the very same
  // points; the absent address counts as empty and comes first.
  const NodeId absent = node_id(std::nullopt, 5);
  const NodeId named = node_id("None", 5);
  for (const Ring& ring : {ring_of({absent, named}), ring_of({named, absent})}) {
    ASSERT_EQ(ring.points().size(), 32u);
    // Equal points lie side by side, so the 32 points form 16 pairs, each with the absent address
    // first whichever node was added first.
    for (size_t i = 0; i < ring.points().size(); i += 2) {
      EXPECT_EQ(ring.points()[i], ring.points()[i + 1]);
      EXPECT_EQ(ring.owner(i), absent);
      EXPECT_EQ(ring.owner(i + 1), named);
      EXPECT_EQ(ring.replicas(ring.points()[i], 2), (std::vector<NodeId>{absent, named}));
    }
  }
}

TEST(Ring, DependsOnlyOnTheMemberSet) {
  const Ring forward = ring_of({host(1), host(2), host(3), host(4)});
  const Ring backward = ring_of({host(4), host(3), host(2), host(1)});
  // host(1) is listed twice: build() keeps one copy, where two toggles would have cancelled out.
  const Ring built = Ring::build({host(3), host(1), host(4), host(2), host(1)}, 16);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward, built);
  EXPECT_EQ(forward.members(), (std::vector<NodeId>{host(1), host(2), host(3), host(4)}));
  // Toggling a member twice gives the ring back.
  EXPECT_EQ(forward.toggle(host(2), 16).toggle(host(2), 16), forward);
  EXPECT_EQ(forward.toggle(host(2), 16), ring_of({host(1), host(3), host(4)}));
  EXPECT_FALSE(forward.toggle(host(2), 16).has_member(host(2)));
  EXPECT_EQ(forward.toggle(host(9), 16).toggle(host(9), 16), forward);
}

TEST(Ring, RangesOfTheOnlyMemberAreTheWholeRing) {
  const Ring ring = ring_of({host(1)});
  // A range with equal ends is the whole circle. With one member and one replica it starts and
  // ends at the ring's last point.
  EXPECT_EQ(ring.ranges(host(1), 1), (std::vector<PointRange>{{ring.points().back(),
                                                               ring.points().back()}}));
  EXPECT_TRUE(ring.ranges(host(2), 1).empty());
  EXPECT_TRUE(ring.ranges(host(1), 0).empty());
}

TEST(Ring, RangesCoverExactlyTheHeldKeys) {
  // The second ring's two nodes hold the very same points (see
  // EqualPointsGoInRingOrder): the later of two equal points has no keys.
  const NodeId absent = node_id(std::nullopt, 5);
  const NodeId named = node_id("None", 5);
  const struct {
    Ring ring;
    NodeId node;
  } cases[] = {
      {ring_of({host(1), host(2), host(3), host(4)}, 8), host(2)},
      {ring_of({absent, named}), absent},
      {ring_of({absent, named}), named},
  };
  for (const auto& [ring, node] : cases) {
    // 3 replicas are more than the two-node rings can give, so there every point is held by both
    // nodes.
    for (size_t n : {1, 2, 3}) {
      const std::vector<PointRange> ranges = ring.ranges(node, n);
      // A range that wraps comes first; the others follow in point order.
      for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i].start, ranges[i].end);
      for (size_t i = 0; i < ring.points().size(); ++i) {
        // The replicas change only just after a ring point. The point itself is the last key of
        // one stretch and the point plus 1 the first key of the next, so these probes cover both
        // edges of a range.
        for (Point point : {ring.points()[i], ring.points()[i] + 1}) {
          const std::vector<NodeId> replicas = ring.replicas(point, n);
          const bool held = std::find(replicas.begin(), replicas.end(), node) != replicas.end();
          EXPECT_EQ(any_contains(ranges, point), held)
              << *node.address << " n " << n << " point " << point;
        }
      }
    }
  }
}

TEST(PointRange, ContainsWithWrap) {
  // A range leaves out its start and includes its end: {10, 20} holds 11 to 20.
  EXPECT_TRUE((PointRange{10, 20}.contains(11)));
  EXPECT_TRUE((PointRange{10, 20}.contains(20)));
  EXPECT_FALSE((PointRange{10, 20}.contains(10)));
  // When the start is above the end the range passes through 0: {20, 10} holds 21 to kTop and 0 to
  // 10, so 15 is outside.
  EXPECT_TRUE((PointRange{20, 10}.contains(kTop)));
  EXPECT_TRUE((PointRange{20, 10}.contains(0)));
  EXPECT_FALSE((PointRange{20, 10}.contains(15)));
  EXPECT_TRUE((PointRange{5, 5}.contains(5)));
}

TEST(PointRange, Normalize) {
  using Intervals = std::vector<PointInterval>;
  // Intervals include their start and exclude their end, so both ends move up by one: {10, 20}
  // becomes [11, 21).
  EXPECT_EQ(normalize_ranges({{10, 20}}), (Intervals{{11, 21}}));
  // A wrapping range splits at 0: keys 0 to 10 become [0, 11) and keys 21 to kTop become [21,
  // 2^64).
  EXPECT_EQ(normalize_ranges({{20, 10}}), (Intervals{{0, 11}, {21, kRingSize}}));
  EXPECT_EQ(normalize_ranges({{5, 5}}), (Intervals{{0, kRingSize}}));
  // Here start + 1 is already 2^64, so the upper part is empty, and it is kept as an empty
  // interval.
  EXPECT_EQ(normalize_ranges({{kTop, 3}}), (Intervals{{0, 4}, {kRingSize, kRingSize}}));
  EXPECT_EQ(normalize_ranges({{30, 40}, {1, 2}}), (Intervals{{2, 3}, {31, 41}}));
}

TEST(PointRange, IntervalsBackToRanges) {
  using Ranges = std::vector<PointRange>;
  EXPECT_EQ(intervals_to_ranges({}), Ranges{});
  // Going back, both ends move down by one: 0 - 1 wraps to kTop, and 2^64 - 1 is kTop too.
  EXPECT_EQ(intervals_to_ranges({{0, kRingSize}}), (Ranges{{kTop, kTop}}));
  // The first interval starts at 0 and the last ends at 2^64, so they join into the one wrapping
  // range {20, 10}, which is put first.
  EXPECT_EQ(intervals_to_ranges({{0, 11}, {15, 17}, {21, kRingSize}}),
            (Ranges{{20, 10}, {14, 16}}));
  EXPECT_EQ(intervals_to_ranges({{0, 11}}), (Ranges{{kTop, 10}}));
  EXPECT_EQ(intervals_to_ranges({{11, 21}}), (Ranges{{10, 20}}));
}

TEST(RangesGained, IdenticalRingsGainNothing) {
  const Ring ring = ring_of({host(1), host(2), host(3)});
  EXPECT_TRUE(ranges_gained(ring, 2, ring, 2, host(1)).empty());
}

TEST(RangesGained, TheFirstMemberGainsTheWholeRing) {
  // The whole ring comes out as {kTop, kTop} here, while Ring::ranges gives it with the ring's
  // last point as both ends; the two mean the same.
  EXPECT_EQ(ranges_gained(Ring(), 0, ring_of({host(1)}), 1, host(1)),
            (std::vector<PointRange>{{kTop, kTop}}));
}

TEST(RangesGained, AJoinerGainsWhatItNowReplicates) {
  const Ring before = ring_of({host(1), host(2)}, 8);
  const Ring after = before.toggle(host(3), 8);
  // The joiner held nothing before, so its gain is everything it holds now, in the same form and
  // order that ranges() gives.
  EXPECT_EQ(ranges_gained(before, 2, after, 2, host(3)), after.ranges(host(3), 2));
  // The nodes that were there gain nothing when a node joins.
  EXPECT_TRUE(ranges_gained(before, 2, after, 2, host(1)).empty());
}

// Three replicas on a ring of three: each member holds every range. When
// one leaves, the two left hold two replicas of everything, which they had.
TEST(RangesGained, TheMembersLeftGainNothingWhenTheReplicaCountShrinksWithTheRing) {
  const Ring before = ring_of({host(1), host(2), host(3)}, 8);
  const Ring after = before.toggle(host(3), 8);
  EXPECT_TRUE(ranges_gained(before, 3, after, 2, host(1)).empty());
}

TEST(RingChanges, JoinersFirstThenLeavers) {
  const Ring before = ring_of({host(1), host(2)});
  const Ring after = ring_of({host(2), host(3)});
  EXPECT_EQ(Ring::changes(before, after), (std::vector<NodeId>{host(3), host(1)}));
  EXPECT_TRUE(Ring::changes(after, after).empty());
  // Within a group, in ring order.
  EXPECT_EQ(Ring::changes(Ring(), ring_of({host(2), host(1)})), (std::vector<NodeId>{host(1), host(2)}));
}

TEST(PinnedKey, NameAndAddress) {
  EXPECT_EQ(pinned_name("h:80", "k"), "@h:80/k");
  // The address runs from the @ to the first slash and is split from its port at the last colon,
  // so a:b:9 passes. Host and port must not be empty, the port must be digits, and the slash must
  // be there, though the key after it may be empty.
  const struct {
    const char* key;
    std::optional<std::string_view> address;
  } cases[] = {
      {"@h:80/k", "h:80"},         {"@h:80/", "h:80"},     {"@[::1]:80/k", "[::1]:80"},
      {"@h:80/a/b", "h:80"},       {"@a:b:9/k", "a:b:9"},  {"@:80/k", std::nullopt},
      {"@h:/k", std::nullopt},     {"@h:8a/k", std::nullopt}, {"@h:80", std::nullopt},
      {"h:80/k", std::nullopt},    {"", std::nullopt},     {"@h/k", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pinned_address(c.key), c.address) << c.key;
}

TEST(TypePlacement, NodesAreTheUnfinishedSources) {
  TypePlacement placement;
  placement.sources = {host(3), host(1), host(2)};
  placement.finished = {host(2)};
  // host(2) is finished and drops out; the rest come sorted, not in the order of sources.
  EXPECT_EQ(placement.nodes(), (std::vector<NodeId>{host(1), host(3)}));
}

TEST(TypePlacement, ShortUntilEnoughReplicasAreComplete) {
  const auto always = [](const NodeId&) { return true; };
  TypePlacement placement;
  placement.ring = ring_of({host(1), host(2), host(3)});
  placement.replicas = 3;
  placement.threshold = 2;
  const Point inside = placement.ring.points()[10];
  const Point outside = placement.ring.points()[30];
  // Holds the points after index 5 up to index 20: index 10 is inside and index 30 outside. With
  // three replicas on three nodes, each node is a replica everywhere.
  placement.ranges = {{placement.ring.points()[5], placement.ring.points()[20]}};
  EXPECT_TRUE(placement.is_short(inside, always));
  EXPECT_FALSE(placement.is_short(outside, always));
  placement.complete = {host(1)};
  EXPECT_TRUE(placement.is_short(inside, always));
  // host(1) and host(3) reach the threshold of 2. host(9) is not on the ring and so is no replica.
  placement.complete = {host(1), host(3), host(9)};
  EXPECT_FALSE(placement.is_short(inside, always));
  // On a first plan every previous replica that can still answer must be
  // complete too, whatever the threshold.
  placement.first = true;
  // host(2) can answer and is not complete, so the point is short although the threshold is met.
  EXPECT_TRUE(placement.is_short(inside, always));
  // Once host(2) cannot answer, it is not waited for.
  EXPECT_FALSE(placement.is_short(inside, [](const NodeId& node) { return node != host(2); }));
  placement.complete = {host(1), host(2), host(3)};
  EXPECT_FALSE(placement.is_short(inside, always));
  // Outside the ranges whatever is complete.
  placement.complete.clear();
  EXPECT_FALSE(placement.is_short(outside, always));
  // With no ranges nothing is short.
  placement.ranges.clear();
  EXPECT_FALSE(placement.is_short(inside, always));
}

TEST(TypePlacement, WithoutPreviousReplicasShortWhenTheThresholdIsNotZero) {
  TypePlacement placement;
  // Equal ends cover the whole ring, so 123 is inside. The default ring has no members, so 0
  // replicas are complete: short against a threshold of 1, not against 0.
  placement.ranges = {{7, 7}};
  placement.threshold = 1;
  const auto always = [](const NodeId&) { return true; };
  EXPECT_TRUE(placement.is_short(123, always));
  placement.threshold = 0;
  EXPECT_FALSE(placement.is_short(123, always));
}

}  // namespace
}  // namespace quorl
