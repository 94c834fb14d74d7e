#include "node/membership/client_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/xorshift.h"
#include "node/routing/unanswered_ask.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;
using S = MemberStatus;

constexpr uint64_t kRandom = 42;
const std::vector<std::string> kSeeds{"s1:7000", "s2:7000", "s3:7000"};

NodeId client_node() { return NodeId{std::nullopt, {0xc1}}; }

ClientView view() { return ClientView(kSeeds, client_node(), kRandom); }

Record record(uint64_t number, MemberStatus status) { return Record{host(number), 0, status, {"m:A"}}; }

void reply(ClientView& v, const MessageSender& from, std::vector<Record> records) {
  ASSERT_TRUE(v.receive(write_membership_message({from, SyncReply{std::move(records)}}), 0).ok());
}

std::vector<Recipient> requests(ClientView& v) {
  std::vector<Recipient> to;
  for (const OutgoingMessage& out : v.take_outgoing()) {
    EXPECT_EQ(out.message, (MembershipMessage{client_node(), Sync{}}));
    to.push_back(out.to);
  }
  return to;
}

// A member that leaves waits for its clients' word that they know: a Sync
// that lists it leaving, sent once, after every ask sent to it.
TEST(ClientView, TellsAMemberItFirstSeesLeavingThatItKnows) {
  ClientView v = view();
  reply(v, host(9), {record(1, S::alive), record(2, S::alive)});
  v.take_outgoing();
  reply(v, host(2), {record(1, S::leaving), record(2, S::alive)});
  EXPECT_EQ(v.take_outgoing(), (std::vector<OutgoingMessage>{
                                   {host(1), MembershipMessage{client_node(), Sync{{record(1, S::leaving)}}}}}));
  reply(v, host(1), {record(1, S::leaving), record(2, S::alive)});
  reply(v, host(2), {record(1, S::left), record(2, S::alive)});
  EXPECT_TRUE(v.take_outgoing().empty()) << "once";
}

// The member departs once the client said it knows, so the client sends it
// nothing more: a table from a member that lags behind, listing it alive or
// suspect, leaves it leaving in the client's view, which routes its keys to
// the members that take them over.
TEST(ClientView, AMemberListedLeavingStaysLeavingWhenALaggingTableListsItAlive) {
  for (const MemberStatus lagging : {S::alive, S::suspect}) {
    ClientView v = view();
    reply(v, host(9), {record(1, S::alive), record(2, S::alive)});
    reply(v, host(1), {record(1, S::leaving), record(2, S::alive)});
    v.take_events();
    reply(v, host(2), {record(1, lagging), record(2, S::alive)});
    EXPECT_EQ(v.members(), (std::vector<MemberRow>{{host(1), {"m:A"}, S::leaving}, {host(2), {"m:A"}, S::alive}}))
        << static_cast<int>(lagging);
    EXPECT_TRUE(v.take_events().empty());
  }
}

TEST(ClientView, TheFirstRequestGoesToARandomSeed) {
  ClientView v = view();
  EXPECT_TRUE(v.members().empty());
  EXPECT_FALSE(v.joined());
  v.start();
  Xorshift64 picks = Xorshift64::seeded(kRandom);
  EXPECT_EQ(requests(v), std::vector<Recipient>{kSeeds[picks.next() % kSeeds.size()]});
  // Unanswered: the next request goes to a seed again.
  v.anti_entropy();
  EXPECT_EQ(requests(v), std::vector<Recipient>{kSeeds[picks.next() % kSeeds.size()]});
}

TEST(ClientView, AfterAReplyARequestGoesToAnAliveMemberAndAfterSilenceToASeed) {
  ClientView v = view();
  v.start();
  v.take_outgoing();
  reply(v, host(9), {record(1, S::alive), record(2, S::suspect), record(3, S::alive)});
  EXPECT_TRUE(v.joined());
  v.resync();
  const auto first = requests(v);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0] == Recipient(host(1)) || first[0] == Recipient(host(3)));
  v.anti_entropy();
  const auto second = requests(v);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::string>(second[0]));

  reply(v, host(9), {record(2, S::suspect)});
  v.resync();
  const auto no_alive = requests(v);
  ASSERT_EQ(no_alive.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::string>(no_alive[0]));
}

// A seed that has not joined its cluster yet knows only the few members
// it heard of first: the client waits for a joined member's table.
TEST(ClientView, TheTableOfANodeThatHasNotJoinedIsNotFollowed) {
  ClientView v = view();
  v.start();
  v.take_outgoing();
  const Bytes flagged = write_membership_message({host(1), SyncReply{{record(1, S::alive)}, true}});
  ASSERT_TRUE(v.receive(flagged, 0).ok());
  EXPECT_FALSE(v.joined());
  EXPECT_TRUE(v.members().empty());
  reply(v, host(2), {record(1, S::alive), record(2, S::alive), record(3, S::alive)});
  EXPECT_TRUE(v.joined());
  EXPECT_EQ(v.members().size(), 3u);
}

TEST(ClientView, RepliesReplaceTheRosterAndReportEachChange) {
  const struct {
    const char* what;
    std::vector<Record> before;
    std::vector<Record> after;
    std::vector<MemberRow> rows;
    std::vector<MemberChange> events;
  } cases[] = {
      {"new members", {}, {record(1, S::alive), record(2, S::dead)},
       {{host(1), {"m:A"}, S::alive}, {host(2), {"m:A"}, S::dead}},
       {{host(1), S::alive, std::nullopt}, {host(2), S::dead, std::nullopt}}},
      {"a member turns suspect", {record(1, S::alive)}, {record(1, S::suspect)},
       {{host(1), {"m:A"}, S::suspect}}, {{host(1), S::suspect, S::alive}}},
      {"a member listed as left", {record(1, S::alive), record(2, S::alive)},
       {record(1, S::alive), record(2, S::left)}, {{host(1), {"m:A"}, S::alive}},
       {{host(2), S::left, S::alive}}},
      {"an empty reply", {record(1, S::alive), record(2, S::dead)}, {}, {},
       {{host(1), S::left, S::alive}, {host(2), S::left, S::dead}}},
      {"nothing new", {record(1, S::alive)}, {record(1, S::alive)}, {{host(1), {"m:A"}, S::alive}}, {}},
  };
  for (const auto& c : cases) {
    ClientView v = view();
    reply(v, host(9), c.before);
    v.take_events();
    v.take_changed();
    reply(v, host(9), c.after);
    EXPECT_EQ(v.members(), c.rows) << c.what;
    EXPECT_EQ(v.take_events(), c.events) << c.what;
    EXPECT_TRUE(v.take_changed()) << c.what;
    EXPECT_TRUE(v.joined()) << c.what;
  }
}

// A client names the incarnation of the member it sends to as the last
// table gave it, and holds none of a member no longer listed.
TEST(ClientView, KnowsTheIncarnationOfEachListedMember) {
  ClientView v = view();
  EXPECT_EQ(v.incarnation_of(host(1)), std::nullopt);
  Record refuted = record(1, S::alive);
  refuted.incarnation = 4;
  reply(v, host(9), {refuted, record(2, S::dead), record(3, S::left)});
  EXPECT_EQ(v.incarnation_of(host(1)), 4u);
  EXPECT_EQ(v.incarnation_of(host(2)), 0u);
  EXPECT_EQ(v.incarnation_of(host(3)), std::nullopt);
  reply(v, host(9), {record(2, S::alive)});
  EXPECT_EQ(v.incarnation_of(host(1)), std::nullopt);
}

// A client holds a member dead at the incarnations at which a table listed
// it dead, or its own contact failed and the next table did not list it
// leaving, and forgets it once it is no longer listed.
TEST(ClientView, RemembersTheIncarnationsAtWhichItHeldAMemberDead) {
  ClientView v = view();
  Record dead = record(1, S::dead);
  dead.incarnation = 2;
  reply(v, host(9), {dead, record(2, S::alive)});
  EXPECT_TRUE(v.held_dead(host(1), 2));
  EXPECT_TRUE(v.held_dead(host(1), 1));
  EXPECT_FALSE(v.held_dead(host(1), 3));
  EXPECT_FALSE(v.held_dead(host(2), 0));

  Record refuted = record(1, S::alive);
  refuted.incarnation = 3;
  reply(v, host(9), {refuted, record(2, S::alive)});
  EXPECT_TRUE(v.held_dead(host(1), 2)) << "what it failed then stays failed";
  EXPECT_FALSE(v.held_dead(host(1), 3));
  v.contact(host(1), 0);
  EXPECT_FALSE(v.held_dead(host(1), 3));
  reply(v, host(9), {refuted, record(2, S::alive)});
  EXPECT_TRUE(v.held_dead(host(1), 3));

  reply(v, host(9), {record(2, S::alive)});
  EXPECT_FALSE(v.held_dead(host(1), 0));
}

TEST(ClientView, AnUnreachableMemberShowsDeadUntilItAnswersOrIsListedDead) {
  ClientView v = view();
  reply(v, host(9), {record(1, S::alive), record(2, S::alive), record(3, S::dead)});
  v.take_events();
  v.take_changed();

  for (const NodeId& unchanged : {host(3), host(7)}) {
    v.contact(unchanged, 0);
    EXPECT_FALSE(v.take_changed());
  }
  v.contact(host(1), 0);
  v.contact(host(1), 0);
  EXPECT_EQ(v.take_events(), (std::vector<MemberChange>{{host(1), S::dead, S::alive, true}}));
  EXPECT_TRUE(v.take_changed());
  EXPECT_EQ(requests(v), std::vector<Recipient>{host(2)}) << "the live member is asked for its table, once";

  // Another member still lists it alive: it stays dead, and each request
  // also asks it directly.
  reply(v, host(2), {record(1, S::alive), record(2, S::alive)});
  EXPECT_EQ(v.members()[0].status, S::dead);
  v.resync();
  const auto asked = requests(v);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], Recipient(host(1)));

  // Its own reply ends it.
  v.take_events();
  reply(v, host(1), {record(1, S::alive), record(2, S::alive)});
  EXPECT_EQ(v.members()[0].status, S::alive);
  EXPECT_EQ(v.take_events(), (std::vector<MemberChange>{{host(1), S::alive, S::dead, true}}));
  v.resync();
  EXPECT_EQ(requests(v).size(), 1u);

  // So does a roster that lists it dead, which then reports no change.
  v.contact(host(2), 0);
  v.take_events();
  reply(v, host(1), {record(1, S::alive), record(2, S::dead)});
  EXPECT_TRUE(v.take_events().empty());
  reply(v, host(1), {record(1, S::alive), record(2, S::alive)});
  EXPECT_EQ(v.members()[1].status, S::alive);

  // One the cluster no longer lists has left, from this client's dead.
  v.contact(host(2), 0);
  v.take_events();
  reply(v, host(1), {record(1, S::alive)});
  EXPECT_EQ(v.take_events(), (std::vector<MemberChange>{{host(2), S::left, S::dead, true}}));
}

// A member that leaves cleanly closes its connections as its leave ends:
// the client saw it leaving, and reports it left, not unreachable.
TEST(ClientView, AMemberListedLeavingThatItCannotReachLeavesAsLeft) {
  ClientView v = view();
  reply(v, host(9), {record(1, S::alive), record(2, S::alive)});
  reply(v, host(2), {record(1, S::leaving), record(2, S::alive)});
  v.take_events();
  v.take_outgoing();
  v.contact(host(1), 0);
  v.contact(host(1), 0);
  EXPECT_TRUE(v.take_events().empty());
  EXPECT_EQ(v.members()[0].status, S::leaving);
  EXPECT_EQ(requests(v), std::vector<Recipient>{host(2)}) << "once, for who took the keys over";
  reply(v, host(2), {record(1, S::left), record(2, S::alive)});
  EXPECT_EQ(v.take_events(), (std::vector<MemberChange>{{host(1), S::left, S::leaving, false}}));

  // One that dies as it leaves is dead by the cluster's word.
  ClientView died = view();
  reply(died, host(9), {record(1, S::leaving), record(2, S::alive)});
  died.take_events();
  died.contact(host(1), 0);
  reply(died, host(2), {record(1, S::dead), record(2, S::alive)});
  EXPECT_EQ(died.take_events(), (std::vector<MemberChange>{{host(1), S::dead, S::leaving, false}}));
}

TEST(ClientView, ALostConnectionAsksThatRosterMemberWhateverItsStatus) {
  ClientView v = view();
  reply(v, host(9), {record(1, S::dead)});
  v.roster_lookup(host(1));
  EXPECT_EQ(requests(v), std::vector<Recipient>{host(1)});
  v.roster_lookup(host(5));
  EXPECT_TRUE(v.take_outgoing().empty());
}

TEST(ClientView, OnlySyncRepliesAreApplied) {
  ClientView v = view();
  const Record sender = record(1, S::alive);
  for (const MembershipBody& body : {MembershipBody(Sync{{sender}}), MembershipBody(Ping{}),
                                     MembershipBody(BroadcastMessage(Gossip{MessageId{host(1), 1}, sender}))}) {
    ASSERT_TRUE(v.receive(write_membership_message({sender, body}), 0).ok());
  }
  const Bytes cut = write_membership_message({sender, SyncReply{{sender}}});
  EXPECT_FALSE(v.receive(ByteView(cut.data(), cut.size() - 1), 0).ok());
  EXPECT_TRUE(v.members().empty());
  EXPECT_FALSE(v.joined());
  EXPECT_FALSE(v.take_changed());
  EXPECT_TRUE(v.take_outgoing().empty());
  EXPECT_FALSE(v.settled());
  EXPECT_FALSE(v.evicted());
}

// The asks pending on a member the client could not reach wait for the
// next table, which tells a member that left cleanly (it passed them on)
// from one that died or ended. Listed left, a member left cleanly only if
// a table listed it leaving before: an incarnation that a newer one at its
// address retired is listed left too.
TEST(ClientView, TheTableAfterAFailedContactTellsWhetherTheMembersAsksFail) {
  const NodeId restarted = testing::node_id(*host(1).address, 7);
  const Record restarted_record{restarted, 0, S::alive, {"m:A"}};
  const struct {
    const char* what;
    std::vector<Record> before;
    NodeId from;
    std::vector<Record> table;
    bool fail;
    bool held_dead;
  } cases[] = {
      {"listed leaving", {record(1, S::alive), record(2, S::alive)}, host(2),
       {record(1, S::leaving), record(2, S::alive)}, false, false},
      {"listed leaving, then left, another incarnation at its address",
       {record(1, S::leaving), record(2, S::alive)}, host(2),
       {record(1, S::left), restarted_record, record(2, S::alive)}, false, false},
      {"listed leaving, then alive by a member that lags behind", {record(1, S::leaving), record(2, S::alive)},
       host(2), {record(1, S::alive), record(2, S::alive)}, false, false},
      {"listed left, another incarnation at its address", {record(1, S::alive), record(2, S::alive)}, host(2),
       {record(1, S::left), restarted_record, record(2, S::alive)}, true, false},
      {"listed alive", {record(1, S::alive), record(2, S::alive)}, host(2),
       {record(1, S::alive), record(2, S::alive)}, true, true},
      {"listed dead", {record(1, S::alive), record(2, S::alive)}, host(2),
       {record(1, S::dead), record(2, S::alive)}, true, true},
      {"no longer listed", {record(1, S::alive), record(2, S::alive)}, host(2), {record(2, S::alive)}, false,
       false},
      {"answered itself", {record(1, S::alive), record(2, S::alive)}, host(1),
       {record(1, S::alive), record(2, S::alive)}, false, false},
  };
  const auto fails = [](const ClientView& v) {
    return !v.passes_asks_on(host(1)) && why_unanswered(host(1), v.members()).has_value();
  };
  for (const auto& c : cases) {
    ClientView v = view();
    reply(v, host(9), c.before);
    v.take_outgoing();
    v.contact(host(1), 0);
    EXPECT_FALSE(fails(v)) << c.what << ": until the table comes";
    reply(v, c.from, c.table);
    EXPECT_EQ(fails(v), c.fail) << c.what;
    EXPECT_EQ(v.held_dead(host(1), 0), c.held_dead) << c.what;
  }

  // Known to be leaving, a member it cannot reach fails nothing; the table
  // it asks for lists who took the keys over.
  ClientView v = view();
  reply(v, host(9), {record(1, S::leaving), record(2, S::alive)});
  v.take_outgoing();
  v.contact(host(1), 0);
  EXPECT_EQ(requests(v), std::vector<Recipient>{host(2)});
  EXPECT_FALSE(fails(v));
}

}  // namespace
}  // namespace quorl
