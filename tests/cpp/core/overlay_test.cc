/*
 * Drives an Overlay by hand, one message or view change at a time, and compares the effects it
 * returns with the list expected. No message leaves the test: a peer's answer is simulated by
 * another call to handle, so the state under test is the two views of one Overlay and its random
 * generator. Where the seed decides who is chosen, the checks ask for membership in a view instead
 * of a fixed node. The later cases pin how many numbers the sampling draws, and that a seed
 * repeats a whole run.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/membership/overlay.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;

const NodeId kSelf = host(1);
// overlay_with puts these two into the active view first, so a test that asks for two active nodes
// can name both. Hosts 50 to 52 below are not among the nodes it adds in these tests.
const NodeId kPeerA = host(2);
const NodeId kPeerB = host(3);
const NodeId kJ = host(50);
const NodeId kS = host(51);
const NodeId kO = host(52);

constexpr uint64_t kSeed = 42;

// Wraps the message in the variant the expected lists hold, so that a list can be compared as a
// whole, order included.
OverlayEffect send(const NodeId& to, OverlayMessage message) {
  return Send<OverlayMessage>{to, std::move(message)};
}

bool contains(const std::vector<NodeId>& nodes, const NodeId& node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// An overlay whose active view holds hosts 2.. and passive view hosts 100..
Overlay overlay_with(size_t active, size_t passive, OverlaySizes sizes = {}) {
  Overlay overlay(kSelf, sizes, kSeed);
  // The effects these calls return are dropped, so the lists a test compares hold only what its
  // own call caused.
  for (uint64_t i = 0; i < active; ++i) overlay.add_active(host(2 + i));
  for (uint64_t i = 0; i < passive; ++i) overlay.add_passive(host(100 + i));
  return overlay;
}

TEST(Overlay, JoinIsTakenInAnsweredAndSpread) {
  Overlay overlay = overlay_with(2, 0);
  // The joiner is left out of the spread, also in the second call when it is already active; that
  // call lacks only the PeerUp.
  EXPECT_EQ(overlay.handle(kJ, Join{}),
            (OverlayEffects{PeerUp{kJ}, send(kJ, NeighborReply{true}),
                            send(kPeerA, ForwardJoin{kJ, 6}), send(kPeerB, ForwardJoin{kJ, 6})}));
  // A joiner already active is answered and spread again.
  EXPECT_EQ(overlay.handle(kJ, Join{}),
            (OverlayEffects{send(kJ, NeighborReply{true}), send(kPeerA, ForwardJoin{kJ, 6}),
                            send(kPeerB, ForwardJoin{kJ, 6})}));
}

TEST(Overlay, JoinAtAFullViewEvictsARandomActiveNode) {
  Overlay overlay = overlay_with(5, 0);
  const std::vector<NodeId> before = overlay.active();
  const OverlayEffects effects = overlay.handle(kJ, Join{});
  // Guards the fixed positions read below. With the reply and the five forward joins the whole
  // list has nine effects.
  ASSERT_GE(effects.size(), 4u);
  const auto& disconnect = std::get<Send<OverlayMessage>>(effects[0]);
  const NodeId victim = disconnect.to;
  EXPECT_EQ(disconnect.message, OverlayMessage(Disconnect{}));
  EXPECT_EQ(effects[1], OverlayEffect(PeerDown{victim}));
  EXPECT_EQ(effects[2], OverlayEffect(PeerUp{kJ}));
  EXPECT_TRUE(contains(before, victim));
  // An evicted node is kept as a passive one, so a later refill can ask it again.
  EXPECT_TRUE(contains(overlay.passive(), victim));
  EXPECT_FALSE(contains(overlay.active(), victim));
  EXPECT_EQ(overlay.active().size(), 5u);
  // The forward joins were built before the eviction: all five get one.
  EXPECT_EQ(effects.size(), 4u + 5u);
}

TEST(Overlay, ForwardJoinWalks) {
  Overlay overlay = overlay_with(2, 0);
  // At the passive walk step the joiner also enters the passive view.
  const OverlayEffects walked = overlay.handle(kPeerA, ForwardJoin{kJ, 3});
  // The sender is no candidate for the next hop, which leaves kPeerB alone of the two active nodes
  // and makes the result independent of the seed.
  EXPECT_EQ(walked, (OverlayEffects{send(kPeerB, ForwardJoin{kJ, 2})}));
  EXPECT_TRUE(contains(overlay.passive(), kJ));
  // At the end of the walk, or with no one else to walk to, this node asks
  // the joiner to be its neighbour.
  EXPECT_EQ(overlay.handle(kPeerA, ForwardJoin{kJ, 0}), (OverlayEffects{send(kJ, Neighbor{false})}));
  // The one active node is the sender, so the walk stops here with ttl 5 left.
  Overlay lone = overlay_with(1, 0);
  EXPECT_EQ(lone.handle(kPeerA, ForwardJoin{kJ, 5}), (OverlayEffects{send(kJ, Neighbor{false})}));
  // A walk for this node itself or an active node ends.
  EXPECT_TRUE(overlay.handle(kPeerA, ForwardJoin{kSelf, 4}).empty());
  EXPECT_TRUE(overlay.handle(kPeerA, ForwardJoin{kPeerB, 4}).empty());
}

TEST(Overlay, NeighborRequests) {
  // Five nodes fill the default active view, so a request without priority is turned down.
  Overlay overlay = overlay_with(5, 0);
  EXPECT_EQ(overlay.handle(kJ, Neighbor{false}), (OverlayEffects{send(kJ, NeighborReply{false})}));
  EXPECT_FALSE(contains(overlay.active(), kJ));
  // Already active: accepted without eviction.
  EXPECT_EQ(overlay.handle(kPeerA, Neighbor{false}), (OverlayEffects{send(kPeerA, NeighborReply{true})}));
  // Priority: accepted with an eviction.
  const OverlayEffects effects = overlay.handle(kJ, Neighbor{true});
  // The first two effects belong to the evicted node, which the seed picks, so only the kind of
  // the second is checked.
  ASSERT_EQ(effects.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<PeerDown>(effects[1]));
  EXPECT_EQ(effects[2], OverlayEffect(PeerUp{kJ}));
  EXPECT_EQ(effects[3], send(kJ, NeighborReply{true}));
  // Room in the view: accepted, and the node leaves the passive view.
  Overlay roomy = overlay_with(1, 2);
  // host(100) starts as a passive node; becoming active has to take it out of that view.
  EXPECT_EQ(roomy.handle(host(100), Neighbor{false}),
            (OverlayEffects{PeerUp{host(100)}, send(host(100), NeighborReply{true})}));
  EXPECT_FALSE(contains(roomy.passive(), host(100)));
}

TEST(Overlay, NeighborReplies) {
  Overlay overlay = overlay_with(1, 1);
  // A refusal leaves the node passive. An acceptance moves it to the active view, and no further
  // message is needed.
  EXPECT_TRUE(overlay.handle(host(100), NeighborReply{false}).empty());
  EXPECT_TRUE(contains(overlay.passive(), host(100)));
  EXPECT_EQ(overlay.handle(host(100), NeighborReply{true}), (OverlayEffects{PeerUp{host(100)}}));
  EXPECT_TRUE(overlay.passive().empty());
}

TEST(Overlay, DisconnectMovesTheNodeToPassiveAndRefills) {
  Overlay overlay = overlay_with(2, 1);
  // kJ is not active, so its Disconnect changes nothing and starts no refill.
  EXPECT_TRUE(overlay.handle(kJ, Disconnect{}).empty());
  const OverlayEffects effects = overlay.handle(kPeerA, Disconnect{});
  // Four free slots and two passive nodes: both are asked, in sample order.
  ASSERT_EQ(effects.size(), 3u);
  EXPECT_EQ(effects[0], OverlayEffect(PeerDown{kPeerA}));
  // One active node is left, so the requests carry no priority. The asked nodes stay passive until
  // they accept.
  for (size_t i = 1; i < 3; ++i) {
    const auto& request = std::get<Send<OverlayMessage>>(effects[i]);
    EXPECT_EQ(request.message, OverlayMessage(Neighbor{false}));
    EXPECT_TRUE(contains(overlay.passive(), request.to));
  }
  EXPECT_EQ(overlay.active(), std::vector<NodeId>{kPeerB});
  EXPECT_TRUE(contains(overlay.passive(), kPeerA));
}

TEST(Overlay, DropActive) {
  Overlay overlay = overlay_with(1, 2);
  // Not active but passive: leaves the passive view, nothing else happens.
  EXPECT_TRUE(overlay.drop_active(host(100), false).empty());
  EXPECT_EQ(overlay.passive(), std::vector<NodeId>{host(101)});
  // The last active node: the refill asks with priority.
  EXPECT_EQ(overlay.drop_active(kPeerA, false),
            (OverlayEffects{PeerDown{kPeerA}, send(host(101), Neighbor{true})}));
  // With false as the second argument the node is forgotten; it does not become passive as it does
  // after a Disconnect message.
  EXPECT_FALSE(contains(overlay.passive(), kPeerA));
  // A node may be named by a reference into a view.
  overlay.add_active(kPeerB);
  // The argument refers to the very element the call removes, so the PeerDown must still name
  // kPeerB afterwards. Only the front is compared, since refill requests may follow it.
  EXPECT_EQ(overlay.drop_active(overlay.active()[0], true).front(), OverlayEffect(PeerDown{kPeerB}));
}

TEST(Overlay, ShuffleReplyGoesToTheOriginWithTheOldPassiveView) {
  Overlay overlay = overlay_with(1, 3);
  // Copied before the call, because handling the message adds the sample to this same view. The
  // reply must hold the three old nodes and none of the four that just arrived.
  const std::vector<NodeId> before = overlay.passive();
  const std::vector<NodeId> sample{host(60), host(61), host(62), host(63)};
  const OverlayEffects effects = overlay.handle(kS, Shuffle{sample, kO, 0});
  ASSERT_EQ(effects.size(), 1u);
  const auto& reply = std::get<Send<OverlayMessage>>(effects[0]);
  // ttl 0 ends the walk here, and the answer goes to the origin in the message, not to the sender
  // kS.
  EXPECT_EQ(reply.to, kO);
  const auto& nodes = std::get<ShuffleReply>(reply.message).sample;
  EXPECT_EQ(nodes.size(), 3u);
  for (const NodeId& node : nodes) EXPECT_TRUE(contains(before, node));
  for (const NodeId& node : sample) EXPECT_TRUE(contains(overlay.passive(), node));
  EXPECT_TRUE(contains(overlay.passive(), kO));
}

TEST(Overlay, ShuffleWalksOnWhileItCan) {
  Overlay overlay = overlay_with(2, 0);
  // The sample is passed on unchanged with one ttl less, and a node on the way stores none of it.
  EXPECT_EQ(overlay.handle(kPeerA, Shuffle{{host(60)}, kO, 2}),
            (OverlayEffects{send(kPeerB, Shuffle{{host(60)}, kO, 1})}));
  EXPECT_TRUE(overlay.passive().empty());
  // Of the three nodes in the reply, this node itself and the active one are filtered out.
  overlay.handle(kPeerB, ShuffleReply{{host(70), kSelf, kPeerA}});
  EXPECT_EQ(overlay.passive(), std::vector<NodeId>{host(70)});
}

// A walk that arrives with a longer ttl than this node's own walks goes on
// as if this node had started it, so that no walk runs without end.
TEST(Overlay, AWalkGoesNoFurtherThanTheConfiguredLength) {
  // The ttl that goes out is the smaller of the arriving and the configured one, less one: a join
  // arriving with 5 is cut to 4 and leaves with 3, one arriving with 3 leaves with 2. Shuffles are
  // held to 2 here, so 4294967295 leaves as 1.
  const OverlaySizes sizes{.join_walk = 4, .passive_walk = 2};
  const struct {
    OverlayMessage arriving;
    OverlayMessage forwarded;
  } cases[] = {
      {ForwardJoin{kJ, 4294967295}, ForwardJoin{kJ, 3}},
      {ForwardJoin{kJ, 5}, ForwardJoin{kJ, 3}},
      {ForwardJoin{kJ, 3}, ForwardJoin{kJ, 2}},
      {Shuffle{{host(60)}, kO, 4294967295}, Shuffle{{host(60)}, kO, 1}},
      {Shuffle{{host(60)}, kO, 1}, Shuffle{{host(60)}, kO, 0}},
  };
  for (const auto& [arriving, forwarded] : cases) {
    // A new overlay for each row, as a walk can leave nodes in the passive view.
    Overlay overlay = overlay_with(2, 0, sizes);
    EXPECT_EQ(overlay.handle(kPeerA, arriving), (OverlayEffects{send(kPeerB, forwarded)}));
  }
}

TEST(Overlay, ShuffleSendsASampleOfBothViews) {
  // Without an active node there is no one to send to, however many passive nodes are known.
  EXPECT_TRUE(overlay_with(0, 10).shuffle().empty());
  Overlay overlay = overlay_with(2, 10);
  const OverlayEffects effects = overlay.shuffle();
  ASSERT_EQ(effects.size(), 1u);
  const auto& start = std::get<Send<OverlayMessage>>(effects[0]);
  EXPECT_TRUE(contains(overlay.active(), start.to));
  const Shuffle& shuffle = std::get<Shuffle>(start.message);
  EXPECT_EQ(shuffle.origin, kSelf);
  EXPECT_EQ(shuffle.ttl, 3u);
  // Both active nodes come first and four of the ten passive ones follow; the loops below depend
  // on this order.
  ASSERT_EQ(shuffle.sample.size(), 6u);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(contains(overlay.active(), shuffle.sample[i]));
  for (size_t i = 2; i < 6; ++i) EXPECT_TRUE(contains(overlay.passive(), shuffle.sample[i]));
}

TEST(Overlay, PassiveViewDropsARandomNodeWhenFull) {
  Overlay overlay = overlay_with(1, 5, {.active = 5, .passive = 3});
  EXPECT_EQ(overlay.passive().size(), 3u);
  // Five nodes went through three slots, so two were dropped. The newest must survive its own
  // arrival and stand last.
  EXPECT_EQ(overlay.passive().back(), host(104));
  // This node, active nodes and passive nodes are not added again.
  overlay.add_passive(kSelf);
  overlay.add_passive(kPeerA);
  overlay.add_passive(host(104));
  EXPECT_EQ(overlay.passive().size(), 3u);
  EXPECT_FALSE(contains(overlay.passive(), kPeerA));
}

// The sample algorithm: a Fisher-Yates shuffle from the end, then a prefix.
std::vector<NodeId> reference_sample(Xorshift64& rng, std::vector<NodeId> nodes, size_t k) {
  // Goes from the last position down to the second with one draw for each: five nodes take four
  // draws, modulo 5, 4, 3 and 2. The number of draws does not depend on k, since the whole list is
  // shuffled before it is cut.
  for (size_t count = nodes.size(); count >= 2; --count) {
    std::swap(nodes[count - 1], nodes[rng.next() % count]);
  }
  // min keeps resize from filling the list up with default nodes when k exceeds its length.
  nodes.resize(std::min(nodes.size(), k));
  return nodes;
}

TEST(Overlay, SampleDrawsOneNumberPerSwap) {
  // Both generators start from the same seed and must stay in step, so building the overlay may
  // not draw a number.
  Overlay overlay(kSelf, {}, kSeed);
  Xorshift64 rng = Xorshift64::seeded(kSeed);
  const std::vector<NodeId> five{host(10), host(11), host(12), host(13), host(14)};
  // A single node takes no swap and so no draw; an extra draw here would put the next comparisons
  // out of step. Asking for nine of five returns all five and still costs four draws.
  EXPECT_EQ(overlay.sample({host(10)}, 3), std::vector<NodeId>{host(10)});
  EXPECT_EQ(overlay.sample(five, 3), reference_sample(rng, five, 3));
  EXPECT_EQ(overlay.sample(five, 9), reference_sample(rng, five, 9));
  EXPECT_TRUE(overlay.sample({}, 2).empty());
}

TEST(Overlay, TheSameSeedGivesTheSameRun) {
  const auto run = [](uint64_t seed) {
    // The 28 hosts overflow both small views, so evictions draw numbers and the seed shows in the
    // result.
    Overlay overlay(kSelf, {.active = 3, .passive = 4}, seed);
    OverlayEffects all;
    for (uint64_t i = 2; i < 30; ++i) {
      const OverlayEffects effects = overlay.handle(host(i), i % 3 ? OverlayMessage(Join{})
                                                                   : OverlayMessage(Neighbor{true}));
      all.insert(all.end(), effects.begin(), effects.end());
      overlay.add_passive(host(100 + i));
    }
    const OverlayEffects shuffled = overlay.shuffle();
    all.insert(all.end(), shuffled.begin(), shuffled.end());
    return std::make_pair(all, overlay.passive());
  };
  EXPECT_EQ(run(7), run(7));
  // Catches a run that ignores the seed, which would pass the line above.
  EXPECT_NE(run(7), run(8));
}

TEST(Overlay, ViewsOfSizeZeroTakeNoNode) {
  // Nobody can be evicted from an empty view, so a join and even a request with priority must be
  // refused instead of making room.
  Overlay overlay(kSelf, {.active = 0, .passive = 0}, kSeed);
  EXPECT_EQ(overlay.handle(kJ, Join{}), (OverlayEffects{send(kJ, NeighborReply{false})}));
  EXPECT_EQ(overlay.handle(kJ, Neighbor{true}), (OverlayEffects{send(kJ, NeighborReply{false})}));
  EXPECT_TRUE(overlay.handle(kJ, NeighborReply{true}).empty());
  // A shuffle is still answered when there is nothing to offer: the origin gets an empty sample.
  EXPECT_EQ(overlay.handle(kS, Shuffle{{host(60)}, kO, 0}),
            (OverlayEffects{send(kO, ShuffleReply{})}));
  overlay.add_passive(kPeerA);
  EXPECT_TRUE(overlay.add_active(kPeerA).empty());
  EXPECT_TRUE(overlay.refill_active().empty());
  EXPECT_TRUE(overlay.shuffle().empty());
  EXPECT_TRUE(overlay.active().empty());
  EXPECT_TRUE(overlay.passive().empty());
}

}  // namespace
}  // namespace quorl
