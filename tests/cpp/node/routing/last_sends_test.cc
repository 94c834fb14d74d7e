#include "node/routing/last_sends.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/nodes.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;

const ActorKey kSentKey{"app:Echo", "k"};
const ActorKeyView kSentView{kSentKey.actor, kSentKey.key};
const NodeId kOldOwner = testing::node_id("10.0.0.1:7000", 1);
const NodeId kNewOwner = testing::node_id("10.0.0.2:7000", 2);
const SteadyInstant kSentAt{};
const Duration kSendTimeout = Duration::from_millis(5000);

// The key's next messages follow its newest one while none came back from
// there; once one did, they wait for the newest one sent there, unless they
// go there themselves. What comes back from elsewhere changes nothing.
TEST(LastSends, NextMessagesFollowTheNewestUntilOneComesBackThenWaitForTheNewest) {
  LastSends sends;
  sends.sent(kSentKey, kOldOwner, 3, kSentAt, kSendTimeout);
  sends.sent(kSentKey, kOldOwner, 5, kSentAt, kSendTimeout);
  ASSERT_NE(sends.followed(kSentView, kSentAt), nullptr);
  EXPECT_EQ(*sends.followed(kSentView, kSentAt), kOldOwner);
  EXPECT_FALSE(sends.awaits(kSentView, kNewOwner, kSentAt));

  sends.came_back(kSentView, kNewOwner, 3, kSentAt);
  EXPECT_NE(sends.followed(kSentView, kSentAt), nullptr);

  sends.came_back(kSentView, kOldOwner, 3, kSentAt);
  EXPECT_EQ(sends.followed(kSentView, kSentAt), nullptr);
  EXPECT_TRUE(sends.awaits(kSentView, kNewOwner, kSentAt));
  EXPECT_FALSE(sends.awaits(kSentView, kOldOwner, kSentAt));

  sends.came_back(kSentView, kOldOwner, 5, kSentAt);
  EXPECT_FALSE(sends.awaits(kSentView, kNewOwner, kSentAt));

  // Sent there again, the newest is out again, and followed.
  sends.sent(kSentKey, kOldOwner, 4, kSentAt, kSendTimeout);
  EXPECT_NE(sends.followed(kSentView, kSentAt), nullptr);
  sends.came_back(kSentView, kOldOwner, 5, kSentAt);
  EXPECT_TRUE(sends.awaits(kSentView, kNewOwner, kSentAt));
}

// The incarnation the newest message went to is kept while it is followed.
TEST(LastSends, TheIncarnationTheNewestWentToIsKeptWhileItIsFollowed) {
  LastSends sends;
  sends.sent(kSentKey, kOldOwner, 3, kSentAt, kSendTimeout, 1);
  EXPECT_EQ(sends.followed_incarnation(kSentView, kSentAt), 1u);
  sends.sent(kSentKey, kOldOwner, 4, kSentAt, kSendTimeout, 2);
  EXPECT_EQ(sends.followed_incarnation(kSentView, kSentAt), 2u);
  sends.came_back(kSentView, kOldOwner, 3, kSentAt);
  EXPECT_EQ(sends.followed_incarnation(kSentView, kSentAt), std::nullopt);
}

// A wait ends kGrace after the first message came back, and an entry the
// write timeout after its newest message was sent.
TEST(LastSends, AWaitEndsAfterTheGraceAndAnEntryAfterTheWriteTimeout) {
  const struct {
    const char* name;
    milliseconds back_after;
    milliseconds asked_after;
    bool awaits;
  } cases[] = {
      {"within the grace", milliseconds(0), milliseconds(999), true},
      {"past the grace", milliseconds(0), milliseconds(1000), false},
      {"came back late, within its grace", milliseconds(4500), milliseconds(4999), true},
      {"past the write timeout", milliseconds(4500), milliseconds(5000), false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    LastSends sends;
    sends.sent(kSentKey, kOldOwner, 5, kSentAt, kSendTimeout);
    sends.came_back(kSentView, kOldOwner, 4, kSentAt + each.back_after);
    EXPECT_EQ(sends.awaits(kSentView, kNewOwner, kSentAt + each.asked_after), each.awaits);
  }
  LastSends sends;
  sends.sent(kSentKey, kOldOwner, 5, kSentAt, kSendTimeout);
  EXPECT_NE(sends.followed(kSentView, kSentAt + milliseconds(4999)), nullptr);
  EXPECT_EQ(sends.followed(kSentView, kSentAt + milliseconds(5000)), nullptr);
  sends.forget(kSentView);
  EXPECT_EQ(sends.followed(kSentView, kSentAt), nullptr);
}

// Ended entries are swept once the table doubled: it holds the keys sent to
// lately, not every key ever sent to.
TEST(LastSends, EndedEntriesAreSweptOnceTheTableDoubled) {
  LastSends sends;
  const size_t first = 2 * LastSends::kFirstSweep;
  for (size_t i = 0; i < first; ++i) {
    sends.sent(ActorKey{"app:Echo", std::to_string(i)}, kOldOwner, i + 1, kSentAt, kSendTimeout);
  }
  EXPECT_EQ(sends.size(), first);
  const SteadyInstant later = kSentAt + milliseconds(5000);
  sends.sent(ActorKey{"app:Echo", "late"}, kNewOwner, first + 1, later, kSendTimeout);
  EXPECT_EQ(sends.size(), 1u);
  ASSERT_NE(sends.followed(ActorKeyView{"app:Echo", "late"}, later), nullptr);
}

}  // namespace
}  // namespace quorl
