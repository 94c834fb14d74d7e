#include "node/routing/handed_back.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/nodes.h"

namespace quorl {
namespace {

using Verdict = HandedBack::Verdict;
using std::chrono::milliseconds;

const ActorKey kKey{"app:Echo", "k"};
const ActorKeyView kView{kKey.actor, kKey.key};
const NodeId kSender = testing::node_id("10.0.0.1:7000", 1);
const NodeId kOther = testing::node_id("10.0.0.2:7000", 2);
const SteadyInstant kNow{};
const SteadyInstant kUntil = kNow + milliseconds(500);

// Two of a sender's messages handed back: its later ones wait until both
// came again, its older ones and other senders' never wait.
TEST(HandedBack, LaterMessagesWaitForEveryOneHandedBack) {
  HandedBack handed;
  handed.note(kKey, kSender, 4, kNow, kUntil);
  handed.note(kKey, kSender, 5, kNow, kUntil);
  SteadyInstant until{};
  EXPECT_EQ(handed.check(kView, kOther, 9, kNow, until), Verdict::kDeliver);
  EXPECT_TRUE(handed.holds(kView, kSender, 6, kNow, until));
  EXPECT_EQ(until, kUntil);
  EXPECT_FALSE(handed.holds(kView, kSender, 5, kNow, until));
  EXPECT_EQ(handed.check(kView, kSender, 6, kNow, until), Verdict::kWait);
  EXPECT_EQ(handed.check(kView, kSender, 4, kNow, until), Verdict::kCameAgain);
  EXPECT_EQ(handed.check(kView, kSender, 5, kNow, until), Verdict::kLastCameAgain);
  EXPECT_EQ(handed.size(), 0u);
  EXPECT_EQ(handed.check(kView, kSender, 6, kNow, until), Verdict::kDeliver);
}

// At its deadline the wait ends, whether or not the message came again.
TEST(HandedBack, AWaitEndsAtItsDeadline) {
  HandedBack handed;
  handed.note(kKey, kSender, 4, kNow, kUntil);
  SteadyInstant until{};
  EXPECT_FALSE(handed.holds(kView, kSender, 5, kUntil, until));
  EXPECT_EQ(handed.check(kView, kSender, 5, kUntil, until), Verdict::kDeliver);
  EXPECT_EQ(handed.size(), 0u);
}

// Past its capacity it keeps no new wait until older ones end.
TEST(HandedBack, KeepsAtMostItsCapacity) {
  HandedBack handed;
  for (size_t i = 0; i < HandedBack::kCapacity; ++i) {
    handed.note(ActorKey{"app:Echo", std::to_string(i)}, kSender, 1, kNow, kUntil);
  }
  handed.note(kKey, kSender, 1, kNow, kUntil);
  SteadyInstant until{};
  EXPECT_FALSE(handed.holds(kView, kSender, 2, kNow, until));
  handed.note(kKey, kSender, 1, kUntil, kUntil + milliseconds(500));
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed.holds(kView, kSender, 2, kUntil, until));
}

}  // namespace
}  // namespace quorl
