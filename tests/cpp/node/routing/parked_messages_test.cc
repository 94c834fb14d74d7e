#include "node/routing/parked_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/nodes.h"

namespace quorl {
namespace {

const ActorKey kParkedKey{"app:Echo", "k"};
const SteadyInstant kParkedAt{};
const Duration kParkWriteTimeout = Duration::from_millis(5000);

RoutedRequest numbered(const std::string& text, const NodeId& sender, uint64_t sent,
                       std::optional<RequestTarget> reply = std::nullopt) {
  return RoutedRequest{command::Deliver{kParkedKey.actor, kParkedKey.key, Bytes(text.begin(), text.end()), reply, {}, sent},
                       sender};
}

std::vector<std::string> texts_of(std::vector<ParkedMessages::Taken> taken) {
  std::vector<std::string> texts;
  for (const ParkedMessages::Taken& each : taken) {
    const Bytes& message = std::get<command::Deliver>(each.routed.command).message;
    texts.emplace_back(message.begin(), message.end());
  }
  return texts;
}

// A key's parked messages leave in the order they came, except that a
// message goes ahead of those its sender numbered after it; that holds for
// a sender whose message stays parked while a thousand other senders' asks
// come and are cancelled.
TEST(ParkedMessages, AKeyKeepsEachSendersOrderThroughManySenders) {
  const NodeId staying = testing::node_id("10.0.0.1:7000", 1);
  const NodeId other = testing::node_id("10.0.0.2:7000", 2);
  ParkedMessages parked;
  parked.park(numbered("seven", staying, 7), kParkedAt, Duration{}, kParkWriteTimeout);
  parked.park(numbered("other", other, 3), kParkedAt, Duration{}, kParkWriteTimeout);
  for (uint64_t i = 0; i < 1000; ++i) {
    const NodeId asker = testing::node_id("10.0.1.1:7000", 100 + i);
    parked.park(numbered("cancelled", asker, 1, RequestTarget{asker, 1}), kParkedAt, Duration{}, kParkWriteTimeout);
    ASSERT_TRUE(parked.unpark(actors::Cancel{kParkedKey.actor, kParkedKey.key, RequestTarget{asker, 1}}));
  }
  parked.park(numbered("six", staying, 6), kParkedAt, Duration{}, kParkWriteTimeout);
  parked.park(numbered("eight", staying, 8), kParkedAt, Duration{}, kParkWriteTimeout);
  EXPECT_EQ(texts_of(parked.take_key(kParkedKey, false, kParkedAt)), (std::vector<std::string>{"six", "seven", "other", "eight"}));
  EXPECT_EQ(parked.count(), 0u);
}

// A key that waits for a move keeps its messages the move's wait beyond
// their write timeout, and still once that wait ended, until its queue
// empties: what waited for a hand-over is delivered when it ends. Another
// key's messages expire at their write timeout.
TEST(ParkedMessages, AKeyThatWaitsForAMoveKeepsItsMessagesTheMovesWaitLonger) {
  const NodeId sender = testing::node_id("10.0.0.1:7000", 1);
  const ActorKey other{"app:Echo", "other"};
  const Duration move_wait = Duration{30, 0};
  const SteadyInstant past_timeout = kParkedAt + std::chrono::milliseconds(6000);
  ParkedMessages parked;
  parked.park(numbered("first", sender, 1), kParkedAt, Duration{}, kParkWriteTimeout);
  parked.park(numbered("second", sender, 2), kParkedAt, Duration{}, kParkWriteTimeout);
  parked.park(RoutedRequest{command::Deliver{other.actor, other.key, Bytes{}, std::nullopt, {}, 1}, sender},
              kParkedAt, Duration{}, kParkWriteTimeout);

  EXPECT_TRUE(parked.take_key(kParkedKey, true, past_timeout, move_wait).empty());
  const std::vector<ParkedMessages::Taken> delivered = parked.take_key(kParkedKey, false, past_timeout);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(delivered[0].expired || delivered[1].expired);
  const std::vector<ParkedMessages::Taken> expired = parked.take_key(other, true, past_timeout);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].expired);

  parked.park(numbered("late", sender, 3), kParkedAt, Duration{}, kParkWriteTimeout);
  const std::vector<ParkedMessages::Taken> after = parked.take_key(kParkedKey, true, past_timeout, move_wait);
  EXPECT_TRUE(after.empty());
  const SteadyInstant past_both = kParkedAt + std::chrono::milliseconds(35001);
  const std::vector<ParkedMessages::Taken> late = parked.take_key(kParkedKey, true, past_both);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(late[0].expired);
}

// A queue parked ahead goes before the messages held for its key, in its
// own order, and behind what was parked ahead before it; a message not
// parked ahead still goes ahead of its sender's later ones, there too.
TEST(ParkedMessages, WhatIsParkedAheadGoesBeforeWhatWaitsBehind) {
  const NodeId program = testing::node_id("10.0.0.1:7000", 1);
  const NodeId other = testing::node_id("10.0.0.2:7000", 2);
  struct Park {
    const char* text;
    const NodeId* sender;
    uint64_t sent;
    bool ahead;
  };
  struct Case {
    const char* name;
    std::vector<Park> parks;
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"a queue ahead of the messages held behind it",
       {{"p5", &program, 5, false}, {"o1", &other, 1, false}, {"p1", &program, 1, true}, {"p2", &program, 2, true}},
       {"p1", "p2", "p5", "o1"}},
      {"a second queue behind the first",
       {{"o2", &other, 2, false}, {"p1", &program, 1, true}, {"o1", &other, 1, true}},
       {"p1", "o1", "o2"}},
      {"an older message come late, ahead of its sender's queue",
       {{"p3", &program, 3, true}, {"p4", &program, 4, false}, {"p2", &program, 2, false}},
       {"p2", "p3", "p4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedMessages parked;
    for (const Park& park : c.parks) {
      parked.park(numbered(park.text, *park.sender, park.sent), kParkedAt, Duration{}, kParkWriteTimeout, park.ahead);
    }
    EXPECT_EQ(texts_of(parked.take_key(kParkedKey, false, kParkedAt)), c.taken);
    EXPECT_EQ(parked.count(), 0u);
  }
}

}  // namespace
}  // namespace quorl
