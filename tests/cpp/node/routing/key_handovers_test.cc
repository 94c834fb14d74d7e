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

bool waits(const KeyHandovers& handovers, const ActorKey& key) {
  return handovers.awaits(kLeaver, ActorKeyView{key.actor, key.key});
}

// Every key of the leaver waits until its Passed; then only the keys it
// lists as still handing, each until a Handed names it, and the leaver is
// settled once none is left. A leaver not awaited holds nothing.
TEST(KeyHandovers, ALeaversKeysWaitForItsPassedAndTheBusyOnesForTheirHanded) {
  KeyHandovers handovers;
  ASSERT_TRUE(handovers.await(kLeaver, kLeaveStart, kLeaveDeadline));
  EXPECT_FALSE(handovers.await(kLeaver, kLeaveStart, kLeaveDeadline));
  EXPECT_TRUE(waits(handovers, kIdle));
  EXPECT_FALSE(handovers.awaits(kTaker, ActorKeyView{kIdle.actor, kIdle.key}));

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
  handovers.await(kLeaver, kLeaveStart, kLeaveDeadline);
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
  handovers.await(kLeaver, kLeaveStart, kLeaveStart + milliseconds(2000));
  bool ended = false;
  EXPECT_TRUE(handovers.take_waiting_due(kLeaveStart + milliseconds(100), ended).empty());
  EXPECT_EQ(handovers.take_waiting_due(kLeaveStart + milliseconds(500), ended), std::vector<NodeId>{kLeaver});
  EXPECT_TRUE(handovers.take_waiting_due(kLeaveStart + milliseconds(600), ended).empty());
  EXPECT_FALSE(ended);
  handovers.take_waiting_due(kLeaveStart + milliseconds(2000), ended);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(handovers.awaits_any());
}

}  // namespace
}  // namespace quorl
