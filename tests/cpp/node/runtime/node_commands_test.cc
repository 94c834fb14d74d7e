// Commands run on a Node directly, on the test's thread, with a recording
// host and a transport of loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "node/membership/gossip_membership.h"
#include "node/runtime/node.h"
#include "testing/async.h"
#include "testing/recording_host.h"
#include "testing/running_node.h"
#include "testing/transport_node.h"

namespace quorl {
namespace {

using testing::RecordingHost;

// Runs one node by hand on the test's thread: a command goes in through handle, and its outcome is
// read back from the oneshot receiver made with the command or from what the recording host noted.
// Unlike LoneMemberTest, nothing here starts the membership, so each test sees a node that has not
// joined.
class NodeCommandsTest : public ::testing::Test {
 protected:
  // A member whose only seed never answers: it has not joined.
  NodeCommandsTest()
      : transport_(*workers_, {}),
        members_({}),
        node_(NodeHandle(transport_.id(), make_channel<NodeCommand>().first, nullptr,
                         std::make_shared<ReplicationCounters>(),
                         Limits::kDefaultMessage),
              host_,
              std::make_unique<GossipMembership>(transport_.id(), TypeNames{"app:Echo"},
                                                 std::vector<std::string>{"127.0.0.1:1"},
                                                 MembershipTimings{}, OverlaySizes{}, 1, 2),
              PlacementView(transport_.id()), {testing::kEcho}, NodeConfig{}) {}

  // Pumps right after the command, so that what the node does in response has happened by the time
  // a test looks at the receiver or the host.
  void handle(NodeCommand command) {
    EXPECT_TRUE(node_.handle_command(transport_.context(), std::move(command), SteadyClock::now(), 0.0));
    node_.pump(transport_.context(), members_, join_, SteadyClock::now());
  }

  // Waits on the worker pool for the answer. An empty optional means that the sender went away
  // without one, which differs from an answer that holds a failure or an empty list.
  template <class T>
  std::optional<T> answered(OneshotReceiver<T>& receiver) {
    return testing::run(*workers_, receiver.wait());
  }

  // The order of these fields matters: members are initialized as declared, transport_ needs the
  // pool, and node_ takes the transport's id and host_ in its constructor.
  std::shared_ptr<WorkerPool> workers_ = testing::start_pool(2);
  testing::TransportNode transport_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  MemberListWriter members_;
  JoinSignal join_;
  Node node_;
};

TEST_F(NodeCommandsTest, KeyCommandsFailWithoutAnActivation) {
  auto [activated, activation] = make_oneshot<ActivationAnswer>();
  handle(node_command::ActivateKey{std::move(activated), "app:Echo", "k", std::nullopt});
  auto [written, write] = make_oneshot<WriteAnswer>();
  handle(node_command::WriteState{true, std::move(written), {}, 1, "app:Echo", "k"});
  auto [deleted, deletion] = make_oneshot<WriteAnswer>();
  handle(node_command::DeleteKey{true, std::move(deleted), 1, "app:Echo", "k"});

  // Before the join no member is a candidate for any key.
  EXPECT_EQ(answered(activation),
            ActivationAnswer(WriteFailure{WriteFailure::Kind::Unavailable,
                                          "no member hosts app:Echo"}));
  // Nothing activated the key here, so nothing may write it.
  const WriteFailure not_held{WriteFailure::Kind::Unavailable, "app:Echo/k is not held by this node"};
  // Both commands answer with the same type and the same failure. The first check tells a dropped
  // sender from a refusal, and must come before the answer is dereferenced.
  for (auto* receiver : {&write, &deletion}) {
    auto answer = answered(*receiver);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), not_held);
  }
  // Each failure is also reported to the host as an event. The flag and the message are copied
  // out, so the comparison needs no access to the host.
  const auto failures = host_->with([](const RecordingHost& host) {
    std::vector<std::pair<bool, std::string>> seen;
    for (const ObserverEvent& event : host.events_) {
      if (auto* failed = std::get_if<observer_event::WriteFailed>(&event)) {
        seen.emplace_back(failed->write, failed->message);
      }
    }
    return seen;
  });
  // The events stand in the order of the commands. The refused activation is reported with the
  // write flag false, the write and the deletion with true.
  EXPECT_EQ(failures, (std::vector<std::pair<bool, std::string>>{
                          {false, "no member hosts app:Echo"},
                          {true, not_held.message},
                          {true, not_held.message}}));
}

TEST_F(NodeCommandsTest, AnActivationTrackedBeforeTheJoinIsReleasedAtOnce) {
  // A node that has not joined owns no key, so it can't keep this activation: one command and one
  // pump are enough for the release.
  handle(node_command::TrackActivation{"app:Echo", "k"});
  EXPECT_EQ(host_->with([](const RecordingHost& host) { return host.released_; }),
            (std::vector<ActorKey>{{"app:Echo", "k"}}));
}

TEST_F(NodeCommandsTest, ASecondDrainWaiterReplacesTheFirst) {
  auto [first, first_answer] = make_oneshot<std::vector<ActorKey>>();
  auto [second, second_answer] = make_oneshot<std::vector<ActorKey>>();
  // Passed in without the pump that handle would add, so that the first waiter is still unanswered
  // when the second arrives.
  EXPECT_TRUE(node_.handle_command(transport_.context(), node_command::AwaitDrained{std::move(first)},
                                   SteadyClock::now(), 0.0));
  handle(node_command::AwaitDrained{std::move(second)});
  // The replaced waiter gets no answer at all, while the second gets an empty list, since no
  // activation was tracked.
  EXPECT_FALSE(answered(first_answer));
  EXPECT_EQ(answered(second_answer), std::vector<ActorKey>{});
}

// A member whose only seed is its own address under another name joins
// alone once that seed refuses the connection to itself, and from then on
// owns every key, as a member started without seeds does.
class LoneMemberTest : public ::testing::Test {
 protected:
  // The alias keeps the port, the part after the last colon, and changes only the host: an address
  // ending in ":4567" gives "localhost:4567". It is built from transport_ and handed to node_, so
  // alias_ must stay declared between them.
  LoneMemberTest()
      : transport_(*workers_, {}),
        alias_("localhost:" + transport_.id().address->substr(transport_.id().address->rfind(':') + 1)),
        node_(NodeHandle(transport_.id(), make_channel<NodeCommand>().first, nullptr,
                         std::make_shared<ReplicationCounters>(), Limits::kDefaultMessage),
              host_,
              std::make_unique<GossipMembership>(transport_.id(), TypeNames{"app:Echo"},
                                                 std::vector<std::string>{alias_}, MembershipTimings{},
                                                 OverlaySizes{}, 1, 2),
              PlacementView(transport_.id()), {testing::kEcho}, NodeConfig{}) {}

  // As the node task starts it, and takes the seed's refusal.
  void join() {
    // The first pump runs with the seed still pending, and the second takes up its refusal. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    node_.membership().start();
    node_.membership().mark_changed();
    node_.pump(transport_.context(), members_, join_, SteadyClock::now());
    ASSERT_FALSE(node_.membership().seed_refused(alias_, "connection to itself"));
    node_.pump(transport_.context(), members_, join_, SteadyClock::now());
    ASSERT_TRUE(node_.membership().joined());
  }

  // Does not pump, unlike the helper of NodeCommandsTest: the tests below see the effect of
  // handle_command alone.
  void handle(NodeCommand command) {
    ASSERT_TRUE(node_.handle_command(transport_.context(), std::move(command), SteadyClock::now(), 0.0));
  }

  // The host's list only grows in these tests, so each later expectation repeats the earlier
  // releases.
  std::vector<ActorKey> released() {
    return host_->with([](const RecordingHost& host) { return host.released_; });
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool(2);
  testing::TransportNode transport_;
  std::string alias_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  Node node_;
  MemberListWriter members_{{}};
  JoinSignal join_;
};

TEST_F(LoneMemberTest, OwnsEveryKeyOnceItsOnlySeedTurnsOutToBeItself) {
  join();
  auto [asked, answer] = make_oneshot<PlacementAnswer>();
  handle(node_command::QueryPlacement{std::move(asked), "app:Echo", "k"});
  const std::optional<PlacementAnswer> placement = testing::run(*workers_, answer.wait());
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->owner, transport_.id());
}

// Back from a stop that the others take for its death, the node releases
// every activation its loop started before: those it tracked at once, and
// one whose tracking comes only after the turn that came back.
TEST_F(LoneMemberTest, ReleasesTheActivationsStartedBeforeAStopHoweverLateTheyAreTracked) {
  join();
  const MembershipTimings timings = NodeConfig{}.membership;
  // The shorter of the two timings is already a long enough stop for the node to give up its
  // activations.
  const Duration stop = std::min(timings.suspect_after, timings.dead_after);
  const SteadyInstant before = SteadyClock::now();
  // Gives the node a turn to measure the next one from. The stop is then made by passing a later
  // instant, so the test does not sleep.
  node_.turn(transport_.context(), before, 0.0);
  handle(node_command::TrackActivation{"app:Echo", "tracked", 0});
  EXPECT_EQ(released(), std::vector<ActorKey>{});

  node_.turn(transport_.context(), instant_after(before, stop), stop.as_seconds());
  EXPECT_EQ(released(), (std::vector<ActorKey>{{"app:Echo", "tracked"}}));
  handle(node_command::TrackActivation{"app:Echo", "tracked late", 0});
  // The last value tells the two apart: 0 was started before the stop and is released although
  // tracked late, 1 was started after it and is kept.
  handle(node_command::TrackActivation{"app:Echo", "started after", 1});
  EXPECT_EQ(released(), (std::vector<ActorKey>{{"app:Echo", "tracked"}, {"app:Echo", "tracked late"}}));
}

TEST(SettleGraceTest, IsHalfOfDeadAfter) {
  // Three seconds halve to 1.5, the odd second carrying 500000000 nanoseconds over, and an odd
  // nanosecond is rounded down. For the longest duration the carry and the halved nanoseconds add
  // up to 500000000 + 499999999 = 999999999, still below a full second.
  const struct {
    Duration dead_after;
    Duration grace;
  } cases[] = {
      {{10, 0}, {5, 0}},
      {{3, 0}, {1, 500000000}},
      {{0, 999999999}, {0, 499999999}},
      {Duration::max(), {Duration::max().seconds / 2, 999999999}},
  };
  for (const auto& [dead_after, grace] : cases) {
    EXPECT_EQ(settle_grace_of(dead_after), grace) << dead_after.seconds;
  }
}

}  // namespace
}  // namespace quorl
