#include "node/routing/key_handovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/nodes.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;

const ActorKey kBusy{"app:Echo", "busy"};
const ActorKey kIdle{"app:Echo", "idle"};
const ActorKey kOtherBusy{"app:Echo", "other"};
const NodeId kLeaver = testing::node_id("10.0.0.1:7000", 1);
const NodeId kTaker = testing::node_id("10.0.0.2:7000", 2);
const SteadyInstant kLeaveStart{};
const SteadyInstant kLeaveDeadline = kLeaveStart + milliseconds(30000);

bool waits(const KeyHandovers& handovers, const ActorKey& key, bool sent_there = false) {
  return handovers.awaits(kLeaver, ActorKeyView{key.actor, key.key}, sent_there);
}

// Every key of the leaver waits until its Passed; then only the keys it
// lists as still handing, each until a Handed names it, and the leaver is
// settled once none is left. A leaver not awaited holds nothing.
TEST(KeyHandovers, ALeaversKeysWaitForItsPassedAndTheBusyOnesForTheirHanded) {
  KeyHandovers handovers;
  ASSERT_TRUE(handovers.await(kLeaver, kLeaveStart, kLeaveDeadline, false));
  EXPECT_FALSE(handovers.await(kLeaver, kLeaveStart, kLeaveDeadline, false));
  EXPECT_TRUE(waits(handovers, kIdle));
  EXPECT_FALSE(handovers.awaits(kTaker, ActorKeyView{kIdle.actor, kIdle.key}, false));

  EXPECT_FALSE(handovers.note_passed(actors::Passed{kLeaver, {kBusy, kOtherBusy}}));
  EXPECT_FALSE(waits(handovers, kIdle));
  EXPECT_TRUE(waits(handovers, kBusy));
  EXPECT_FALSE(handovers.note_handed(actors::Handed{kLeaver, {kBusy}}));
  EXPECT_FALSE(waits(handovers, kBusy));
  EXPECT_TRUE(waits(handovers, kOtherBusy));
  EXPECT_TRUE(handovers.note_handed(actors::Handed{kLeaver, {kOtherBusy}}));
}

// A Passed in parts lists the keys of all its parts; one said again keeps
// waiting only for the keys both lists hold (a Handed that was lost), and
// a part said again is not the end of the list.
TEST(KeyHandovers, APassedSaidAgainKeepsWaitingOnlyForTheKeysStillHanding) {
  KeyHandovers handovers;
  handovers.await(kLeaver, kLeaveStart, kLeaveDeadline, false);
  handovers.note_passed(actors::Passed{kLeaver, {kBusy}, false});
  EXPECT_TRUE(waits(handovers, kIdle)) << "the list is not over";
  handovers.note_passed(actors::Passed{kLeaver, {kOtherBusy}, true});
  EXPECT_FALSE(waits(handovers, kIdle));
  EXPECT_TRUE(waits(handovers, kBusy));
  EXPECT_TRUE(waits(handovers, kOtherBusy));

  handovers.note_passed(actors::Passed{kLeaver, {}, false});
  EXPECT_TRUE(waits(handovers, kBusy)) << "a part said again ends nothing";
  EXPECT_FALSE(handovers.note_passed(actors::Passed{kLeaver, {kOtherBusy}, true}));
  EXPECT_FALSE(waits(handovers, kBusy));
  EXPECT_TRUE(waits(handovers, kOtherBusy));
}

// Waiting goes again every half second until the leaver settled here, and
// the wait ends when its time is up.
TEST(KeyHandovers, WaitingGoesAgainUntilSettledAndTheWaitEndsInTime) {
  KeyHandovers handovers;
  handovers.await(kLeaver, kLeaveStart, kLeaveStart + milliseconds(2000), false);
  bool ended = false;
  EXPECT_TRUE(handovers.take_waiting_due(kLeaveStart + milliseconds(100), ended).empty());
  EXPECT_EQ(handovers.take_waiting_due(kLeaveStart + milliseconds(500), ended), std::vector<NodeId>{kLeaver});
  EXPECT_TRUE(handovers.take_waiting_due(kLeaveStart + milliseconds(600), ended).empty());
  EXPECT_FALSE(ended);
  handovers.take_waiting_due(kLeaveStart + milliseconds(2000), ended);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(handovers.awaits_any());
}

// Only a member that has not answered is given up on when its time is up:
// a key that one that answered lists as handing waits for its Handed however
// long the message in hand takes, at a leave as at a join, and a member that
// joined counts as joined lately while it waits for such a key.
TEST(KeyHandovers, AKeyListedAsHandingWaitsForItsHandedPastTheWaitsTime) {
  struct Case {
    const char* wait;
    bool joined;
    bool answered;
    bool waits_at_the_end;
  };
  for (const Case& c : {Case{"join, answered", true, true, true}, Case{"join, silent", true, false, false},
                        Case{"leave, answered", false, true, true}, Case{"leave, silent", false, false, false}}) {
    SCOPED_TRACE(c.wait);
    KeyHandovers handovers;
    const SteadyInstant until = instant_after(kLeaveStart, KeyHandovers::kJoinWait);
    if (c.joined) {
      ASSERT_TRUE(handovers.take_join(kLeaveStart));
    }
    handovers.await(kLeaver, kLeaveStart, until, c.joined);
    if (c.answered) handovers.note_passed(actors::Passed{kLeaver, {kBusy}});
    bool ended = false;
    handovers.take_waiting_due(until + milliseconds(20000), ended);
    EXPECT_EQ(ended, !c.answered);
    EXPECT_EQ(waits(handovers, kBusy), c.waits_at_the_end);
    EXPECT_FALSE(waits(handovers, kIdle));
    if (c.joined) {
      EXPECT_EQ(handovers.joined_lately(), c.waits_at_the_end);
    }
    if (!c.answered) continue;
    EXPECT_TRUE(handovers.note_handed(actors::Handed{kLeaver, {kBusy}}));
    EXPECT_FALSE(waits(handovers, kBusy));
    if (c.joined) {
      EXPECT_FALSE(handovers.joined_lately());
    }
  }
}

// A member that answered this node's join has let go of this node's keys:
// when it leaves soon after, this node no longer counts as joined lately (it
// owns its keys, and awaits only the leaver's own). One that had not
// answered, or still hands a key, holds this node's keys as it leaves.
TEST(KeyHandovers, AMemberThatLeavesSoonAfterThisNodesJoinHoldsItsKeysOnlyUntilItAnsweredTheJoin) {
  struct Case {
    const char* join;
    std::vector<ActorKey> handing;  // none when it had not answered
    bool answered;
    bool joined_lately;
  };
  for (const Case& c : {Case{"answered", {}, true, false}, Case{"answered, still handing", {kBusy}, true, true},
                        Case{"not answered", {}, false, true}}) {
    SCOPED_TRACE(c.join);
    KeyHandovers handovers;
    ASSERT_TRUE(handovers.take_join(kLeaveStart));
    handovers.await(kLeaver, kLeaveStart, instant_after(kLeaveStart, KeyHandovers::kJoinWait), true);
    if (c.answered) handovers.note_passed(actors::Passed{kLeaver, c.handing, true});
    const SteadyInstant leave = kLeaveStart + milliseconds(1000);
    EXPECT_TRUE(handovers.await(kLeaver, leave, leave + milliseconds(30000), false));
    EXPECT_EQ(handovers.joined_lately(), c.joined_lately);
    EXPECT_TRUE(waits(handovers, kIdle)) << "the leaver's own keys wait for its Passed";
  }
}

// A key handed over is cut once its bound passed, once; a key that ended
// before is not, and no deadline stays for it.
TEST(KeyHandovers, AHandOverIsCutOnceItsBoundPassed) {
  KeyHandovers handovers;
  const SteadyInstant cut_at = kLeaveStart + milliseconds(30000);
  handovers.hand(kBusy, Move::kHandOverAtJoin, cut_at);
  handovers.hand(kOtherBusy, Move::kHandOverAtLeave, cut_at);
  EXPECT_EQ(handovers.handing_move(ActorKeyView{kBusy.actor, kBusy.key}), Move::kHandOverAtJoin);
  EXPECT_EQ(handovers.next_deadline(), cut_at);
  EXPECT_TRUE(handovers.take_overdue(cut_at - milliseconds(1)).empty());
  EXPECT_TRUE(handovers.ended(kOtherBusy));
  EXPECT_EQ(handovers.take_overdue(cut_at), std::vector<ActorKey>{kBusy});
  EXPECT_TRUE(handovers.take_overdue(cut_at + milliseconds(1)).empty());
  EXPECT_TRUE(handovers.handing(ActorKeyView{kBusy.actor, kBusy.key})) << "it hands over until it ends";
  EXPECT_EQ(handovers.next_deadline(), std::nullopt);
}

// A member that joined waits for each member present; one of them that
// then leaves is waited for afresh, its keys held until its next Passed,
// however its earlier one settled. A wait since the join is not taken
// twice, nor does a leave's wait give way to it.
TEST(KeyHandovers, AMemberWaitedForSinceTheJoinThatLeavesIsWaitedForAfresh) {
  KeyHandovers handovers;
  ASSERT_TRUE(handovers.take_join(kLeaveStart));
  EXPECT_FALSE(handovers.take_join(kLeaveStart));
  ASSERT_TRUE(handovers.await(kLeaver, kLeaveStart, instant_after(kLeaveStart, KeyHandovers::kJoinWait), true));
  EXPECT_FALSE(handovers.await(kLeaver, kLeaveStart, instant_after(kLeaveStart, KeyHandovers::kJoinWait), true));
  EXPECT_TRUE(handovers.note_passed(actors::Passed{kLeaver, {}}));
  EXPECT_FALSE(waits(handovers, kBusy));

  ASSERT_TRUE(handovers.await(kLeaver, kLeaveStart, kLeaveDeadline, false));
  EXPECT_TRUE(waits(handovers, kBusy));
  EXPECT_FALSE(handovers.await(kLeaver, kLeaveStart, kLeaveDeadline, true));
  EXPECT_FALSE(handovers.note_passed(actors::Passed{kLeaver, {kBusy}}));
  EXPECT_TRUE(waits(handovers, kBusy));
  EXPECT_FALSE(waits(handovers, kIdle));
}

// A member that joined waits for each member present at its join before it
// starts a key, not only for the key's presumed previous owner: while
// members come back their views differ, and another may have run the key.
// A member gone no longer counts.
TEST(KeyHandovers, AKeyTakenAtAJoinWaitsUntilEveryMemberPresentPassedIt) {
  const NodeId kOther = testing::node_id("10.0.0.3:7000", 3);
  const SteadyInstant until = instant_after(kLeaveStart, KeyHandovers::kJoinWait);
  KeyHandovers handovers;
  ASSERT_TRUE(handovers.take_join(kLeaveStart));
  for (const NodeId& node : {kLeaver, kTaker, kOther}) handovers.await(node, kLeaveStart, until, true);
  handovers.note_passed(actors::Passed{kLeaver, {}});
  EXPECT_TRUE(waits(handovers, kBusy)) << "the others have not passed it";
  handovers.note_passed(actors::Passed{kTaker, {kBusy}});
  EXPECT_TRUE(waits(handovers, kBusy));
  EXPECT_TRUE(handovers.passes_on(kTaker, ActorKeyView{kBusy.actor, kBusy.key}, false));
  EXPECT_FALSE(handovers.passes_on(kLeaver, ActorKeyView{kBusy.actor, kBusy.key}, true));
  handovers.note_handed(actors::Handed{kTaker, {kBusy}});
  EXPECT_TRUE(waits(handovers, kBusy)) << "one member has not answered";
  EXPECT_TRUE(handovers.forget_absent([&](const NodeId& node) { return node != kOther; }));
  EXPECT_FALSE(waits(handovers, kBusy));
}

// A member hands a key over to a newcomer for kJoinWait after it saw it
// join; the members that took its keys at their joins say Waiting again,
// and settle again, for its leave.
TEST(KeyHandovers, WhatAJoinsHandoverLeavesDoesNotCountForALeave) {
  KeyHandovers handovers;
  handovers.note_newcomer(kTaker, kLeaveStart);
  EXPECT_TRUE(handovers.newcomer(kTaker, instant_after(kLeaveStart, KeyHandovers::kJoinWait) - milliseconds(1)));
  EXPECT_FALSE(handovers.newcomer(kTaker, instant_after(kLeaveStart, KeyHandovers::kJoinWait)));
  EXPECT_FALSE(handovers.newcomer(kLeaver, kLeaveStart));

  EXPECT_TRUE(handovers.note_waiting(kTaker, kLeaveStart));
  handovers.note_settled(kTaker);
  ASSERT_TRUE(handovers.settled(kTaker));
  handovers.begin_leave(kLeaveStart, kLeaveDeadline);
  EXPECT_FALSE(handovers.takes(kTaker));
  EXPECT_FALSE(handovers.settled(kTaker));
  EXPECT_TRUE(handovers.note_waiting(kTaker, kLeaveStart));
}

// A leaving node's taker that has not settled turns overdue kSettleWithin
// after its Waiting, and after the last Handed, once nothing hands over any
// more: once, and never when it settled. The deadline counts only while
// the node leaves.
TEST(KeyHandovers, ATakerWhoseSettledNeverComesTurnsOverdueOnceNothingHandsAnyMore) {
  const auto after = [](SteadyInstant from, int64_t ms) { return from + milliseconds(ms); };
  const int64_t within = static_cast<int64_t>(KeyHandovers::kSettleWithin.as_nanos() / 1'000'000);
  KeyHandovers handovers;
  handovers.begin_leave(kLeaveStart, kLeaveDeadline);
  handovers.hand(kBusy, Move::kHandOverAtLeave, kLeaveDeadline);
  EXPECT_TRUE(handovers.note_waiting(kTaker, kLeaveStart));
  EXPECT_TRUE(handovers.note_waiting(kLeaver, kLeaveStart));
  handovers.note_settled(kLeaver);
  // Still handing: no taker is due to settle yet.
  EXPECT_FALSE(handovers.settle_overdue(kTaker, after(kLeaveStart, within)));
  EXPECT_TRUE(handovers.take_settle_overdue(after(kLeaveStart, within)).empty());

  const SteadyInstant handed = after(kLeaveStart, 2 * within);
  ASSERT_TRUE(handovers.ended(kBusy));
  ASSERT_EQ(handovers.take_handed(handed).size(), 1u);
  EXPECT_FALSE(handovers.settle_overdue(kTaker, after(handed, within - 1)));
  EXPECT_TRUE(handovers.settle_overdue(kTaker, after(handed, within)));
  EXPECT_FALSE(handovers.settle_overdue(kLeaver, after(handed, within)));
  EXPECT_EQ(handovers.take_settle_overdue(after(handed, within)), std::vector<NodeId>{kTaker});
  EXPECT_TRUE(handovers.take_settle_overdue(after(handed, within + 1)).empty());

  // A member that does not leave waits for no Settled of a joiner.
  KeyHandovers staying;
  EXPECT_TRUE(staying.note_waiting(kTaker, kLeaveStart));
  ASSERT_EQ(staying.take_passed_due(after(kLeaveStart, within)), std::vector<NodeId>{kTaker});
  EXPECT_EQ(staying.next_deadline(), after(kLeaveStart, within + 1000));
}

// A Waiting from a member not present yet is kept, one entry however often
// it comes: it is answered once, when the member is present within
// kJoinWait of it, and forgotten once that time ran out or the member is
// held dead or left.
TEST(KeyHandovers, AnEarlyWaitingIsAnsweredOnceItsMemberIsPresentWithinTheJoinWait) {
  const SteadyInstant ran_out = instant_after(kLeaveStart, KeyHandovers::kJoinWait);
  struct Step {
    SteadyInstant at;
    bool present;
    bool ended;
    bool answered;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"answered once present, and only once",
       {{kLeaveStart + milliseconds(100), false, false, false},
        {kLeaveStart + milliseconds(200), true, false, true},
        {kLeaveStart + milliseconds(300), true, false, false}}},
      {"kept until the join wait ends", {{ran_out - milliseconds(1), true, false, true}}},
      {"forgotten once the join wait ended",
       {{ran_out, false, false, false}, {ran_out - milliseconds(1), true, false, false}}},
      {"forgotten once the member is dead or left",
       {{kLeaveStart + milliseconds(100), false, true, false}, {kLeaveStart + milliseconds(200), true, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyHandovers handovers;
    handovers.note_early_waiting(kTaker, kLeaveStart);
    handovers.note_early_waiting(kTaker, kLeaveStart);
    for (const Step& step : c.steps) {
      const std::vector<NodeId> answered = handovers.take_early_waiting(
          step.at, [&](const NodeId&) { return step.present; }, [&](const NodeId&) { return step.ended; });
      EXPECT_EQ(answered, step.answered ? std::vector<NodeId>{kTaker} : std::vector<NodeId>{});
    }
  }
}

// A leaver's unasked Passed frees the keys of which this node sent the
// leaver nothing that may still be on its way there; a key so sent, and one
// listed as handing, waits on. Only the Passed that answers Waiting settles
// the leaver, and a wait since this node's join takes no unasked Passed.
TEST(KeyHandovers, AnUnaskedPassedFreesOnlyTheKeysThisNodeSentTheLeaverNothingOf) {
  KeyHandovers handovers;
  handovers.await(kLeaver, kLeaveStart, kLeaveDeadline, false);
  handovers.note_passed(actors::Passed{kLeaver, {kBusy}, false, true});
  EXPECT_TRUE(waits(handovers, kIdle)) << "the list is not over";
  EXPECT_FALSE(handovers.note_passed(actors::Passed{kLeaver, {}, true, true}));
  EXPECT_FALSE(waits(handovers, kIdle));
  EXPECT_TRUE(waits(handovers, kIdle, true));
  EXPECT_TRUE(waits(handovers, kBusy));
  EXPECT_FALSE(handovers.note_handed(actors::Handed{kLeaver, {kBusy}}));
  EXPECT_FALSE(waits(handovers, kBusy));
  EXPECT_TRUE(handovers.note_passed(actors::Passed{kLeaver, {}}));
  EXPECT_FALSE(waits(handovers, kIdle, true));

  KeyHandovers joined;
  joined.await(kLeaver, kLeaveStart, kLeaveDeadline, true);
  joined.note_passed(actors::Passed{kLeaver, {}, true, true});
  EXPECT_TRUE(waits(joined, kIdle));
}

// A leaver tells each member unasked once: from then on it passes on to it
// and sends it each Handed, but says its Passed again, and counts the time
// the member has to settle, only from that member's Waiting.
TEST(KeyHandovers, AMemberToldUnaskedTakesAtOnceAndIsDueToSettleOnlyOnceItSaidWaiting) {
  const int64_t within = static_cast<int64_t>(KeyHandovers::kSettleWithin.as_nanos() / 1'000'000);
  const SteadyInstant late = kLeaveStart + milliseconds(10 * within);
  KeyHandovers handovers;
  handovers.begin_leave(kLeaveStart, kLeaveDeadline);
  EXPECT_TRUE(handovers.tell(kTaker));
  EXPECT_FALSE(handovers.tell(kTaker));
  EXPECT_TRUE(handovers.takes(kTaker));
  EXPECT_EQ(handovers.unsettled(), std::vector<NodeId>{kTaker});
  EXPECT_TRUE(handovers.take_passed_due(late).empty());
  EXPECT_FALSE(handovers.settle_overdue(kTaker, late));
  EXPECT_TRUE(handovers.take_settle_overdue(late).empty());

  EXPECT_TRUE(handovers.note_waiting(kTaker, late));
  EXPECT_FALSE(handovers.note_waiting(kTaker, late));
  EXPECT_FALSE(handovers.settle_overdue(kTaker, late + milliseconds(within - 1)));
  EXPECT_TRUE(handovers.settle_overdue(kTaker, late + milliseconds(within)));
  EXPECT_EQ(handovers.take_passed_due(late + milliseconds(within)), std::vector<NodeId>{kTaker});
}

}  // namespace
}  // namespace quorl
