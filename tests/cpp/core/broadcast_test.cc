/*
 * Tests how a node spreads membership records among its peers. Eager peers are sent the whole
 * record, lazy ones only an announcement of its id, and a node that misses an announced record
 * asks an announcer for it with a Graft. Messages and ticks return what is to be sent, and the
 * tests pass the time in as seconds, so nothing waits. Most tests start from with_peers and then
 * check the outbox, the eager flags and the set of missing records.
 */
#include <gtest/gtest.h>

#include "core/membership/broadcast.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;

const NodeId kOwn = host(1);
const NodeId kA = host(2);
const NodeId kB = host(3);
const NodeId kC = host(4);

Record record_of(const NodeId& node, uint64_t incarnation = 0) {
  return Record{node, incarnation, MemberStatus::alive, {}};
}

// The sequence doubles as the incarnation, so records with different sequences also differ in
// content.
Gossip gossip_from(const NodeId& origin, uint64_t sequence) {
  return Gossip{MessageId{origin, sequence}, record_of(origin, sequence)};
}

// Peers A (eager), B (lazy) and C (eager).
Broadcast with_peers() {
  Broadcast broadcast(kOwn, 0.5);
  broadcast.add_peer(kA);
  broadcast.add_peer(kB);
  broadcast.add_peer(kC);
  // Peers start out eager, and a Prune received from one makes it lazy.
  broadcast.receive(kB, Prune{}, 0);
  return broadcast;
}

bool is_eager(const Broadcast& broadcast, const NodeId& node) {
  for (const BroadcastPeer& peer : broadcast.peers()) {
    if (peer.node == node) return peer.eager;
  }
  ADD_FAILURE() << "not a peer";
  return false;
}

TEST(Broadcast, OriginatesGossipToEagerAndIHaveToLazyPeers) {
  Broadcast broadcast = with_peers();
  const Gossip expected{MessageId{kOwn, 1}, record_of(kOwn)};
  // The outbox follows the order in which the peers were added, and a node's own sequence starts
  // at 1.
  EXPECT_EQ(broadcast.broadcast(record_of(kOwn), 0),
            (BroadcastOutbox{{kA, expected}, {kB, IHave{expected.id}}, {kC, expected}}));
  EXPECT_EQ(broadcast.broadcast(record_of(kOwn), 0).front().message,
            BroadcastMessage(Gossip{MessageId{kOwn, 2}, record_of(kOwn)}));
}

TEST(Broadcast, ForwardsNewGossipAndPrunesDuplicates) {
  Broadcast broadcast = with_peers();
  const Gossip gossip = gossip_from(host(9), 4);
  const BroadcastReceipt first = broadcast.receive(kA, gossip, 1);
  EXPECT_EQ(first.delivered, gossip.record);
  // The record does not go back to A, which sent it.
  EXPECT_EQ(first.outbox, (BroadcastOutbox{{kB, IHave{gossip.id}}, {kC, gossip}}));

  const BroadcastReceipt again = broadcast.receive(kC, gossip, 1);
  EXPECT_EQ(again.delivered, std::nullopt);
  // The Prune asks C to stop sending whole records, and C turns lazy on this side too, so the link
  // becomes lazy in both directions.
  EXPECT_EQ(again.outbox, (BroadcastOutbox{{kC, Prune{}}}));
  EXPECT_FALSE(is_eager(broadcast, kC));
}

TEST(Broadcast, NewGossipFromALazyPeerMakesItEager) {
  Broadcast broadcast = with_peers();
  broadcast.receive(kB, gossip_from(host(9), 1), 0);
  EXPECT_TRUE(is_eager(broadcast, kB));
}

TEST(Broadcast, GraftsAnnouncedRecordsFromEachAnnouncerInTurn) {
  Broadcast broadcast = with_peers();
  const MessageId id{host(9), 1};
  EXPECT_TRUE(broadcast.receive(kB, IHave{id}, 10).outbox.empty());
  EXPECT_TRUE(broadcast.receive(kC, IHave{id}, 10.2).outbox.empty());
  // A repeated announcement does not list B a second time, so the turns stay B, C, B.
  EXPECT_TRUE(broadcast.receive(kB, IHave{id}, 10.3).outbox.empty());
  ASSERT_EQ(broadcast.missing().size(), 1u);
  EXPECT_EQ(broadcast.missing().begin()->second.announcers, (std::vector<NodeId>{kB, kC}));

  EXPECT_TRUE(broadcast.tick(10.4).empty());
  // The wait of 0.5 runs from the first announcement at 10, and C's at 10.2 does not extend it.
  // Later grafts follow at 11.0 and 11.5.
  EXPECT_EQ(broadcast.tick(10.5), (BroadcastOutbox{{kB, Graft{id}}}));
  EXPECT_TRUE(is_eager(broadcast, kB));
  EXPECT_TRUE(broadcast.tick(10.9).empty());
  EXPECT_EQ(broadcast.tick(11.0), (BroadcastOutbox{{kC, Graft{id}}}));
  EXPECT_EQ(broadcast.tick(11.5), (BroadcastOutbox{{kB, Graft{id}}}));

  // The record arrives: no more grafts.
  broadcast.receive(kA, Gossip{id, record_of(host(9), 1)}, 11.6);
  EXPECT_TRUE(broadcast.missing().empty());
  EXPECT_TRUE(broadcast.tick(12.0).empty());
  // An announcement of a record already received is ignored.
  broadcast.receive(kC, IHave{id}, 12.1);
  EXPECT_TRUE(broadcast.missing().empty());
}

TEST(Broadcast, GivesUpRecordsWithoutAnnouncersOrAfterSixtySeconds) {
  Broadcast broadcast = with_peers();
  broadcast.receive(kB, IHave{MessageId{host(9), 1}}, 0);
  broadcast.receive(kC, IHave{MessageId{host(9), 2}}, 0);
  broadcast.remove_peer(kB);
  // B was the only announcer of record 1, so with B gone nobody is left to ask for it.
  EXPECT_EQ(broadcast.tick(0.5), (BroadcastOutbox{{kC, Graft{MessageId{host(9), 2}}}}));
  ASSERT_EQ(broadcast.missing().size(), 1u);
  broadcast.tick(59.9);
  EXPECT_EQ(broadcast.missing().size(), 1u);
  // Announced at 0, the record is given up at 60 instead of being grafted once more.
  EXPECT_TRUE(broadcast.tick(60.0).empty());
  EXPECT_TRUE(broadcast.missing().empty());
}

TEST(Broadcast, AnswersGraftsUntilTheIdIsForgotten) {
  Broadcast broadcast = with_peers();
  const Gossip gossip = gossip_from(host(9), 1);
  broadcast.receive(kA, gossip, 1);
  broadcast.receive(kC, Prune{}, 1);
  // A Graft gets the whole record and makes its sender eager again, undoing the Prune.
  EXPECT_EQ(broadcast.receive(kC, Graft{gossip.id}, 60).outbox, (BroadcastOutbox{{kC, gossip}}));
  EXPECT_TRUE(is_eager(broadcast, kC));
  // Received at 1, the id is forgotten at 61; the Graft answered at 60 does not prolong it.
  broadcast.tick(61.0);
  EXPECT_FALSE(broadcast.has_received(gossip.id));
  EXPECT_TRUE(broadcast.receive(kC, Graft{gossip.id}, 61).outbox.empty());
}

TEST(Broadcast, PeersAreKeptOnceAndStrangersIgnored) {
  Broadcast broadcast = with_peers();
  broadcast.add_peer(kB);
  EXPECT_EQ(broadcast.peers().size(), 3u);
  // Adding B again must not reset it to eager.
  EXPECT_FALSE(is_eager(broadcast, kB));
  // Whatever a node that is no peer sends changes nothing and is answered
  // with nothing.
  const Gossip gossip = gossip_from(host(9), 1);
  broadcast.receive(kA, gossip, 0);
  // The Graft names a record this node does hold, so its silence is due to the sender and not to a
  // missing record.
  const BroadcastMessage from_a_stranger[] = {gossip_from(host(9), 2), IHave{MessageId{host(9), 3}},
                                              Graft{gossip.id}, Prune{}};
  for (const BroadcastMessage& message : from_a_stranger) {
    const BroadcastReceipt receipt = broadcast.receive(host(8), message, 0);
    EXPECT_FALSE(receipt.delivered);
    EXPECT_TRUE(receipt.outbox.empty());
  }
  EXPECT_TRUE(broadcast.missing().empty());
  EXPECT_FALSE(broadcast.has_received(MessageId{host(9), 2}));
  EXPECT_EQ(broadcast.peers().size(), 3u);
}

// One peer's announcements of records it never sends are kept up to a
// bound; the others' are kept as before.
TEST(Broadcast, APeerHasAtMostABoundOfRecordsMissing) {
  Broadcast broadcast = with_peers();
  for (uint64_t i = 0; i < Broadcast::kMostMissingPerAnnouncer + 10; ++i) {
    broadcast.receive(kB, IHave{MessageId{host(9), i}}, 0);
  }
  EXPECT_EQ(broadcast.missing().size(), Broadcast::kMostMissingPerAnnouncer);
  // B's announcement of this id was beyond the bound and was dropped, so C's makes a new entry. Id
  // 0 is already missing, so C only joins B as an announcer.
  broadcast.receive(kC, IHave{MessageId{host(9), Broadcast::kMostMissingPerAnnouncer + 5}}, 0);
  broadcast.receive(kC, IHave{MessageId{host(9), 0}}, 0);
  EXPECT_EQ(broadcast.missing().size(), Broadcast::kMostMissingPerAnnouncer + 1);
  EXPECT_EQ(broadcast.missing().at(MessageId{host(9), 0}).announcers, (std::vector<NodeId>{kB, kC}));
  // Once the records came, or the peer went, it may announce again.
  broadcast.receive(kA, gossip_from(host(9), 1), 1);
  broadcast.receive(kB, IHave{MessageId{host(9), 2000000}}, 1);
  EXPECT_TRUE(broadcast.missing().contains(MessageId{host(9), 2000000}));
  broadcast.remove_peer(kB);
  broadcast.add_peer(kB);
  broadcast.tick(2);
  // Only id 0 and the one past the bound remain, since C announced both. The others had B alone,
  // and adding B back does not restore them.
  EXPECT_EQ(broadcast.missing().size(), 2u);
  broadcast.receive(kB, IHave{MessageId{host(9), 3000000}}, 2);
  EXPECT_EQ(broadcast.missing().size(), 3u);
}

}  // namespace
}  // namespace quorl
