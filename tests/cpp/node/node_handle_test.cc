/*
 * Drives a NodeHandle with no node task behind it: the fixture keeps the receiving end of the
 * command channel, so a test calls the handle and then reads what was queued. The size tests build
 * payloads that measure exactly the limit, then add one byte, and expect a refusal for requests
 * but a substituted outcome for answers. The remaining tests cover who owns the texts in queued
 * commands and what callers see once the receiver is gone.
 */
#include "node/command/node_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/runtime/channel.h"
#include "node/wire/actors_codec.h"
#include "node/wire/replies_codec.h"
#include "testing/async.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::node_id;

// The smallest message limit a node accepts.
constexpr uint64_t kLimit = 65563;
const NodeId kNode = node_id("10.0.0.1:7000", 1);

class NodeHandleTest : public ::testing::Test {
 protected:
  // Delegates to the private constructor so that both halves of one channel can be split between
  // receiver_ and handle_.
  NodeHandleTest() : NodeHandleTest(make_channel<NodeCommand>()) {}

  // The commands queued so far.
  std::vector<NodeCommand> queued() {
    // Reading drains the channel, so a later call sees only the commands queued after this one.
    std::vector<NodeCommand> commands;
    while (auto command = receiver_.try_recv()) commands.push_back(std::move(*command));
    return commands;
  }

  // The one command queued so far, of type T.
  template <class T>
  T only_queued() {
    std::vector<NodeCommand> commands = queued();
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_TRUE(!commands.empty() && std::holds_alternative<T>(commands.front()));
    return std::get<T>(std::move(commands.front()));
  }

  Receiver<NodeCommand> receiver_;
  NodeHandle handle_;

 private:
  explicit NodeHandleTest(std::pair<Sender<NodeCommand>, Receiver<NodeCommand>> channel)
      : receiver_(std::move(channel.second)),
        handle_(kNode, std::move(channel.first), nullptr, nullptr, kLimit) {}
};

// Has the same fields as the send_deliver calls below, so its measured size is theirs and it can
// be compared with the routed command.
command::Deliver tell(size_t length) {
  return {"chat:Room", "lobby", Bytes(length, 'm'), std::nullopt, {}};
}

// The length of a message whose request measures `size` bytes.
size_t message_length_for(uint64_t size) {
  // The empty payload's size already counts a 2-byte bin header, so a long payload costs its
  // length plus one more byte.
  const uint64_t empty = request_size(tell(0), kNode);
  return size - empty - 1;  // a bin of 256 to 65535 bytes has a 3-byte header
}

TEST_F(NodeHandleTest, SendsARequestOfTheLimitAndRefusesOneByteMore) {
  const size_t length = message_length_for(kLimit);
  // Guards the arithmetic of the helper: if the length were off, the two cases below would no
  // longer sit on either side of the limit.
  ASSERT_EQ(request_size(tell(length), kNode), kLimit);

  EXPECT_TRUE(
      handle_.send_deliver("chat:Room", "lobby", Bytes(length, 'm'), std::nullopt, {}).ok());
  const auto route = only_queued<node_command::Route>();
  EXPECT_EQ(route.request, Command(tell(length)));

  const auto refused =
      handle_.send_deliver("chat:Room", "lobby", Bytes(length + 1, 'm'), std::nullopt, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the message to chat:Room/lobby takes 65564 bytes between two nodes, over "
            "limits.message of 65563");
  // A refusal must leave no command behind, or the node would still route the message.
  EXPECT_TRUE(queued().empty());
}

TEST_F(NodeHandleTest, RefusesAStartWhoseInitialStateIsTooLarge) {
  const auto start = [](std::optional<Bytes> state) {
    return command::Start{"chat:Room", "lobby", std::move(state)};
  };
  // Measures a present but empty state, not a missing one, so that the bin header is part of the
  // base size.
  const size_t length = kLimit - request_size(start(Bytes{}), kNode) - 1;  // a 3-byte bin header
  ASSERT_EQ(request_size(start(Bytes(length, 's')), kNode), kLimit);

  EXPECT_TRUE(handle_.send_start("chat:Room", "lobby", Bytes(length, 's')).ok());
  EXPECT_EQ(only_queued<node_command::Route>().request, Command(start(Bytes(length, 's'))));

  const auto refused = handle_.send_start("chat:Room", "lobby", Bytes(length + 1, 's'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the initial state of chat:Room/lobby takes 65564 bytes between two nodes, over "
            "limits.message "
            "of 65563");
  EXPECT_TRUE(queued().empty());
}

// A request is measured as the WrongOwner envelope it may come back in, so
// one that fits exactly in the Routed envelope it first travels in is refused.
TEST_F(NodeHandleTest, MeasuresTheLargestFormOfARequest) {
  const auto routed_size = [](size_t length) {
    return write_actors_envelope(actors::Routed{RoutedRequest{tell(length), kNode, 1}}).size();
  };
  // Starts from the length that fills the limit in the larger form and grows it until the Routed
  // form fills it as well. Each added byte adds one to the size, so the loop lands exactly on the
  // limit.
  size_t length = message_length_for(kLimit);
  while (routed_size(length) < kLimit) ++length;
  ASSERT_EQ(routed_size(length), kLimit);
  EXPECT_FALSE(
      handle_.send_deliver("chat:Room", "lobby", Bytes(length, 'm'), std::nullopt, {}).ok());
  EXPECT_TRUE(queued().empty());
}

TEST_F(NodeHandleTest, AnswersTooLargeInPlaceOfAnAnswerOverTheLimit) {
  const RequestTarget asker{node_id("10.0.0.2:7000", 2), 42};
  // The asker's id is part of the reply's size, so the base is measured with the same id that the
  // answer goes to.
  const uint64_t empty = reply_size(asker.id, outcome::Value{});
  const Bytes fits(kLimit - empty - 1, 'v');  // a 3-byte bin header
  ASSERT_EQ(reply_size(asker.id, outcome::Value{fits}), kLimit);

  handle_.answer(asker, outcome::Value{fits});
  EXPECT_EQ(only_queued<node_command::Answer>().outcome, Outcome(outcome::Value{fits}));

  Bytes over = fits;
  over.push_back('v');
  // Unlike a refused request, this still queues a command: the asker is waiting and gets TooLarge
  // as its outcome. One byte over the limit gives the 65564 in the text.
  handle_.answer(asker, outcome::Value{over});
  const auto answer = only_queued<node_command::Answer>();
  EXPECT_EQ(answer.target, RequestRef(asker));
  EXPECT_EQ(answer.outcome,
            Outcome(outcome::TooLarge{
                "the answer takes 65564 bytes between two nodes, over limits.message of 65563"}));

  // An answer to an entity never travels as a reply: it is queued as it is.
  handle_.answer(EntityRef{"chat:Room", "lobby"}, outcome::Value{over});
  EXPECT_EQ(only_queued<node_command::Answer>().outcome, Outcome(outcome::Value{over}));
}

TEST_F(NodeHandleTest, QueuesCommandsWithCopiesOfTheirTexts) {
  std::string actor = "chat:Room", key = "lobby";
  const RequestRef target = RequestTarget{kNode, 3};
  handle_.cancel(actor, key, target);
  handle_.release(actor, key, 9);
  handle_.track_activation(actor, key);
  handle_.untrack_activation(actor, key);
  // The caller's strings change before the queue is read, so a command that only referred to them
  // would show the new text.
  actor.assign("changed");
  key.assign("changed");

  std::vector<NodeCommand> commands = queued();
  // The commands come out in the order of the calls, which the fixed indexes below rely on.
  ASSERT_EQ(commands.size(), 4u);
  const auto& cancel = std::get<node_command::CancelAsk>(commands[0]);
  EXPECT_EQ(cancel.target, target);
  EXPECT_EQ(cancel.actor + "/" + cancel.key, "chat:Room/lobby");
  const auto& release = std::get<node_command::ReleaseKey>(commands[1]);
  EXPECT_EQ(release.token, 9u);
  EXPECT_EQ(release.actor + "/" + release.key, "chat:Room/lobby");
  const auto& track = std::get<node_command::TrackActivation>(commands[2]);
  EXPECT_EQ(track.actor + "/" + track.key, "chat:Room/lobby");
  const auto& untrack = std::get<node_command::UntrackActivation>(commands[3]);
  EXPECT_EQ(untrack.actor + "/" + untrack.key, "chat:Room/lobby");
}

// Once the node task is gone, operations still return as if the command was
// queued, and a waiter sees its one-shot closed.
TEST_F(NodeHandleTest, WaitersSeeTheirAnswerClosedOnceTheNodeIsGone) {
  { auto gone = std::move(receiver_); }
  // The receiver was destroyed at the end of the inner scope above, so from here on nothing can
  // take a command. The result reports only whether the request was accepted for sending, not
  // whether it arrived.
  EXPECT_TRUE(handle_.send_deliver("chat:Room", "lobby", Bytes{'m'}, std::nullopt, {}).ok());
  handle_.answer(RequestTarget{kNode, 1}, outcome::Value{});

  auto pool = testing::start_pool(1);
  auto [drained, drained_wait] = make_oneshot<std::vector<ActorKey>>();
  // The answering half travels inside the command, so it has to be destroyed along with the
  // undeliverable command; if it stayed alive, the wait below would not end.
  handle_.send(node_command::AwaitDrained{std::move(drained)});
  EXPECT_EQ(testing::run(*pool, drained_wait.wait()), std::nullopt);

  auto [placement, placement_wait] = make_oneshot<PlacementAnswer>();
  handle_.send(node_command::QueryPlacement{std::move(placement), "chat:Room", "lobby"});
  EXPECT_EQ(testing::run(*pool, placement_wait.wait()), std::nullopt);

  auto [stored, stored_wait] = make_oneshot<std::vector<KeyListing>>();
  handle_.send(node_command::QueryStored{std::move(stored)});
  EXPECT_EQ(testing::run(*pool, stored_wait.wait()), std::nullopt);
}

}  // namespace
}  // namespace quorl
