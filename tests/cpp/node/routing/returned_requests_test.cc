#include "node/routing/returned_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/nodes.h"

namespace quorl {
namespace {

using Verdict = ReturnedRequests::Verdict;
using std::chrono::milliseconds;

const ActorKey kWaitingKey{"app:Echo", "k"};
const ActorKeyView kView{kWaitingKey.actor, kWaitingKey.key};
const NodeId kSender = testing::node_id("10.0.0.1:7000", 1);
const NodeId kOther = testing::node_id("10.0.0.2:7000", 2);
const SteadyInstant kNow{};
const Duration kRetry = Duration::from_millis(10);
const Duration kWriteTimeout = Duration::from_millis(5000);
// The deadline of a message handed back at kNow with kRetry.
const SteadyInstant kUntil = kNow + milliseconds(10 + 1000);

void hand_back(ReturnedRequests& handed, uint64_t sent, SteadyInstant now = kNow) {
  handed.note(kWaitingKey, kSender, sent, now, kRetry, kWriteTimeout);
}

// A message handed back twice is awaited once, and only its own coming
// again ends the wait for it: the sender's older messages and other
// senders' pass, later ones wait for every older message still out.
TEST(ReturnedRequests, LaterMessagesWaitForEachOneHandedBackUntilItComesAgain) {
  ReturnedRequests handed;
  hand_back(handed, 4);
  hand_back(handed, 4);
  hand_back(handed, 6);
  EXPECT_EQ(handed.size(), 2u);
  SteadyInstant until{};
  EXPECT_EQ(handed.check(kView, kOther, 9, kNow, until), Verdict::kDeliver);
  EXPECT_EQ(handed.check(kView, kSender, 3, kNow, until), Verdict::kDeliver);
  EXPECT_EQ(handed.check(kView, kSender, 7, kNow, until), Verdict::kWait);
  EXPECT_EQ(until, kUntil);
  EXPECT_EQ(handed.check(kView, kSender, 5, kNow, until), Verdict::kWait);
  EXPECT_EQ(handed.oldest_out(kView, kSender, kNow), 4u);

  EXPECT_EQ(handed.check(kView, kSender, 4, kNow, until), Verdict::kCameAgain);
  EXPECT_EQ(handed.oldest_out(kView, kSender, kNow), 6u);
  EXPECT_EQ(handed.check(kView, kSender, 5, kNow, until), Verdict::kDeliver);
  EXPECT_EQ(handed.check(kView, kSender, 7, kNow, until), Verdict::kWait);
  EXPECT_EQ(handed.check(kView, kSender, 6, kNow, until), Verdict::kCameAgain);
  EXPECT_EQ(handed.oldest_out(kView, kSender, kNow), ReturnedRequests::kNoneOut);
  EXPECT_EQ(handed.size(), 0u);
  EXPECT_EQ(handed.check(kView, kSender, 7, kNow, until), Verdict::kDeliver);
}

// A message that comes again behind a later one still out waits for it
// too, and is out no longer.
TEST(ReturnedRequests, AMessageThatComesAgainWaitsForAnOlderOneStillOut) {
  ReturnedRequests handed;
  hand_back(handed, 4);
  hand_back(handed, 6);
  SteadyInstant until{};
  EXPECT_EQ(handed.check(kView, kSender, 6, kNow, until), Verdict::kWait);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed.check(kView, kSender, 4, kNow, until), Verdict::kCameAgain);
  EXPECT_EQ(handed.oldest_out(kView, kSender, kNow), ReturnedRequests::kNoneOut);
}

// The wait for a message ends a grace after its origin was to route it
// again, and never past its type's write timeout; each hand-back sets the
// deadline anew.
TEST(ReturnedRequests, AWaitEndsAGraceAfterTheRetryAndWithinTheWriteTimeout) {
  struct Case {
    uint64_t retry_ms;
    uint64_t write_timeout_ms;
    int64_t until_ms;
  };
  for (const Case& c : {Case{10, 5000, 1010}, Case{1000, 5000, 2000}, Case{10, 300, 300}}) {
    SCOPED_TRACE(c.retry_ms);
    ReturnedRequests handed;
    handed.note(kWaitingKey, kSender, 4, kNow, Duration::from_millis(c.retry_ms), Duration::from_millis(c.write_timeout_ms));
    const SteadyInstant deadline = kNow + milliseconds(c.until_ms);
    SteadyInstant until{};
    EXPECT_EQ(handed.check(kView, kSender, 5, deadline - milliseconds(1), until), Verdict::kWait);
    EXPECT_EQ(until, deadline);
    EXPECT_EQ(handed.check(kView, kSender, 5, deadline, until), Verdict::kDeliver);
    EXPECT_EQ(handed.size(), 0u);
  }
  ReturnedRequests handed;
  hand_back(handed, 4);
  hand_back(handed, 4, kNow + milliseconds(800));
  SteadyInstant until{};
  EXPECT_EQ(handed.check(kView, kSender, 5, kUntil, until), Verdict::kWait);
  EXPECT_EQ(until, kUntil + milliseconds(800));
}

// Past its capacity it keeps no new message until older ones end.
TEST(ReturnedRequests, KeepsAtMostItsCapacity) {
  ReturnedRequests handed;
  for (size_t i = 0; i < ReturnedRequests::kCapacity; ++i) {
    handed.note(ActorKey{"app:Echo", std::to_string(i)}, kSender, 1, kNow, kRetry, kWriteTimeout);
  }
  hand_back(handed, 1);
  SteadyInstant until{};
  EXPECT_EQ(handed.check(kView, kSender, 2, kNow, until), Verdict::kDeliver);
  hand_back(handed, 1, kUntil);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed.check(kView, kSender, 2, kUntil, until), Verdict::kWait);
}

}  // namespace
}  // namespace quorl
