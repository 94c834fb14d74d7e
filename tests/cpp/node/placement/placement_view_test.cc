/*
 * Feeds successive member lists and hosted types to a PlacementView and checks the rings it keeps,
 * the ranges it says this node gains, and the candidates and owners read from them. The calls on
 * one view build on each other: a recompute plans from the ring that the previous one left, and
 * its changes stay pending until retired. Expected results come from the ring functions
 * themselves, sampled over numbered keys. The Transfers fake decides whether a pending change
 * still holds its keys to the ring before it.
 */
#include "node/placement/placement_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/placement/ring_point.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;
using S = MemberStatus;

// The pairs are taken by value so that the node ids can be moved out of them; the middle field of
// the row stays value-initialized.
std::vector<MemberRow> rows(std::vector<std::pair<NodeId, MemberStatus>> members) {
  std::vector<MemberRow> out;
  for (auto& [node, status] : members) out.push_back({std::move(node), {}, status});
  return out;
}

std::vector<MemberRow> alive(std::initializer_list<uint64_t> numbers) {
  std::vector<MemberRow> out;
  for (const uint64_t n : numbers) out.push_back({host(n), {}, S::alive});
  return out;
}

std::string numbered_key(int i) { return "key-" + std::to_string(i); }

// Inbound transfers that hold back the keys of the changes given to them.
class Transfers : public InboundTransfers {
 public:
  // Pairs the ring before the change with the ranges gained, so a key inside them is looked up
  // where it was before. One replica and a threshold of one match the hosted type of the test that
  // holds a change.
  void hold(const PlacementChange& change) {
    TypePlacement placement;
    placement.actor = change.actor;
    placement.ring = change.previous;
    placement.ranges = change.ranges;
    placement.replicas = 1;
    placement.threshold = 1;
    // The change is copied in, as placement_of later finds it by its value.
    running_.emplace_back(change, std::move(placement));
  }

  // Compares whole changes, so an equal copy finds the placement too. The pointer leads into
  // running_, and a later hold may move the elements and leave it dangling. Null means that the
  // change is not held.
  const TypePlacement* placement_of(const PlacementChange& change) const override {
    for (const auto& [held, placement] : running_) {
      if (held == change) return &placement;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<PlacementChange, TypePlacement>> running_;
};

// Holds nothing, so placement_of answers null and the keys follow the current ring even while
// changes are pending in the view.
const Transfers kNoTransfers;

// The first recompute of a view starts from an empty ring, so the previous ring has no members and
// the gain is the whole ring. The types are given as B, then A, and the changes come back ordered
// by actor. With a single member, a count of 1 and no count at all give the same result.
TEST(PlacementView, ALoneMemberGainsTheWholeRingForEveryHostedType) {
  PlacementView view(host(1));
  const auto changes = view.recompute(alive({1}), {{"m:B", std::nullopt}, {"m:A", 1}});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].actor, "m:A");
  EXPECT_EQ(changes[1].actor, "m:B");
  for (const PlacementChange& change : changes) {
    EXPECT_TRUE(change.previous.members().empty());
    EXPECT_EQ(change.next, *view.ring());
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(any_contains(change.ranges, key_point(change.actor, numbered_key(i))));
  }
  EXPECT_FALSE(view.clustered());
}

// Three recomputes run on one view: alone, joined by hosts 2 to 4, then without host 2. The
// changes of the last two are compared key by key with what the rings say.
TEST(PlacementView, TheRangesGainedAreExactlyTheKeysThatMoveHere) {
  const HostedTypes hosted{{"m:A", 1}};
  PlacementView view(host(1));
  view.recompute(alive({1}), hosted);
  // Joining a cluster: gained from the ring of the others.
  const auto joined = view.recompute(alive({1, 2, 3, 4}), hosted);
  // A member gone: gained from the ring that still held it.
  const auto shrunk = view.recompute(alive({1, 3, 4}), hosted);
  ASSERT_EQ(joined.size(), 1u);
  ASSERT_EQ(shrunk.size(), 1u);
  // Host 1 is left out of the previous ring although the view had it alone before: the keys it
  // gains on joining were held by hosts 2 to 4, and that is the ring to find them on.
  EXPECT_EQ(joined[0].previous, Ring::build({host(2), host(3), host(4)}, 128));
  EXPECT_EQ(shrunk[0].previous, joined[0].next);
  EXPECT_EQ(shrunk[0].next, *view.ring());
  for (const PlacementChange& change : {joined[0], shrunk[0]}) {
    for (int i = 0; i < 2000; ++i) {
      const Point point = key_point("m:A", numbered_key(i));
      // With one replica the list of replicas is just the owner, so a key moved here when host 1
      // is that list on the next ring and was not on the previous one.
      const bool moved_here =
          change.previous.replicas(point, 1) != std::vector<NodeId>{host(1)} &&
          change.next.replicas(point, 1) == std::vector<NodeId>{host(1)};
      // Equality checks both directions: a range too wide fails on a key that stayed elsewhere,
      // and one too narrow fails on a key that moved.
      EXPECT_EQ(any_contains(change.ranges, point), moved_here) << i;
    }
  }
  // Another member joining takes ranges away from this one: no change.
  EXPECT_TRUE(view.recompute(alive({1, 3, 4, 5}), hosted).empty());
  // The gains from being alone, from joining and from host 2 leaving. None was retired, and the
  // recompute that gained nothing added none.
  EXPECT_EQ(view.pending("m:A").size(), 3u);
}

// Three replicas on three members: each holds every key. When one leaves,
// the two left replicate what they held, and pull nothing: a pull would
// keep them receiving, and refusing writes, for nothing.
TEST(PlacementView, AMemberLeavingARingNoLargerThanTheReplicaCountGivesNothing) {
  const HostedTypes hosted{{"m:A", 3}};
  PlacementView view(host(1));
  view.recompute(alive({1, 2, 3}), hosted);
  EXPECT_TRUE(view.recompute(alive({1, 2}), hosted).empty());
}

TEST(PlacementView, StepsAddTheJoinersBeforeTheyRemoveTheLeavers) {
  const HostedTypes hosted{{"m:A", 1}};
  PlacementView view(host(1));
  // From hosts 1 and 2 to hosts 1, 3 and 4 the ring first grows to four members and then loses
  // host 2. The joins only take ranges from host 1, so they give no change of their own.
  view.recompute(alive({1, 2}), hosted);
  // With one replica this node gains only when a node leaves: the one step
  // that removes host 2 comes after hosts 3 and 4 joined.
  const auto changes = view.recompute(alive({1, 3, 4}), hosted);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].previous, Ring::build({host(1), host(2), host(3), host(4)}, 128));
  EXPECT_EQ(changes[0].next, *view.ring());
  // The type's own ring has gone through the last step too, so the next recompute plans from here.
  EXPECT_EQ(*view.type_ring("m:A"), *view.ring());
}

// Whatever joins are taken together, the changes are those of stepping one
// node at a time: the same previous and next rings and ranges.
TEST(PlacementView, JoinsTakenTogetherGiveTheChangesOfSingleSteps) {
  const struct {
    std::optional<uint64_t> replicas;
    std::initializer_list<uint64_t> before;
    std::initializer_list<uint64_t> after;
  } cases[] = {
      {3, {1, 2}, {1, 2, 3, 4, 5, 6}},         // the replica count grows with the first join
      {3, {1, 2, 3}, {1, 4, 5, 6, 7}},         // joins, then two leaves
      {std::nullopt, {1, 2}, {1, 3, 4, 5}},    // every node holds everything
      {1, {2, 3}, {1, 2, 3, 4, 5}},            // this node joins among others
  };
  for (const auto& c : cases) {
    const HostedTypes hosted{{"m:A", c.replicas}};
    PlacementView view(host(1));
    view.recompute(alive(c.before), hosted);
    // Copied, since the next recompute moves the type's ring on.
    const Ring start = *view.type_ring("m:A");
    const std::vector<PlacementChange> changes = view.recompute(alive(c.after), hosted);

    std::vector<PlacementChange> expected;
    Ring previous = start;
    // Replays the way from the old ring to the new one a node at a time; toggle adds a node that
    // is absent and removes one that is present.
    for (const NodeId& node : Ring::changes(start, *view.ring())) {
      Ring step = previous.toggle(node, PlacementView::kPointsPerMember);
      // The replica count is capped by the members of the ring at hand, and no count means every
      // member. In the first case it is 2 on the starting ring, then 3 from the first join on.
      const auto n = [&](const Ring& ring) {
        return c.replicas ? std::min<size_t>(*c.replicas, ring.members().size()) : ring.members().size();
      };
      std::vector<PointRange> ranges = ranges_gained(previous, n(previous), step, n(step), host(1));
      // A step without a gain gives no change, yet previous still moves on, so the next change
      // starts from the ring just before it.
      if (!ranges.empty()) expected.push_back({"m:A", previous, step, std::move(ranges)});
      previous = std::move(step);
    }
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(*view.type_ring("m:A"), *view.ring());
  }
}

// A member's status decides who owns a key, not where the key lies: the ring and the candidates
// stay the same while the owner moves down the list.
TEST(PlacementView, TheOwnerIsTheFirstCandidateThatIsAliveOrSuspect) {
  const HostedTypes hosted{{"m:A", 3}};
  PlacementView view(host(1));
  view.recompute(alive({1, 2, 3, 4}), hosted);
  const std::string k = numbered_key(7);
  const auto candidates = placement_candidates(view, "m:A", k, hosted, kNoTransfers);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(placement_owner(view, "m:A", k, hosted, kNoTransfers), candidates[0]);

  const struct {
    MemberStatus first;
    MemberStatus second;
    std::optional<NodeId> owner;
  } cases[] = {
      {S::suspect, S::alive, candidates[0]},
      {S::dead, S::alive, candidates[1]},
      {S::leaving, S::suspect, candidates[1]},
      {S::left, S::dead, candidates[2]},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<NodeId, MemberStatus>> members;
    for (uint64_t n = 1; n <= 4; ++n) {
      const NodeId node = host(n);
      // Only the first two candidates take the statuses of the case and the others stay alive, so
      // with the first left and the second dead the owner is the third.
      members.emplace_back(node, node == candidates[0] ? c.first : node == candidates[1] ? c.second : S::alive);
    }
    const Ring before = *view.ring();
    EXPECT_TRUE(view.recompute(rows(members), hosted).empty());
    EXPECT_EQ(*view.ring(), before);  // the same nodes: the same ring
    EXPECT_EQ(placement_owner(view, "m:A", k, hosted, kNoTransfers), c.owner);
    EXPECT_EQ(ring_owner(view, "m:A", k, hosted), c.owner);
    EXPECT_EQ(placement_candidates(view, "m:A", k, hosted, kNoTransfers), candidates);
  }
  std::vector<std::pair<NodeId, MemberStatus>> all_dead;
  for (uint64_t n = 1; n <= 4; ++n) all_dead.emplace_back(host(n), S::dead);
  view.recompute(rows(all_dead), hosted);
  EXPECT_EQ(placement_owner(view, "m:A", k, hosted, kNoTransfers), std::nullopt);
}

// The view is computed without types, so it has planned nothing for m:A. Whether the type is
// unknown, has no count, or asks for 9 replicas of 5 members, the answer is the five members.
TEST(PlacementView, ATypeTheTableDoesNotHoldIsOnEveryNode) {
  PlacementView view(host(1));
  view.recompute(alive({1, 2, 3, 4, 5}), {});
  for (const HostedTypes& hosted : {HostedTypes{}, HostedTypes{{"m:A", std::nullopt}}, HostedTypes{{"m:A", 9}}}) {
    EXPECT_EQ(placement_candidates(view, "m:A", "k", hosted, kNoTransfers).size(), 5u);
  }
}

// A key that begins with an address is not placed by the ring but goes to the member at that
// address. Two ids share the address here, and the alive one is preferred to the suspect one.
TEST(PlacementView, APinnedKeyBelongsToTheBestMemberAtItsAddress) {
  const NodeId suspect = testing::node_id("10.0.0.9:7000", 1);
  const NodeId live = testing::node_id("10.0.0.9:7000", 2);
  PlacementView view(host(1));
  view.recompute(rows({{host(1), S::alive}, {suspect, S::suspect}, {live, S::alive}}), {});
  EXPECT_EQ(view.member_at("10.0.0.9:7000"), live);
  EXPECT_EQ(placement_candidates(view, "m:A", "@10.0.0.9:7000/k", {}, kNoTransfers), std::vector<NodeId>{live});
  EXPECT_EQ(placement_owner(view, "m:A", "@10.0.0.9:7000/k", {}, kNoTransfers), live);
  EXPECT_EQ(ring_owner(view, "m:A", "@10.0.0.9:7000/k", {}), live);

  // With no member at the address the key has no candidate; it does not fall back to the ring.
  EXPECT_TRUE(placement_candidates(view, "m:A", "@10.0.0.5:7000/k", {}, kNoTransfers).empty());
  EXPECT_EQ(placement_owner(view, "m:A", "@10.0.0.5:7000/k", {}, kNoTransfers), std::nullopt);

  view.recompute(rows({{host(1), S::alive}, {suspect, S::dead}, {live, S::left}}), {});
  // Dead ranks before left, so the address still names a member, but that member is neither alive
  // nor suspect and so owns nothing.
  EXPECT_EQ(view.member_at("10.0.0.9:7000"), suspect);
  EXPECT_EQ(placement_owner(view, "m:A", "@10.0.0.9:7000/k", {}, kNoTransfers), std::nullopt);
}

// A replica asks whether it is among a key's candidates without building
// the list: the answer is the list's, for ring keys, pinned keys, a type
// with fewer replicas than members and a view without a ring.
TEST(PlacementView, BeingACandidateAgreesWithTheListOfCandidates) {
  const NodeId pinned = testing::node_id("10.0.0.9:7000", 1);
  PlacementView view(host(1));
  view.recompute(rows({{host(1), S::alive}, {host(2), S::alive}, {host(3), S::alive}, {pinned, S::alive}}),
                 {{"m:A", 2}});
  PlacementView ringless(host(1));
  // host(7) is a member of neither view, so it stands for a node that no list holds.
  const std::vector<NodeId> nodes{host(1), host(2), host(3), pinned, host(7)};
  for (const PlacementView* placement : {&view, &ringless}) {
    for (const std::string actor : {"m:A", "m:B"}) {
      for (const std::string& k : {numbered_key(1), numbered_key(2), numbered_key(3), numbered_key(4),
                                   std::string("@10.0.0.9:7000/k"), std::string("@10.0.0.5:7000/k")}) {
        // m:B was not among the types given to recompute, which covers a type that the view has no
        // plan for.
        const HostedTypes hosted{{"m:A", 2}, {"m:B", std::nullopt}};
        const std::vector<NodeId> candidates = ring_candidates(*placement, actor, k, hosted);
        for (const NodeId& node : nodes) {
          SCOPED_TRACE(actor + " " + k);
          const bool listed = std::find(candidates.begin(), candidates.end(), node) != candidates.end();
          // An empty list gives yes for whichever node is asked about, as with the key pinned to
          // an address that no member has; otherwise the answer is whether the list holds the
          // node.
          EXPECT_EQ(ring_candidate_or_none(*placement, actor, k, hosted, node), candidates.empty() || listed);
        }
      }
    }
  }
}

// Without a node of its own the view has nobody to gain ranges for, but it still moves the type's
// ring along, so a client can route keys by it.
TEST(PlacementView, AClientsViewPlansNothing) {
  PlacementView view(std::nullopt);
  EXPECT_TRUE(view.recompute(alive({1, 2}), {{"m:A", 1}}).empty());
  ASSERT_NE(view.type_ring("m:A"), nullptr);
  EXPECT_EQ(*view.type_ring("m:A"), *view.ring());
  EXPECT_TRUE(view.recompute(alive({1, 2, 3}), {{"m:A", 1}}).empty());
  EXPECT_EQ(placement_candidates(view, "m:A", "k", {{"m:A", 1}}, kNoTransfers).size(), 1u);
}

// A node restarted under a new incarnation, or one whose program hosts a
// type after the join, holds nothing of the type: it gains every range it
// replicates, to be pulled from the other members.
TEST(PlacementView, ATypeFirstHostedInAClusterGainsEveryRangeItReplicates) {
  PlacementView view(host(1));
  EXPECT_TRUE(view.recompute(alive({1, 2, 3}), {}).empty());
  const std::vector<PlacementChange> changes = view.recompute(alive({1, 2, 3}), {{"m:A", 2}});
  ASSERT_FALSE(changes.empty());
  for (const PlacementChange& change : changes) {
    // Host 1 is in the member list from the start, yet the change begins from a ring without it,
    // so the ranges count as gained and not as already held.
    EXPECT_FALSE(change.previous.has_member(host(1)));
    EXPECT_EQ(change.next, *view.ring());
  }
  EXPECT_EQ(*view.type_ring("m:A"), *view.ring());
  // The type's ring has caught up with the view's, so the same input does not plan the gain a
  // second time.
  EXPECT_TRUE(view.recompute(alive({1, 2, 3}), {{"m:A", 2}}).empty());
}

TEST(PlacementView, WithoutMembersThereIsNoRingAndNoOwner) {
  PlacementView view(host(1));
  view.recompute(alive({1, 2}), {{"m:A", 1}});
  EXPECT_TRUE(view.recompute({}, {{"m:A", 1}}).empty());
  EXPECT_FALSE(view.ring().has_value());
  EXPECT_TRUE(placement_candidates(view, "m:A", "k", {}, kNoTransfers).empty());
  EXPECT_EQ(placement_owner(view, "m:A", "k", {}, kNoTransfers), std::nullopt);
  EXPECT_EQ(ring_owner(view, "m:A", "k", {}), std::nullopt);
  // The view met another member earlier, and losing them all does not undo that; a view that only
  // ever saw itself answers false.
  EXPECT_TRUE(view.clustered());
}

TEST(PlacementView, KeysInTransitAreRoutedByThePreviousRingUntilRetired) {
  const HostedTypes hosted{{"m:A", 1}};
  PlacementView view(host(1));
  // The first change gains the ring from nobody and the second from host 2. Only the second is
  // held by the transfers, so in_transit is false for the first although both are pending.
  const auto lone = view.recompute(alive({1}), hosted);
  const auto joined = view.recompute(alive({1, 2}), hosted);
  ASSERT_EQ(joined.size(), 1u);
  Transfers transfers;
  transfers.hold(joined[0]);

  int held = 0;
  for (int i = 0; i < 500; ++i) {
    const std::string k = numbered_key(i);
    const bool moving = any_contains(joined[0].ranges, key_point("m:A", k));
    held += moving;
    EXPECT_EQ(in_transit(view, transfers, joined[0], "m:A", k), moving);
    EXPECT_FALSE(in_transit(view, transfers, lone[0], "m:A", k));
    // The gained keys are still on the ring before the join, all host 2's.
    EXPECT_EQ(placement_owner(view, "m:A", k, hosted, transfers), host(2)) << k;
    EXPECT_EQ(placement_candidates(view, "m:A", k, hosted, transfers), std::vector<NodeId>{host(2)});
    // The two owners differ for just the moving keys: the new ring gives them to host 1, while the
    // held change keeps them with host 2.
    EXPECT_EQ(ring_owner(view, "m:A", k, hosted), moving ? host(1) : host(2));
  }
  // Had none of the 500 keys been in the gained ranges, the loop would have passed without testing
  // a key in transit.
  EXPECT_GT(held, 0);

  // The transfers still hold this change. Taking it off the view's pending list is enough to send
  // its keys by the current ring.
  view.retire(joined[0]);
  EXPECT_EQ(view.pending("m:A"), lone);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(placement_owner(view, "m:A", numbered_key(i), hosted, transfers),
              ring_owner(view, "m:A", numbered_key(i), hosted));
  }
}

}  // namespace
}  // namespace quorl
