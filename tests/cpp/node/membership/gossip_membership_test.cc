#include "node/membership/gossip_membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;

Record alive(const NodeId& node) { return Record{node, 0, MemberStatus::alive, {}}; }

std::unique_ptr<GossipMembership> member(const NodeId& local, std::vector<std::string> seeds = {},
                                         MembershipTimings timings = {}) {
  return std::make_unique<GossipMembership>(local, TypeNames{"m:A"}, std::move(seeds), timings,
                                            OverlaySizes{}, 11, 12);
}

void deliver(Membership& to, const MessageSender& from, MembershipBody body, double now) {
  ASSERT_TRUE(to.receive(write_membership_message({from, std::move(body)}), now).ok());
}

template <class Body>
const Body* body_of(const OutgoingMessage& out) {
  if constexpr (std::is_same_v<Body, Join> || std::is_same_v<Body, Disconnect> ||
                std::is_same_v<Body, NeighborReply>) {
    const auto* overlay = std::get_if<OverlayMessage>(&out.message.body);
    return overlay != nullptr ? std::get_if<Body>(overlay) : nullptr;
  } else if constexpr (std::is_same_v<Body, Gossip>) {
    const auto* broadcast = std::get_if<BroadcastMessage>(&out.message.body);
    return broadcast != nullptr ? std::get_if<Body>(broadcast) : nullptr;
  } else {
    return std::get_if<Body>(&out.message.body);
  }
}

// The queued messages of one kind, in queue order.
template <class Body>
std::vector<OutgoingMessage> sent(const std::vector<OutgoingMessage>& outbox) {
  std::vector<OutgoingMessage> found;
  for (const OutgoingMessage& out : outbox) {
    if (body_of<Body>(out) != nullptr) found.push_back(out);
  }
  return found;
}

std::vector<Recipient> recipients(const std::vector<OutgoingMessage>& outbox) {
  std::vector<Recipient> to;
  for (const OutgoingMessage& out : outbox) to.push_back(out.to);
  return to;
}

std::optional<MemberStatus> status_of(const GossipMembership& m, const NodeId& node) {
  const Record* record = m.table().record(node);
  if (record == nullptr) return std::nullopt;
  return record->status;
}

TEST(GossipMembership, SeedsLessTheOwnAddressDecideWhetherItIsJoinedAtOnce) {
  const NodeId local = host(1);
  const std::string own = *local.address;
  const struct {
    std::vector<std::string> seeds;
    bool joined;
    std::vector<Recipient> joins;
  } cases[] = {
      {{}, true, {}},
      {{own}, true, {}},
      {{own, "10.0.0.2:7000", own, "10.0.0.3:7000"}, false, {"10.0.0.2:7000", "10.0.0.3:7000"}},
  };
  for (const auto& c : cases) {
    auto m = member(local, c.seeds);
    EXPECT_EQ(m->joined(), c.joined);
    m->start();
    const auto outbox = m->take_outgoing();
    EXPECT_EQ(recipients(outbox), c.joins);
    EXPECT_EQ(sent<Join>(outbox).size(), c.joins.size());
    for (const OutgoingMessage& out : outbox) {
      EXPECT_EQ(out.message.sender, MessageSender(m->table().own_record()));
    }
  }
}

TEST(GossipMembership, AConnectionToItselfDropsTheSeedAndNoOtherRefusalDoes) {
  NodeId local{"127.0.0.1:7000", {}};
  auto m = member(local, {"localhost:7000", "10.0.0.2:7000"});
  EXPECT_TRUE(m->seed_refused("10.0.0.2:7000", "cluster \"a\" is not \"b\""));
  EXPECT_FALSE(m->seed_refused("localhost:7000", "connection to itself"));
  EXPECT_EQ(m->seeds(), std::vector<std::string>{"10.0.0.2:7000"});
  EXPECT_FALSE(m->joined());

  auto lone = member(local, {"localhost:7000"});
  EXPECT_FALSE(lone->joined());
  EXPECT_FALSE(lone->seed_refused("localhost:7000", "connection to itself"));
  EXPECT_TRUE(lone->joined());
  lone->heartbeat(1);
  EXPECT_TRUE(lone->take_outgoing().empty());
}

TEST(GossipMembership, TwoNodesJoinThroughTheSeed) {
  auto seed = member(host(1));
  auto joiner = member(host(2), {*host(1).address});
  joiner->start();
  const auto joins = joiner->take_outgoing();
  ASSERT_EQ(joins.size(), 1u);

  ASSERT_TRUE(seed->receive(write_membership_message(joins[0].message), 0.1).ok());
  EXPECT_EQ(status_of(*seed, host(2)), MemberStatus::alive);
  EXPECT_EQ(seed->take_events(), (std::vector<MemberChange>{{host(2), MemberStatus::alive, std::nullopt}}));
  EXPECT_TRUE(seed->take_changed());
  const auto answers = seed->take_outgoing();
  const auto syncs = sent<Sync>(answers);
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs[0].to, Recipient(host(2)));
  EXPECT_EQ(body_of<Sync>(syncs[0])->records.size(), 2u);
  ASSERT_EQ(sent<NeighborReply>(answers).size(), 1u);
  EXPECT_TRUE(body_of<NeighborReply>(sent<NeighborReply>(answers)[0])->accepted);

  for (const OutgoingMessage& out : answers) {
    ASSERT_TRUE(joiner->receive(write_membership_message(out.message), 0.2).ok());
  }
  EXPECT_TRUE(joiner->joined());
  EXPECT_EQ(joiner->members().size(), 2u);
  EXPECT_EQ(joiner->overlay().active(), std::vector<NodeId>{host(1)});
  EXPECT_FALSE(sent<SyncReply>(joiner->take_outgoing()).empty());
}

// A member passes an accusation to its subject as a SyncReply holding that
// one record: that is no member's whole table, which a node waits for to join.
TEST(GossipMembership, AnAccusationPassedToAJoinerIsNoWholeTable) {
  auto joiner = member(host(2), {*host(1).address});
  joiner->start();
  joiner->take_outgoing();
  Record word = joiner->table().own_record();
  word.status = MemberStatus::suspect;
  deliver(*joiner, alive(host(3)), SyncReply{{word}}, 0.1);
  EXPECT_EQ(joiner->table().own_record().incarnation, 1u);  // refuted all the same
  EXPECT_FALSE(joiner->joined());
  deliver(*joiner, alive(host(1)), SyncReply{{alive(host(1)), alive(host(3))}}, 0.2);
  EXPECT_TRUE(joiner->joined());
}

// Two nodes restarted together each name the other among their seeds: the
// table of one that has not joined yet holds only the few nodes it heard of
// first, and is no word on the cluster.
TEST(GossipMembership, ANodeJoinsOnlyOnTheTableOfAJoinedMember) {
  auto joiner = member(host(2), {*host(1).address, *host(3).address});
  joiner->start();
  joiner->take_outgoing();
  deliver(*joiner, alive(host(3)), Sync{{alive(host(3)), alive(host(2))}, true}, 0.1);
  EXPECT_FALSE(joiner->joined());
  deliver(*joiner, alive(host(1)), SyncReply{{alive(host(1)), alive(host(3))}}, 0.2);
  EXPECT_TRUE(joiner->joined());
}

// Nodes started together, each naming the others: once every seed of the
// node whose address comes first has answered as not joined, it founds the
// cluster and sends its table to each of them, which join through it; no
// other node founds one. A seed whose own Join went out before the first
// node listened is told too: it would otherwise ask again only at its next
// heartbeat, while the others list it alive and place keys on it.
TEST(GossipMembership, NodesStartedTogetherFoundOneClusterThroughTheFirstAddress) {
  auto first = member(host(1), {*host(2).address, *host(3).address});
  auto second = member(host(2), {*host(1).address, *host(3).address});
  deliver(*first, alive(host(2)), OverlayMessage(Join{}), 0);
  const auto early = sent<Sync>(first->take_outgoing());
  ASSERT_FALSE(early.empty());
  for (const OutgoingMessage& out : early) EXPECT_TRUE(body_of<Sync>(out)->joining);

  deliver(*first, alive(host(2)), Sync{{alive(host(2))}, true}, 0.1);
  EXPECT_FALSE(first->joined()) << "a seed has not answered yet";
  deliver(*first, alive(host(3)), SyncReply{{alive(host(3))}, true}, 0.2);
  EXPECT_TRUE(first->joined());
  std::vector<OutgoingMessage> told;
  for (const OutgoingMessage& out : sent<Sync>(first->take_outgoing())) {
    if (!body_of<Sync>(out)->joining) told.push_back(out);
  }
  EXPECT_EQ(recipients(told), (std::vector<Recipient>{host(2), host(3)}))
      << "each seed, also the one whose Join never came";
  ASSERT_FALSE(told.empty());

  deliver(*second, alive(host(1)), Sync{{alive(host(1))}, true}, 0.1);
  deliver(*second, alive(host(3)), Sync{{alive(host(3))}, true}, 0.2);
  EXPECT_FALSE(second->joined());
  ASSERT_TRUE(second->receive(write_membership_message(told[0].message), 0.3).ok());
  EXPECT_TRUE(second->joined());
}

TEST(GossipMembership, ARestartedNodeRetiresItsOldIncarnationEverywhere) {
  auto m = member(host(1));
  deliver(*m, alive(host(3)), OverlayMessage(Join{}), 0);  // a broadcast peer
  const NodeId old_run = host(2);
  NodeId new_run = old_run;
  new_run.incarnation[0] = 1;
  deliver(*m, alive(old_run), OverlayMessage(Join{}), 1);
  m->take_events();
  m->take_outgoing();

  deliver(*m, alive(new_run), OverlayMessage(Join{}), 2);
  EXPECT_EQ(status_of(*m, old_run), MemberStatus::left);
  EXPECT_EQ(m->take_events(), (std::vector<MemberChange>{{new_run, MemberStatus::alive, std::nullopt},
                                                         {old_run, MemberStatus::left, MemberStatus::alive}}));
  bool retired = false;
  for (const OutgoingMessage& out : sent<Gossip>(m->take_outgoing())) {
    const Record& record = body_of<Gossip>(out)->record;
    retired |= out.to == Recipient(host(3)) && record.node == old_run && record.status == MemberStatus::left;
  }
  EXPECT_TRUE(retired);
}

// A restarted node need not join through this member to be heard by it:
// its first envelope, or its first message, proves that the incarnation
// known at its address ended, which leaves at once. A late message of the
// ended incarnation, within suspect_after of its last one, retires nothing.
TEST(GossipMembership, TheFirstWordOfANewIncarnationRetiresTheOldOneAtItsAddress) {
  const NodeId old_run = host(2);
  NodeId new_run = old_run;
  new_run.incarnation[0] = 1;
  for (const bool by_envelope : {true, false}) {
    SCOPED_TRACE(by_envelope ? "envelope" : "message");
    auto m = member(host(1));
    deliver(*m, alive(old_run), OverlayMessage(Join{}), 1);
    m->take_events();

    if (by_envelope) m->heard_from(new_run, 2);
    deliver(*m, alive(new_run), Ping{}, 2);
    EXPECT_EQ(status_of(*m, old_run), MemberStatus::left);
    EXPECT_EQ(status_of(*m, new_run), MemberStatus::alive);

    m->heard_from(old_run, 2.5);
    deliver(*m, alive(old_run), Ping{}, 2.5);
    EXPECT_EQ(status_of(*m, new_run), MemberStatus::alive);
  }
}

TEST(GossipMembership, APingIsAckedOnlyFromAnActiveNeighbour) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  deliver(*m, alive(host(3)), SyncReply{{alive(host(3))}}, 0);
  m->take_outgoing();
  deliver(*m, alive(host(2)), Ping{}, 1);
  deliver(*m, alive(host(3)), Ping{}, 1);
  const auto answers = m->take_outgoing();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].to, Recipient(host(2)));
  EXPECT_NE(body_of<Ack>(answers[0]), nullptr);
  EXPECT_EQ(answers[1].to, Recipient(host(3)));
  EXPECT_NE(body_of<Disconnect>(answers[1]), nullptr);
}

TEST(GossipMembership, AClientsSyncChangesNothingAndGetsEveryRecord) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), SyncReply{{Record{host(3), 0, MemberStatus::left, {}}}}, 0);
  m->take_changed();
  const NodeId client{std::nullopt, {9}};
  deliver(*m, client, Sync{{alive(host(4))}}, 1);
  EXPECT_EQ(m->table().record(host(4)), nullptr);
  EXPECT_FALSE(m->take_changed());
  const auto answers = m->take_outgoing();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].to, Recipient(client));
  EXPECT_EQ(body_of<SyncReply>(answers[0])->records.size(), 3u);
}

TEST(GossipMembership, AGossipedRecordIsAppliedOnceAndNeverOriginatedAgain) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  deliver(*m, alive(host(3)), OverlayMessage(Join{}), 0);
  m->take_outgoing();
  m->take_changed();
  const Record news{host(4), 0, MemberStatus::alive, {"m:B"}};
  const auto gossip = [&](uint64_t sequence) {
    return BroadcastMessage(Gossip{MessageId{host(2), sequence}, news});
  };
  deliver(*m, alive(host(2)), gossip(1), 1);
  EXPECT_TRUE(m->take_changed());
  const auto forwarded = sent<Gossip>(m->take_outgoing());
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].to, Recipient(host(3)));
  EXPECT_EQ(body_of<Gossip>(forwarded[0])->id, (MessageId{host(2), 1}));

  // The same record under a new id changes nothing and is only passed on.
  deliver(*m, alive(host(2)), gossip(2), 2);
  EXPECT_FALSE(m->take_changed());
  for (const OutgoingMessage& out : sent<Gossip>(m->take_outgoing())) {
    EXPECT_EQ(body_of<Gossip>(out)->id.origin, host(2));
  }
}

TEST(GossipMembership, ANeighboursOwnChangeIsLeftToItsBroadcast) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  deliver(*m, alive(host(3)), OverlayMessage(Join{}), 0);
  m->take_outgoing();
  // From a neighbour: applied, and not originated again.
  const Record neighbour{host(2), 1, MemberStatus::alive, {"m:B"}};
  deliver(*m, neighbour, Ping{}, 1);
  EXPECT_EQ(*m->table().record(host(2)), neighbour);
  EXPECT_TRUE(sent<Gossip>(m->take_outgoing()).empty());
  // From a member that is no neighbour: applied and broadcast.
  const Record stranger{host(4), 0, MemberStatus::alive, {}};
  deliver(*m, stranger, Ping{}, 2);
  const auto spread = sent<Gossip>(m->take_outgoing());
  ASSERT_EQ(spread.size(), 2u);
  EXPECT_EQ(body_of<Gossip>(spread[0])->record, stranger);
}

TEST(GossipMembership, LeavingDepartingAndEviction) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  m->take_outgoing();

  m->leave(1);
  ASSERT_EQ(sent<Gossip>(m->take_outgoing()).size(), 1u);
  m->leave(2);
  EXPECT_TRUE(m->take_outgoing().empty());
  m->depart(3);
  const auto departed = sent<Gossip>(m->take_outgoing());
  ASSERT_EQ(departed.size(), 1u);
  EXPECT_EQ(body_of<Gossip>(departed[0])->record.status, MemberStatus::left);
  m->expire(4);
  EXPECT_FALSE(m->evicted());

  auto evicted = member(host(1));
  Record verdict = alive(host(1));
  verdict.status = MemberStatus::left;
  deliver(*evicted, alive(host(2)), SyncReply{{verdict}}, 1);
  EXPECT_TRUE(evicted->evicted());
}

TEST(GossipMembership, OnlyNewTypesAreAnnounced) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  m->take_outgoing();
  m->take_changed();
  m->announce_types({"m:A"}, 1);
  EXPECT_TRUE(m->take_outgoing().empty());
  EXPECT_FALSE(m->take_changed());
  m->announce_types({"m:A", "m:B"}, 1);
  const auto announced = sent<Gossip>(m->take_outgoing());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(body_of<Gossip>(announced[0])->record.types, (TypeNames{"m:A", "m:B"}));
  EXPECT_TRUE(m->take_changed());
}

TEST(GossipMembership, ASuspicionOfItselfIsRefuted) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  m->take_outgoing();
  Record rumour = m->table().own_record();
  rumour.status = MemberStatus::suspect;
  deliver(*m, alive(host(2)), SyncReply{{rumour}}, 1);
  EXPECT_EQ(m->table().own_record().status, MemberStatus::alive);
  EXPECT_EQ(m->table().own_record().incarnation, rumour.incarnation + 1);
  const auto refuted = sent<Gossip>(m->take_outgoing());
  ASSERT_EQ(refuted.size(), 1u);
  EXPECT_EQ(body_of<Gossip>(refuted[0])->record, m->table().own_record());
}

// What others held dead of this member: a suspicion is no death, a death
// of an earlier incarnation still counts, and a stop refutes at once, with
// what was sent to the incarnation before it counted as sent to a dead one.
TEST(GossipMembership, KnowsWhichOfItsIncarnationsMayHaveBeenHeldDead) {
  auto m = member(host(1));
  EXPECT_EQ(m->held_dead_through(), std::nullopt);
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  m->take_outgoing();
  EXPECT_EQ(m->incarnation_of(host(2)), 0u);
  EXPECT_EQ(m->incarnation_of(host(3)), std::nullopt);

  const auto rumour = [&](uint64_t incarnation, MemberStatus status) {
    Record record = m->table().own_record();
    record.incarnation = incarnation;
    record.status = status;
    return SyncReply{{record}};
  };
  deliver(*m, alive(host(2)), rumour(0, MemberStatus::suspect), 1);
  EXPECT_EQ(m->held_dead_through(), std::nullopt);
  deliver(*m, alive(host(2)), rumour(1, MemberStatus::dead), 2);
  EXPECT_EQ(m->held_dead_through(), 1u);
  EXPECT_EQ(m->table().own_record().incarnation, 2u);
  deliver(*m, alive(host(2)), rumour(0, MemberStatus::dead), 3);
  EXPECT_EQ(m->held_dead_through(), 1u);
  m->take_outgoing();

  m->stopped(4);
  EXPECT_EQ(m->held_dead_through(), 2u);
  EXPECT_EQ(m->table().own_record().incarnation, 3u);
  EXPECT_EQ(m->table().own_record().status, MemberStatus::alive);
  const auto refuted = sent<Gossip>(m->take_outgoing());
  ASSERT_EQ(refuted.size(), 1u);
  EXPECT_EQ(body_of<Gossip>(refuted[0])->record, m->table().own_record());
}

// The incarnations at which this member held another one dead: a
// suspicion is no death, and a refutation leaves what was held dead before.
TEST(GossipMembership, RemembersTheIncarnationsAtWhichItHeldAnotherMemberDead) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  const auto rumour = [](uint64_t incarnation, MemberStatus status) {
    return SyncReply{{Record{host(3), incarnation, status, {}}}};
  };
  deliver(*m, alive(host(2)), rumour(0, MemberStatus::alive), 1);
  deliver(*m, alive(host(2)), rumour(0, MemberStatus::suspect), 2);
  EXPECT_FALSE(m->held_dead(host(3), 0));
  deliver(*m, alive(host(2)), rumour(1, MemberStatus::dead), 3);
  EXPECT_TRUE(m->held_dead(host(3), 0));
  EXPECT_TRUE(m->held_dead(host(3), 1));
  EXPECT_FALSE(m->held_dead(host(3), 2));
  deliver(*m, alive(host(2)), rumour(2, MemberStatus::alive), 4);
  EXPECT_EQ(status_of(*m, host(3)), MemberStatus::alive);
  EXPECT_TRUE(m->held_dead(host(3), 1));
  EXPECT_FALSE(m->held_dead(host(3), 2));
  EXPECT_FALSE(m->held_dead(host(2), 0));
}

// A word from a third member that host(2) failed: host(1) heard host(2)
// itself at time 0 (suspect_after is 5 s). A word from a member that holds
// host(1) itself failed is not taken about a member host(1) holds alive.
TEST(GossipMembership, AnAccusationOfAMemberInContactIsPassedToItNotTaken) {
  using S = MemberStatus;
  const struct {
    S status;
    double at;
    bool accuses_receiver;
    bool taken;
  } cases[] = {
      {S::suspect, 1, false, false}, {S::dead, 4.9, false, false}, {S::dead, 5, false, true},
      {S::suspect, 6, false, true},  {S::left, 1, false, true},    {S::dead, 6, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    auto m = member(host(1));
    deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
    deliver(*m, alive(host(3)), OverlayMessage(Join{}), 0);
    m->take_outgoing();
    const Record word{host(2), 0, c.status, {}};
    std::vector<Record> records{word};
    if (c.accuses_receiver) records.push_back({host(1), 0, S::dead, {}});
    deliver(*m, alive(host(3)), SyncReply{records}, c.at);
    EXPECT_EQ(status_of(*m, host(2)), c.taken ? c.status : S::alive);
    // The receiver refutes what is said of itself all the same.
    EXPECT_EQ(m->table().own_record().incarnation, c.accuses_receiver ? 1u : 0u);
    std::vector<OutgoingMessage> passed;
    for (const OutgoingMessage& out : sent<SyncReply>(m->take_outgoing())) {
      if (out.to == Recipient(host(2))) passed.push_back(out);
    }
    if (c.taken) {
      EXPECT_TRUE(passed.empty());
    } else {
      ASSERT_EQ(passed.size(), 1u);
      EXPECT_EQ(body_of<SyncReply>(passed[0])->records, std::vector<Record>{word});
    }
  }
}

TEST(GossipMembership, OnlyAnAliveOtherMemberIsSuspectedOnContact) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), SyncReply{{alive(host(3)), Record{host(4), 0, MemberStatus::dead, {}}}}, 0);
  for (const NodeId& node : {host(1), host(4), host(5)}) {
    const auto before = status_of(*m, node);
    m->contact(node, 1);
    EXPECT_EQ(status_of(*m, node), before);
  }
  m->contact(host(3), 1);
  EXPECT_EQ(status_of(*m, host(3)), MemberStatus::suspect);
}

// A leaving member counts as neither alive nor one that must be: it owns
// no key.
TEST(GossipMembership, SettledMeansMoreThanHalfOfThoseNeitherLeftNorLeavingAreAlive) {
  const auto with = [](std::vector<MemberStatus> others) {
    auto m = member(host(1));
    std::vector<Record> records;
    for (size_t i = 0; i < others.size(); ++i) records.push_back({host(10 + i), 0, others[i], {}});
    deliver(*m, NodeId{std::nullopt, {}}, SyncReply{records}, 0);
    return m->settled();
  };
  using S = MemberStatus;
  EXPECT_TRUE(with({}));
  EXPECT_TRUE(with({S::alive, S::alive}));
  EXPECT_FALSE(with({S::alive, S::dead, S::dead}));
  EXPECT_TRUE(with({S::alive, S::dead, S::left, S::left, S::left, S::left, S::left}));
  EXPECT_FALSE(with({S::suspect}));
  EXPECT_TRUE(with({S::leaving}));
  EXPECT_TRUE(with({S::alive, S::leaving, S::leaving, S::dead}));
  EXPECT_FALSE(with({S::leaving, S::dead}));
}

// A member of 21 with five active neighbours, of which `answering` go on
// answering, and of the 15 others `others` answer: whether it is settled
// once it suspected the silent ones, while its table still holds most
// members alive, and again once they refute and talk. A member cut off
// alone, or with one of its neighbours, is not; nor is one that hears from
// only 9 others, a minority of the cluster with itself, though it hears
// from as many neighbours as it finds silent. One whose neighbours died
// while the other members answer is.
TEST(GossipMembership, AMemberThatSuspectsMoreMembersThanItHearsFromIsNotSettled) {
  struct Case {
    uint64_t answering;
    uint64_t others;
    bool settled;
  };
  for (const Case c : {Case{5, 15, true}, Case{4, 15, true}, Case{0, 15, true}, Case{3, 7, true}, Case{1, 0, false},
                       Case{0, 0, false}, Case{3, 6, false}}) {
    SCOPED_TRACE(std::to_string(c.answering) + " neighbours answer, and " + std::to_string(c.others) + " others");
    auto m = member(host(1));
    for (uint64_t n = 2; n <= 6; ++n) deliver(*m, alive(host(n)), OverlayMessage(Join{}), 0);
    std::vector<Record> others;
    for (uint64_t n = 7; n <= 21; ++n) others.push_back(alive(host(n)));
    deliver(*m, alive(host(2)), SyncReply{others}, 0);
    ASSERT_EQ(m->overlay().active().size(), 5u);
    std::vector<NodeId> answering;
    for (uint64_t n = 2; n <= 21; ++n) {
      if (n <= 6 ? n > 6 - c.answering : n < 7 + c.others) answering.push_back(host(n));
    }
    const auto answers = [&](const NodeId& node) {
      return std::find(answering.begin(), answering.end(), node) != answering.end();
    };
    for (double t = 1; t <= 6; t += 1) {
      m->heartbeat(t);
      for (const OutgoingMessage& out : sent<Ping>(m->take_outgoing())) {
        const NodeId& to = std::get<NodeId>(out.to);
        if (answers(to)) deliver(*m, alive(to), Ping{}, t + 0.01);
      }
      m->take_outgoing();
    }
    for (uint64_t n = 2; n <= 6 - c.answering; ++n) EXPECT_EQ(status_of(*m, host(n)), MemberStatus::suspect) << n;
    EXPECT_EQ(m->settled(), c.settled);

    for (uint64_t n = 2; n <= 21; ++n) deliver(*m, Record{host(n), 1, MemberStatus::alive, {}}, Ping{}, 6.5);
    EXPECT_TRUE(m->settled());
  }
}

// A member with a silent neighbour, and a third member that keeps talking
// when `third` is set: what it sees of the silent one, second by second.
struct Seen {
  double at;
  MemberStatus status;
};

std::vector<Seen> watch_silent_member(bool third, std::optional<Duration> remove_after, double until,
                                      bool& gone) {
  MembershipTimings timings;
  timings.remove_after = remove_after;
  auto m = member(host(1), {}, timings);
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  if (third) deliver(*m, alive(host(3)), OverlayMessage(Join{}), 0);
  std::vector<Seen> seen;
  m->take_events();
  for (double t = 1; t <= until; t += 1) {
    if (third) m->heard_from(host(3), t);
    m->heartbeat(t);
    m->expire(t);
    for (const MemberChange& change : m->take_events()) {
      if (change.node == host(2)) seen.push_back({t, change.status});
    }
  }
  gone = m->table().record(host(2)) == nullptr;
  return seen;
}

TEST(GossipMembership, ASilentMemberTurnsSuspectDeadLeftAndGone) {
  bool gone = false;
  const auto seen = watch_silent_member(true, Duration{60, 0}, 135, gone);
  ASSERT_EQ(seen.size(), 3u);
  // Last heard at 0: suspected at 5, dead 10 s later, left 60 s after that,
  // forgotten 60 s after it left.
  EXPECT_EQ(seen[0].at, 5);
  EXPECT_EQ(seen[0].status, MemberStatus::suspect);
  EXPECT_EQ(seen[1].at, 15);
  EXPECT_EQ(seen[1].status, MemberStatus::dead);
  EXPECT_EQ(seen[2].at, 75);
  EXPECT_EQ(seen[2].status, MemberStatus::left);
  EXPECT_TRUE(gone);
}

// Whether a member counts as live, answered from the table, is what the
// member rows say, through every status a silent member passes, and for a
// node never heard of.
TEST(GossipMembership, ALiveMemberIsOneWithARowThatIsNotDead) {
  MembershipTimings timings;
  timings.remove_after = Duration{60, 0};
  auto m = member(host(1), {}, timings);
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  deliver(*m, alive(host(3)), OverlayMessage(Join{}), 0);
  std::vector<bool> live_seen;
  for (double t = 1; t <= 135; t += 1) {
    m->heard_from(host(3), t);
    m->heartbeat(t);
    m->expire(t);
    for (const NodeId& node : {host(1), host(2), host(3), host(9)}) {
      ASSERT_EQ(m->is_live_member(node), m->Membership::is_live_member(node))
          << "host " << *node.address << " at " << t;
    }
    live_seen.push_back(m->is_live_member(host(2)));
  }
  // Suspect from 5 s and still live, dead from 15 s, then left and gone.
  EXPECT_TRUE(live_seen[10 - 1]);
  EXPECT_FALSE(live_seen[15 - 1]);
  EXPECT_FALSE(live_seen.back());
  EXPECT_TRUE(m->is_live_member(host(3)));
  EXPECT_FALSE(m->is_live_member(host(9)));
}

TEST(GossipMembership, ADeadMemberStaysDeadWhileUnsettledOrWithoutRemoveAfter) {
  for (const auto& [third, remove_after] :
       {std::pair{false, std::optional<Duration>(Duration{60, 0})}, std::pair{true, std::optional<Duration>()}}) {
    bool gone = true;
    const auto seen = watch_silent_member(third, remove_after, 200, gone);
    ASSERT_EQ(seen.size(), 2u) << third;
    EXPECT_EQ(seen.back().status, MemberStatus::dead);
    EXPECT_FALSE(gone);
  }
}

TEST(GossipMembership, TrafficOnItsConnectionKeepsAMemberUnsuspected) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  for (double t = 1; t <= 20; t += 1) {
    m->heard_from(host(2), t - 0.5);
    m->heartbeat(t);
  }
  EXPECT_EQ(status_of(*m, host(2)), MemberStatus::alive);
}

TEST(GossipMembership, MembersOutsideTheActiveViewAreSuspectedOnlyWhenAProbeGoesUnanswered) {
  OverlaySizes sizes;
  sizes.active = 1;
  auto m = std::make_unique<GossipMembership>(host(1), TypeNames{}, std::vector<std::string>{},
                                              MembershipTimings{}, sizes, 11, 12);
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  std::vector<Record> others;
  for (uint64_t n = 3; n <= 12; ++n) others.push_back(alive(host(n)));
  deliver(*m, alive(host(2)), SyncReply{others}, 0);
  m->take_events();
  const NodeId silent = host(12);
  std::optional<double> suspected_at;
  for (double t = 1; t <= 60; t += 1) {
    m->heartbeat(t);
    for (const OutgoingMessage& out : sent<Ping>(m->take_outgoing())) {
      const NodeId& to = std::get<NodeId>(out.to);
      if (to != silent) deliver(*m, alive(to), Ping{}, t + 0.01);
    }
    m->take_outgoing();
    for (const MemberChange& change : m->take_events()) {
      EXPECT_EQ(change.node, silent) << t;
      if (change.status == MemberStatus::suspect && !suspected_at) suspected_at = t;
    }
  }
  // Each of the ten is probed about every ten seconds: the silent one is
  // suspected at the first probe after one that went unanswered.
  ASSERT_TRUE(suspected_at.has_value());
  EXPECT_LE(*suspected_at, 25);
}

TEST(GossipMembership, AnIsolatedMemberAsksItsSeedsAgainOnEveryHeartbeat) {
  auto m = member(host(1), {"10.0.0.2:7000", "10.0.0.3:7000"});
  for (double t = 1; t <= 3; t += 1) {
    m->heartbeat(t);
    EXPECT_EQ(recipients(m->take_outgoing()),
              (std::vector<Recipient>{"10.0.0.2:7000", "10.0.0.3:7000"}));
  }
}

TEST(GossipMembership, TheQueuesEmptyWhenTakenAndABadPayloadChangesNothing) {
  auto m = member(host(1));
  deliver(*m, alive(host(2)), OverlayMessage(Join{}), 0);
  EXPECT_FALSE(m->take_outgoing().empty());
  EXPECT_TRUE(m->take_outgoing().empty());
  EXPECT_FALSE(m->take_events().empty());
  EXPECT_TRUE(m->take_events().empty());
  EXPECT_TRUE(m->take_changed());
  EXPECT_FALSE(m->take_changed());

  const Bytes bad = write_membership_message({alive(host(3)), Ping{}});
  EXPECT_FALSE(m->receive(ByteView(bad.data(), bad.size() - 1), 1).ok());
  EXPECT_EQ(m->table().record(host(3)), nullptr);
  EXPECT_TRUE(m->take_outgoing().empty());
  EXPECT_FALSE(m->take_changed());
}

}  // namespace
}  // namespace quorl
