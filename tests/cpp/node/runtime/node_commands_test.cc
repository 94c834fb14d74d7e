// Commands run on a Node directly, on the test's thread, with a recording
// host and a transport of loopback sockets.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node/membership/gossip_membership.h"
#include "node/runtime/node.h"
#include "testing/async.h"
#include "testing/recording_host.h"
#include "testing/running_node.h"
#include "testing/transport_node.h"

namespace quorl {
namespace {

using testing::RecordingHost;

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

  void handle(NodeCommand command) {
    EXPECT_TRUE(node_.handle_command(transport_.context(), std::move(command), SteadyClock::now(), 0.0));
    node_.pump(transport_.context(), members_, join_, SteadyClock::now());
  }

  template <class T>
  std::optional<T> answered(OneshotReceiver<T>& receiver) {
    return testing::run(*workers_, receiver.wait());
  }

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
  for (auto* receiver : {&write, &deletion}) {
    auto answer = answered(*receiver);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), not_held);
  }
  const auto failures = host_->with([](const RecordingHost& host) {
    std::vector<std::pair<bool, std::string>> seen;
    for (const ObserverEvent& event : host.events_) {
      if (auto* failed = std::get_if<observer_event::WriteFailed>(&event)) {
        seen.emplace_back(failed->write, failed->message);
      }
    }
    return seen;
  });
  EXPECT_EQ(failures, (std::vector<std::pair<bool, std::string>>{
                          {false, "no member hosts app:Echo"},
                          {true, not_held.message},
                          {true, not_held.message}}));
}

TEST_F(NodeCommandsTest, AnActivationTrackedBeforeTheJoinIsReleasedAtOnce) {
  handle(node_command::TrackActivation{"app:Echo", "k"});
  EXPECT_EQ(host_->with([](const RecordingHost& host) { return host.released_; }),
            (std::vector<ActorKey>{{"app:Echo", "k"}}));
}

TEST_F(NodeCommandsTest, ASecondDrainWaiterReplacesTheFirst) {
  auto [first, first_answer] = make_oneshot<std::vector<ActorKey>>();
  auto [second, second_answer] = make_oneshot<std::vector<ActorKey>>();
  EXPECT_TRUE(node_.handle_command(transport_.context(), node_command::AwaitDrained{std::move(first)},
                                   SteadyClock::now(), 0.0));
  handle(node_command::AwaitDrained{std::move(second)});
  EXPECT_FALSE(answered(first_answer));
  EXPECT_EQ(answered(second_answer), std::vector<ActorKey>{});
}

// A member whose only seed is its own address under another name joins
// alone once that seed refuses the connection to itself, and from then on
// owns every key, as a member started without seeds does.
TEST(LoneMemberTest, OwnsEveryKeyOnceItsOnlySeedTurnsOutToBeItself) {
  std::shared_ptr<WorkerPool> workers = testing::start_pool(2);
  testing::TransportNode transport(*workers, {});
  const std::string alias = "localhost:" + transport.id().address->substr(transport.id().address->rfind(':') + 1);
  Node node(NodeHandle(transport.id(), make_channel<NodeCommand>().first, nullptr,
                       std::make_shared<ReplicationCounters>(), Limits::kDefaultMessage),
            std::make_shared<RecordingHost>(),
            std::make_unique<GossipMembership>(transport.id(), TypeNames{"app:Echo"}, std::vector<std::string>{alias},
                                               MembershipTimings{}, OverlaySizes{}, 1, 2),
            PlacementView(transport.id()), {testing::kEcho}, NodeConfig{});
  MemberListWriter members({});
  JoinSignal join;
  // As the node task starts it, and takes the seed's refusal.
  node.membership().start();
  node.membership().mark_changed();
  node.pump(transport.context(), members, join, SteadyClock::now());
  ASSERT_FALSE(node.membership().seed_refused(alias, "connection to itself"));
  node.pump(transport.context(), members, join, SteadyClock::now());

  ASSERT_TRUE(node.membership().joined());
  auto [asked, answer] = make_oneshot<PlacementAnswer>();
  ASSERT_TRUE(node.handle_command(transport.context(),
                                  node_command::QueryPlacement{std::move(asked), "app:Echo", "k"},
                                  SteadyClock::now(), 0.0));
  const std::optional<PlacementAnswer> placement = testing::run(*workers, answer.wait());
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->owner, transport.id());
}

TEST(SettleGraceTest, IsHalfOfDeadAfter) {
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
