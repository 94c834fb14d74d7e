#include "node/routing/last_destinations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/nodes.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;

const ActorKey kSentKey{"app:Echo", "k"};
const NodeId kOldOwner = testing::node_id("10.0.0.1:7000", 1);
const NodeId kNewOwner = testing::node_id("10.0.0.2:7000", 2);
const SteadyInstant kStart{};
const Duration kLasting = Duration::from_millis(5000);

// One message after another to the key; what the last one follows.
struct Case {
  const char* name;
  // The earlier messages: where each went, its number, and when.
  std::vector<std::tuple<NodeId, uint64_t, int>> earlier;
  NodeId to;
  uint64_t sent;
  int at_ms;
  std::optional<uint64_t> follows;
};

TEST(LastDestinations, AMessageFollowsTheNewestOneSentToAnotherNodeWhileThatMayStillBeOnItsWay) {
  const Case cases[] = {
      {"the first message", {}, kNewOwner, 1, 0, std::nullopt},
      {"the same node as before", {{kOldOwner, 1, 0}}, kOldOwner, 2, 10, std::nullopt},
      {"another node", {{kOldOwner, 1, 0}, {kOldOwner, 2, 10}}, kNewOwner, 3, 20, 2},
      {"back to the first node", {{kOldOwner, 1, 0}, {kNewOwner, 2, 10}}, kOldOwner, 3, 20, 2},
      {"an older message sent again elsewhere", {{kOldOwner, 5, 0}}, kNewOwner, 4, 10, std::nullopt},
      {"once an older one sent again changed nothing",
       {{kOldOwner, 5, 0}, {kNewOwner, 4, 10}}, kNewOwner, 6, 20, 5},
      {"past the previous one's lasting", {{kOldOwner, 1, 0}}, kNewOwner, 2, 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LastDestinations last;
    for (const auto& [to, sent, at] : c.earlier) last.note(kSentKey, to, sent, kStart + milliseconds(at), kLasting);
    const std::optional<LastDestinations::Previous> previous =
        last.note(kSentKey, c.to, c.sent, kStart + milliseconds(c.at_ms), kLasting);
    ASSERT_EQ(previous.has_value(), c.follows.has_value());
    if (previous) {
      EXPECT_EQ(previous->sent, *c.follows);
    }
  }
}

// An answer to the newest message, an ask, shows that the node that got it
// read what came before: the next message follows nothing. An answer to an
// older ask, or to another key's, changes nothing.
TEST(LastDestinations, AnAnswerToTheNewestAskEndsWhatTheNextMessageFollows) {
  for (const bool newest : {true, false}) {
    SCOPED_TRACE(newest ? "the newest ask answered" : "an older ask answered");
    LastDestinations last;
    last.note(kSentKey, kOldOwner, 1, kStart, kLasting, 11);
    last.note(kSentKey, kOldOwner, 2, kStart, kLasting, 12);
    last.answered(ActorKeyView{kSentKey.actor, kSentKey.key}, newest ? 12 : 11);
    last.answered(ActorKeyView{kSentKey.actor, "other"}, 12);
    const auto previous = last.note(kSentKey, kNewOwner, 3, kStart + milliseconds(10), kLasting);
    EXPECT_EQ(previous.has_value(), !newest);
  }
}

// Full, the table drops the entries whose lasting ended; when fewer than
// half did, it starts afresh: the keys it forgot only lose what their next
// message follows.
TEST(LastDestinations, KeepsAtMostItsCapacityOfKeys) {
  LastDestinations last;
  const auto fill = [&](size_t from, size_t to, SteadyInstant at, Duration lasting) {
    for (size_t k = from; k < to; ++k) last.note(ActorKey{"app:Echo", std::to_string(k)}, kOldOwner, 1, at, lasting);
  };
  const size_t capacity = LastDestinations::kCapacity;
  fill(0, capacity / 4, kStart, Duration::from_millis(10));
  fill(capacity / 4, capacity, kStart, kLasting);
  EXPECT_EQ(last.size(), capacity);
  fill(capacity, capacity + 1, kStart + milliseconds(20), kLasting);
  EXPECT_EQ(last.size(), 1u);

  LastDestinations halved;
  for (size_t k = 0; k < capacity; ++k) {
    halved.note(ActorKey{"app:Echo", std::to_string(k)}, kOldOwner, 1, kStart,
                Duration::from_millis(k < capacity / 2 + 1 ? 10 : 5000));
  }
  halved.note(ActorKey{"app:Echo", "new"}, kOldOwner, 1, kStart + milliseconds(20), kLasting);
  EXPECT_EQ(halved.size(), capacity / 2);
  // A key kept goes on as before.
  const auto kept = halved.note(ActorKey{"app:Echo", std::to_string(capacity - 1)}, kNewOwner, 2,
                                kStart + milliseconds(30), kLasting);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->sent, 1u);
}

}  // namespace
}  // namespace quorl
