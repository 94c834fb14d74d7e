// Asks and tells routed between nodes on loopback addresses, each node's host
// answering every ask with its own message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/placement/ring.h"
#include "core/placement/ring_point.h"
#include "node/membership/gossip_membership.h"
#include "node/placement/placement_view.h"
#include "node/routing/owner_retry.h"
#include "node/runtime/node.h"
#include "node/wire/actors_codec.h"
#include "node/wire/replication_codec.h"
#include "testing/async.h"
#include "testing/hostile_peer.h"
#include "testing/running_node.h"
#include "testing/transport_node.h"

namespace quorl {
namespace {

using testing::eventually_true;
using testing::HostilePeer;
using testing::loopback_config;
using testing::patient_config;
using testing::RecordingHost;
using testing::RunningNode;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class RoutingTest : public ::testing::Test {
 protected:
  RunningNode start(std::vector<std::string> seeds, bool echo = true) {
    return start_with(loopback_config(std::move(seeds)), echo);
  }

  RunningNode start_with(NodeConfig config, bool echo = true) {
    auto started = testing::start_running(*workers_, std::move(config));
    if (!started.ok()) ADD_FAILURE() << started.error();
    RunningNode node = std::move(started).value();
    if (echo) node.host->echo_through(node.handle());
    return node;
  }

  // Twenty keys whose activations `node` now tracks.
  static std::vector<std::string> track_keys(const RunningNode& node) {
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
      keys.push_back(fmt::format("key-{}", i));
      node.handle().track_activation("app:Echo", keys.back());
    }
    return keys;
  }

  // One of `keys` that `from` places on `to`, once there is one; empty
  // when none is.
  std::string moved_to(const RunningNode& from, const RunningNode& to, const std::vector<std::string>& keys) {
    std::string key;
    EXPECT_TRUE(eventually_true([&] {
      for (const std::string& candidate : keys) {
        if (from.placement(*workers_, "app:Echo", candidate).owner == to.id()) key = candidate;
      }
      return !key.empty();
    }));
    return key;
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool();
};

// The texts of the messages the node's host was handed for `key`, in order.
std::vector<std::string> delivered_texts(const RunningNode& node, const std::string& key) {
  return node.host->with([&](const RecordingHost& host) {
    std::vector<std::string> texts;
    for (const Command& request : host.delivered_) {
      const auto* deliver = std::get_if<command::Deliver>(&request);
      if (deliver && deliver->key == key) texts.emplace_back(deliver->message.begin(), deliver->message.end());
    }
    return texts;
  });
}

// Whether the node's loop was asked to hand `key` over.
bool asked_to_hand_over(const RunningNode& node, const std::string& key) {
  return node.host->with([&](const RecordingHost& host) {
    return std::find(host.handed_over_.begin(), host.handed_over_.end(), ActorKey{"app:Echo", key}) !=
           host.handed_over_.end();
  });
}

size_t answer_count(const RunningNode& node) {
  return node.host->with([](const RecordingHost& host) { return host.answers_.size(); });
}

TEST_F(RoutingTest, AsksFromEveryNodeComeBackFromTheOwnerOfEachKey) {
  // Each node routes a thousand asks at once; under a sanitizer on a loaded
  // machine that can keep it from answering heartbeats for longer than the
  // usual detection allows.
  RunningNode a = start_with(patient_config({}));
  RunningNode b = start_with(patient_config({a.address()}));
  RunningNode c = start_with(patient_config({a.address()}));
  std::vector<const RunningNode*> nodes{&a, &b, &c};
  for (const RunningNode* node : nodes) {
    ASSERT_TRUE(eventually_true([&] { return node->count(MemberStatus::alive) == 3; }));
  }
  constexpr int kKeys = 1000;
  for (const RunningNode* node : nodes) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = fmt::format("key-{}", i);
      ASSERT_TRUE(node->handle()
                      .send_deliver("app:Echo", key, bytes_of(key),
                                    RequestTarget{node->id(), i}, {})
                      .ok());
    }
  }
  for (const RunningNode* node : nodes) {
    ASSERT_TRUE(eventually_true([&] { return answer_count(*node) == kKeys; }));
    node->host->with([&](const RecordingHost& host) {
      for (const auto& [id, outcome] : host.answers_) {
        EXPECT_EQ(outcome, Outcome(outcome::Value{bytes_of(fmt::format("key-{}", id))}));
      }
      return 0;
    });
  }
  // Each key was delivered three times, all on its owner.
  std::map<std::string, std::vector<NodeId>> delivered_on;
  for (const RunningNode* node : nodes) {
    node->host->with([&](const RecordingHost& host) {
      for (const Command& request : host.delivered_) {
        delivered_on[key_of(request)].push_back(node->id());
      }
      return 0;
    });
  }
  ASSERT_EQ(delivered_on.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; i += 97) {
    const std::string key = fmt::format("key-{}", i);
    const std::optional<NodeId> owner = a.placement(*workers_, "app:Echo", key).owner;
    ASSERT_TRUE(owner);
    EXPECT_EQ(delivered_on[key], std::vector<NodeId>(3, *owner)) << key;
  }
  for (const RunningNode* node : {&c, &b, &a}) node->stop(*workers_);
}

// A released activation routes its queued asks again from its own node,
// with their askers as reply targets: the new owner delivers such an ask,
// and its answer goes to the asker.
TEST_F(RoutingTest, AnAskRoutedAgainWithAnotherNodesAskerIsDelivered) {
  RunningNode a = start_with(patient_config({}));
  RunningNode b = start_with(patient_config({a.address()}));
  for (const RunningNode* node : {&a, &b}) {
    ASSERT_TRUE(eventually_true([&] { return node->count(MemberStatus::alive) == 2; }));
  }
  b.host->echo_through(b.handle());
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    const std::string candidate = fmt::format("key-{}", i);
    if (a.placement(*workers_, "app:Echo", candidate).owner == b.id()) key = candidate;
  }
  ASSERT_TRUE(
      a.handle().send_deliver("app:Echo", key, bytes_of("again"), RequestTarget{b.id(), 42}, {}).ok());
  ASSERT_TRUE(eventually_true([&] { return answer_count(b) == 1; }));
  EXPECT_EQ(b.host->with([](const RecordingHost& host) { return host.answers_; }),
            (std::vector<std::pair<uint64_t, Outcome>>{{42, outcome::Value{bytes_of("again")}}}));
  b.stop(*workers_);
  a.stop(*workers_);
}

// An ask in flight to a node that is aborted completes with Unreached on
// the node of its asker. An ask this node sent on for another node's asker
// is not this node's to answer: its loop's own ask of the same number is
// left alone.
TEST_F(RoutingTest, AnAskInFlightToANodeThatIsAbortedCompletesWithUnreached) {
  RunningNode a = start({});
  RunningNode b = start({a.address()});
  RunningNode silent = start({a.address()}, /*echo=*/false);
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 3; }));
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    const std::string candidate = fmt::format("key-{}", i);
    if (a.placement(*workers_, "app:Echo", candidate).owner == silent.id()) key = candidate;
  }
  ASSERT_TRUE(
      a.handle().send_deliver("app:Echo", key, bytes_of("for b"), RequestTarget{b.id(), 7}, {}).ok());
  ASSERT_TRUE(
      a.handle().send_deliver("app:Echo", key, bytes_of("hello"), RequestTarget{a.id(), 8}, {}).ok());
  ASSERT_TRUE(eventually_true([&] {
    return silent.host->with([](const RecordingHost& host) { return host.delivered_.size() == 2; });
  }));

  silent.started->task.abort();
  ASSERT_TRUE(eventually_true([&] { return answer_count(a) >= 1; }));
  EXPECT_EQ(a.host->with([](const RecordingHost& host) { return host.answers_; }),
            (std::vector<std::pair<uint64_t, Outcome>>{
                {8, outcome::Unreached{"app:Echo", key,
                                       fmt::format("the node it was sent to, {}, is dead or "
                                                   "cannot be reached",
                                                   log_name(silent.id())),
                                       // It reached the node, which may have run it.
                                       outcome::Reach::kUnanswered}}}));
  b.stop(*workers_);
  a.stop(*workers_);
}

// A Node driven by the test on its own thread: a member whose seed is `seed`,
// not joined until the test lets its envelopes in.
class ManualNode {
  static testing::TransportNodeOptions ninety_nine() {
    testing::TransportNodeOptions options;
    options.incarnation = 99;
    return options;
  }

 public:
  ManualNode(WorkerPool& workers, std::vector<std::string> seeds, NodeConfig config = {})
      : transport_(workers, ninety_nine()),
        handle_(transport_.id(), make_channel<NodeCommand>().first, nullptr,
                std::make_shared<ReplicationCounters>(), Limits::kDefaultMessage),
        node_(handle_, host_,
              std::make_unique<GossipMembership>(transport_.id(), TypeNames{"app:Echo"},
                                                 std::move(seeds), MembershipTimings{},
                                                 OverlaySizes{}, 1, 2),
              PlacementView(transport_.id()), {testing::kEcho}, std::move(config)) {
    node_.membership().start();
    node_.membership().mark_changed();
  }

  void command(NodeCommand command) {
    node_.handle_command(transport_.context(), std::move(command), SteadyClock::now(), 0.0);
    pump();
  }

  // Handles what arrived, then pumps.
  void turn() {
    for (InboxEvent& event : std::exchange(held_, {})) handle(std::move(event));
    while (std::optional<InboxEvent> event = transport_.try_inbound()) handle(std::move(*event));
    node_.tick(transport_.context(), SteadyClock::now());
    pump();
  }

  // Handles what arrived but the envelopes on "actors", which it keeps in
  // order for turn() to handle first; then pumps.
  void turn_holding_actors() {
    while (std::optional<InboxEvent> event = transport_.try_inbound()) {
      if (auto* received = std::get_if<Received>(&*event); received && received->name == "actors") {
        held_.push_back(std::move(*event));
        continue;
      }
      handle(std::move(*event));
    }
    node_.tick(transport_.context(), SteadyClock::now());
    pump();
  }

  // The owner of `key` in this node's view.
  std::optional<NodeId> owner(WorkerPool& workers, const std::string& key) {
    auto [answer, answered] = make_oneshot<PlacementAnswer>();
    command(node_command::QueryPlacement{std::move(answer), "app:Echo", key});
    auto placement = testing::run(workers, [](OneshotReceiver<PlacementAnswer> answered)
                                               -> asio::awaitable<std::optional<PlacementAnswer>> {
      co_return co_await answered.wait();
    }(std::move(answered)));
    return placement ? placement->owner : std::nullopt;
  }

  const NodeId& id() const { return transport_.id(); }
  const NodeHandle& handle() const { return handle_; }
  const Node& node() const { return node_; }
  RecordingHost& host() { return *host_; }
  testing::TransportNode& transport() { return transport_; }

 private:
  void pump() { node_.pump(transport_.context(), members_, join_, SteadyClock::now()); }

  void handle(InboxEvent event) {
    if (auto* received = std::get_if<Received>(&event)) {
      received->connection->release(received->stream, received->credit);
      node_.membership().heard_from(received->connection->peer(), 0.0);
      node_.dispatch_inbound(transport_.context(), received->name, received->payload, SteadyClock::now(), 0.0,
                             &received->connection->peer());
    } else if (auto* local = std::get_if<Local>(&event)) {
      node_.dispatch_inbound(transport_.context(), local->name, local->payload, SteadyClock::now(), 0.0,
                             nullptr);
    }
    pump();
  }

  testing::TransportNode transport_;
  NodeHandle handle_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  MemberListWriter members_{{}};
  JoinSignal join_;
  Node node_;
  std::vector<InboxEvent> held_;
};

TEST_F(RoutingTest, ATellSentBeforeTheJoinIsParkedAndDeliveredAfterIt) {
  RunningNode a = start({});
  ManualNode joining(*workers_, {a.address()});
  joining.command(node_command::Route{command::Deliver{"app:Echo", "k", bytes_of("early"), {}, {}}});
  EXPECT_TRUE(a.host->with([](const RecordingHost& host) { return host.delivered_.empty(); }));

  ASSERT_TRUE(eventually_true([&] {
    joining.turn();
    return a.host->with([](const RecordingHost& host) { return host.delivered_.size(); }) +
               joining.host().with([](const RecordingHost& host) { return host.delivered_.size(); }) ==
           1;
  }));
  a.stop(*workers_);
}

// The asker reads nothing while a third node joins, so it still sends to the
// owner it knew; that node refuses, and the retry reaches the new owner.
TEST_F(RoutingTest, AnAskRefusedByAStaleOwnerIsRetriedAndReachesTheNewOwner) {
  // The asker answers no heartbeat while it reads nothing.
  RunningNode a = start_with(patient_config({}));
  ManualNode asker(*workers_, {a.address()});
  // Until a has the keys it pulls from the asker, a places them on the
  // asker: the two place every key alike once that pull has ended.
  ASSERT_TRUE(eventually_true([&] {
    asker.turn();
    if (a.count(MemberStatus::alive) != 2) return false;
    for (int i = 0; i < 100; ++i) {
      const std::string key = fmt::format("key-{}", i);
      const std::optional<NodeId> owner = asker.owner(*workers_, key);
      if (!owner || a.placement(*workers_, "app:Echo", key).owner != owner) return false;
    }
    return true;
  }));
  std::vector<std::string> owned_by_a;
  for (int i = 0; i < 100; ++i) {
    const std::string key = fmt::format("key-{}", i);
    if (asker.owner(*workers_, key) == a.id()) owned_by_a.push_back(key);
  }

  RunningNode c = start_with(patient_config({a.address()}));
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 3; }));
  // The third member is alive in a's table before a's placement counts it.
  std::string key;
  ASSERT_TRUE(eventually_true([&] {
    for (const std::string& candidate : owned_by_a) {
      if (a.placement(*workers_, "app:Echo", candidate).owner == c.id()) {
        key = candidate;
        return true;
      }
    }
    return false;
  }));
  ASSERT_EQ(asker.owner(*workers_, key), a.id());

  asker.command(node_command::Route{
      command::Deliver{"app:Echo", key, bytes_of("hello"), RequestTarget{asker.id(), 1}, {}}});
  ASSERT_TRUE(eventually_true([&] {
    asker.turn();
    return asker.host().with([](const RecordingHost& host) { return host.answers_.size(); }) == 1;
  }));
  EXPECT_EQ(asker.host().with([](const RecordingHost& host) { return host.answers_; }),
            (std::vector<std::pair<uint64_t, Outcome>>{{1, outcome::Value{bytes_of("hello")}}}));
  EXPECT_TRUE(a.host->with([](const RecordingHost& host) { return host.delivered_.empty(); }));
  EXPECT_EQ(c.host->with([](const RecordingHost& host) { return host.delivered_.size(); }), 1u);
  c.stop(*workers_);
  a.stop(*workers_);
}

// A key that `a` places on `c`, a member that joined after `sender` last
// heard of the members, while `sender` still places it on `a`.
std::string key_moved_behind(WorkerPool& workers, ManualNode& sender, RunningNode& a,
                             const std::function<RunningNode()>& start_c, std::optional<RunningNode>& c) {
  EXPECT_TRUE(eventually_true([&] {
    sender.turn();
    if (a.count(MemberStatus::alive) != 2) return false;
    for (int i = 0; i < 100; ++i) {
      const std::string key = fmt::format("key-{}", i);
      const std::optional<NodeId> owner = sender.owner(workers, key);
      if (!owner || a.placement(workers, "app:Echo", key).owner != owner) return false;
    }
    return true;
  }));
  std::vector<std::string> owned_by_a;
  for (int i = 0; i < 100; ++i) {
    const std::string key = fmt::format("key-{}", i);
    if (sender.owner(workers, key) == a.id()) owned_by_a.push_back(key);
  }
  c.emplace(start_c());
  EXPECT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 3; }));
  std::string key;
  EXPECT_TRUE(eventually_true([&] {
    for (const std::string& candidate : owned_by_a) {
      if (a.placement(workers, "app:Echo", candidate).owner == c->id()) {
        key = candidate;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(sender.owner(workers, key), a.id());
  return key;
}

// Turns `sender`, holding back the messages the nodes return to it, until its
// view places `key` on `owner`.
bool sees_owner_holding_what_comes_back(WorkerPool& workers, ManualNode& sender, const std::string& key,
                                        const NodeId& owner) {
  return eventually_true([&] {
    sender.turn_holding_actors();
    return sender.owner(workers, key) == owner;
  });
}

// The sender's view moves a key from a to c between two messages, while the
// first is on its way to a, which hands it back: c owns the key already. The
// second follows the first to a and comes back behind it, and c reads both in
// the order sent; sent straight to c, it would come before the first came
// again.
TEST_F(RoutingTest, AMessageSentAfterTheOwnerChangedFollowsTheOneStillOnItsWayToTheOldOwner) {
  RunningNode a = start_with(patient_config({}));
  ManualNode sender(*workers_, {a.address()});
  std::optional<RunningNode> c;
  const std::string key =
      key_moved_behind(*workers_, sender, a, [&] { return start_with(patient_config({a.address()})); }, c);
  ASSERT_FALSE(key.empty());

  sender.command(node_command::Route{command::Deliver{"app:Echo", key, bytes_of("first"), {}, {}, 1}});
  ASSERT_TRUE(sees_owner_holding_what_comes_back(*workers_, sender, key, c->id()));
  sender.command(node_command::Route{command::Deliver{"app:Echo", key, bytes_of("second"), {}, {}, 2}});
  ASSERT_TRUE(eventually_true([&] {
    sender.turn();
    return delivered_texts(*c, key).size() == 2;
  }));
  EXPECT_EQ(delivered_texts(*c, key), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(delivered_texts(a, key).empty());
  c->stop(*workers_);
  a.stop(*workers_);
}

// An ask that its asker cancelled while the old owner handed it back is not
// sent again: its asker has its answer, and sent again it would come to the
// new owner after the asker's next message.
TEST_F(RoutingTest, AnAskAnsweredWhileItWasHandedBackIsNotSentAgain) {
  RunningNode a = start_with(patient_config({}));
  ManualNode sender(*workers_, {a.address()});
  std::optional<RunningNode> c;
  const std::string key =
      key_moved_behind(*workers_, sender, a, [&] { return start_with(patient_config({a.address()})); }, c);
  ASSERT_FALSE(key.empty());

  const RequestTarget asker{sender.id(), 1};
  sender.command(node_command::Route{command::Deliver{"app:Echo", key, bytes_of("cancelled"), asker, {}, 1}});
  sender.command(node_command::CancelAsk{asker, "app:Echo", key});
  ASSERT_TRUE(sees_owner_holding_what_comes_back(*workers_, sender, key, c->id()));
  sender.turn();
  sender.command(node_command::Route{command::Deliver{"app:Echo", key, bytes_of("next"), {}, {}, 2}});
  ASSERT_TRUE(eventually_true([&] {
    sender.turn();
    return !delivered_texts(*c, key).empty();
  }));
  EXPECT_EQ(delivered_texts(*c, key), (std::vector<std::string>{"next"}));
  c->stop(*workers_);
  a.stop(*workers_);
}

TEST_F(RoutingTest, TheMessageAfterAHundredThousandParkedOnesIsRefused) {
  // The seed never answers: every key routes to NotYet.
  ManualNode lonely(*workers_, {"127.0.0.1:1"});
  for (size_t i = 0; i < ParkedMessages::kCapacity; ++i) {
    lonely.command(node_command::Route{command::Deliver{"app:Echo", "k", {}, {}, {}}});
  }
  lonely.command(node_command::Route{command::Deliver{"app:Echo", "k", bytes_of("tell"), {}, {}}});
  lonely.command(node_command::Route{
      command::Deliver{"app:Echo", "k", bytes_of("ask"), RequestTarget{lonely.id(), 5}, {}}});
  const std::string full = "100000 messages wait on this node for their keys already";
  EXPECT_EQ(lonely.host().with([](const RecordingHost& host) { return host.answers_; }),
            (std::vector<std::pair<uint64_t, Outcome>>{
                {5, outcome::Unreached{"app:Echo", "k", full}}}));
  const auto reasons = lonely.host().with([](const RecordingHost& host) {
    std::vector<std::string> reasons;
    for (const ObserverEvent& event : host.events_) {
      if (auto* dropped = std::get_if<observer_event::MessageDropped>(&event)) {
        reasons.push_back(dropped->reason);
      }
    }
    return reasons;
  });
  EXPECT_EQ(reasons, std::vector<std::string>{full});
}

std::vector<std::string> drop_reasons(RecordingHost& host) {
  return host.with([](const RecordingHost& host) {
    std::vector<std::string> reasons;
    for (const ObserverEvent& event : host.events_) {
      if (auto* dropped = std::get_if<observer_event::MessageDropped>(&event)) {
        reasons.push_back(dropped->reason);
      }
    }
    return reasons;
  });
}

Bytes tell_to(const NodeId& origin, int key, const Bytes& message) {
  return write_actors_envelope(actors::Routed{
      RoutedRequest{command::Deliver{"app:Echo", fmt::format("k{}", key), message, {}, {}}, origin, 1}});
}

// A peer that sends large tells to a node that has not joined, so that
// every one of them is parked: the node holds at most the byte budget of
// them and drops the rest.
TEST_F(RoutingTest, PeersParkNoMoreThanTheByteBudgetOnANodeThatHasNotJoined) {
  ManualNode lonely(*workers_, {"127.0.0.1:1"});
  const NodeId hostile = testing::node_id("127.0.0.1:2", 7);
  testing::HostilePeer peer(workers_->context(), lonely.transport().address(), hostile);
  const Bytes message(Limits::kDefaultMessage - 1024, 0x5a);
  const size_t fit = ParkedMessages::kByteBudget / (message.size() + 64);
  for (size_t i = 0; i < fit + 4; ++i) {
    ASSERT_TRUE(peer.send("actors", tell_to(hostile, static_cast<int>(i), message),
                          [&] { lonely.turn(); }));
  }
  ASSERT_TRUE(eventually_true([&] {
    lonely.turn();
    return drop_reasons(lonely.host()).size() == 4;
  }));
  EXPECT_EQ(lonely.node().parked().count(), fit);
  EXPECT_LE(lonely.node().parked().bytes(), ParkedMessages::kByteBudget);
  for (const std::string& reason : drop_reasons(lonely.host())) {
    EXPECT_EQ(reason, fmt::format("messages of {} bytes wait on this node for their keys already",
                                  lonely.node().parked().bytes()));
  }
}

std::vector<std::string> learned(RecordingHost& host) {
  return host.with([](const RecordingHost& host) { return host.learned_; });
}

// A peer's messages name more types than the node asks its loop to learn at
// once: once the loop has answered, the names no longer count, and a real
// type named afterwards is learned.
TEST_F(RoutingTest, TypeNamesFromPeersAreLearnedAgainOnceTheLoopAnswered) {
  ManualNode alone(*workers_, {});
  const NodeId hostile = testing::node_id("127.0.0.1:2", 7);
  testing::HostilePeer peer(workers_->context(), alone.transport().address(), hostile);
  const auto pull = [&](std::string actor) {
    return write_replication_message(HandoffMessage(PullRange{std::move(actor), hostile, 1, {}, std::nullopt}));
  };
  for (size_t i = 0; i <= Node::kMaxLearnedNames; ++i) {
    ASSERT_TRUE(peer.send("replication", pull(fmt::format("junk:Name{}", i)), [&] { alone.turn(); }));
  }
  ASSERT_TRUE(eventually_true([&] {
    alone.turn();
    return learned(alone.host()).size() == Node::kMaxLearnedNames;
  }));
  for (const std::string& name : learned(alone.host())) alone.command(node_command::UnhostType{name});

  ASSERT_TRUE(peer.send("replication", pull("app:Real"), [&] { alone.turn(); }));
  ASSERT_TRUE(eventually_true([&] {
    alone.turn();
    return learned(alone.host()).back() == "app:Real";
  }));
}

// A node asked for keys it owns itself answers on its own loop: it keeps
// none of those asks in its table of asks that wait for another node.
TEST_F(RoutingTest, AsksToKeysThisNodeOwnsAreNotRemembered) {
  ManualNode alone(*workers_, {});
  alone.turn();
  for (int i = 0; i < 50; ++i) {
    alone.command(node_command::Route{command::Deliver{
        "app:Echo", fmt::format("k{}", i), bytes_of("ask"), RequestTarget{alone.id(), i}, {}}});
  }
  ASSERT_TRUE(eventually_true([&] {
    alone.turn();
    return alone.host().with([](const RecordingHost& host) { return host.delivered_.size(); }) == 50;
  }));
  EXPECT_EQ(alone.node().remembered_asks(), 0u);
}

// A delivery vouches for its key once no message of the key is left inside
// the node, and names the Route commands the node has taken by then.
TEST_F(RoutingTest, ADeliveryVouchesForItsKeyOnceNothingOfTheKeyIsLeftInTheNode) {
  ManualNode alone(*workers_, {});
  alone.turn();
  for (const char* key : {"k", "j", "k"}) {
    alone.command(node_command::Route{command::Deliver{"app:Echo", key, bytes_of(key), {}, {}}});
  }
  ASSERT_TRUE(eventually_true([&] {
    alone.turn();
    return alone.host().with([](const RecordingHost& host) { return host.delivered_.size(); }) == 3;
  }));
  const auto [keys, grants] = alone.host().with([](const RecordingHost& host) {
    std::vector<std::string> delivered;
    for (const Command& request : host.delivered_) delivered.push_back(key_of(request));
    return std::pair(delivered, host.grants_);
  });
  ASSERT_EQ(keys, (std::vector<std::string>{"k", "j", "k"}));
  // The first "k" came back while the second was still on its way.
  EXPECT_EQ(grants[0], std::nullopt);
  ASSERT_TRUE(grants[1].has_value());
  EXPECT_EQ(grants[1]->routes, 3u);
  EXPECT_EQ(grants[2], grants[1]);
  EXPECT_EQ(grants[1]->epoch, alone.handle().ownership_epoch());
  EXPECT_EQ(alone.handle().routes_sent(), 0u);  // the test queued nothing through the handle

  alone.command(node_command::Leave{});
  EXPECT_NE(grants[1]->epoch, alone.handle().ownership_epoch());
}

// A key that moves away, to a member that joins, while its activation here
// runs: the loop is asked to hand the key over, the loop's newer messages
// for it wait in the node until the activation has ended and routed its
// queue on, and the new owner gets each sender's messages in the order they
// were numbered.
TEST_F(RoutingTest, AMovedKeysMessagesWaitForItsActivationHereAndGoOnInTheOrderSent) {
  RunningNode a = start_with(patient_config({}));
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 1; }));
  const std::vector<std::string> keys = track_keys(a);
  RunningNode b = start_with(patient_config({a.address()}));
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 2; }));
  const std::string key = moved_to(a, b, keys);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(eventually_true([&] { return asked_to_hand_over(a, key); }));

  const NodeId other{"10.0.0.9:7000", {}};
  auto numbered = [&](std::string_view text, uint64_t sent, std::optional<NodeId> sender = std::nullopt) {
    return command::Deliver{"app:Echo", key, bytes_of(text), std::nullopt, {}, sent, std::move(sender)};
  };
  // Sent while the loop ends the activation, then what the activation had
  // queued, another node's message among it.
  ASSERT_TRUE(a.handle().send_deliver(numbered("newer", 9)).ok());
  ASSERT_TRUE(a.handle().send_deliver(numbered("older", 7)).ok());
  ASSERT_TRUE(a.handle().send_deliver(numbered("from other", 4, other)).ok());
  ASSERT_TRUE(a.handle().send_deliver(numbered("old", 8)).ok());
  auto delivered_to_b = [&] { return delivered_texts(b, key); };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(delivered_to_b().empty()) << "a message went on before the activation ended";

  a.handle().untrack_activation("app:Echo", key);
  ASSERT_TRUE(eventually_true([&] { return delivered_to_b().size() == 4; }));
  // Another sender's message keeps its place behind what came before it.
  EXPECT_EQ(delivered_to_b(), (std::vector<std::string>{"older", "old", "newer", "from other"}));
  b.stop(*workers_);
  a.stop(*workers_);
}

// Another sender's message waits on the old owner while the key's activation
// there ends, and the sender's next one goes straight to the member that
// joined and takes the key. The old owner passes the first on to the new
// owner, ahead of the key's Handed: handed back to the sender, it would come
// to the new owner again only after the next one was read.
TEST_F(RoutingTest, AMessageWaitingOnAKeysOldOwnerGoesOnToTheJoiningOwnerAheadOfTheSendersNext) {
  RunningNode a = start_with(patient_config({}));
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 1; }));
  const std::vector<std::string> keys = track_keys(a);
  RunningNode b = start_with(patient_config({a.address()}));
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 2; }));
  const std::string key = moved_to(a, b, keys);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(eventually_true([&] { return asked_to_hand_over(a, key); }));

  const NodeId sender = testing::node_id("127.0.0.1:1", 7);
  auto to_a = std::make_unique<HostilePeer>(workers_->context(), a.address(), sender);
  auto to_b = std::make_unique<HostilePeer>(workers_->context(), b.address(), sender);
  auto send = [&](HostilePeer& peer, std::string_view text, uint64_t sent) {
    const command::Deliver message{"app:Echo", key, bytes_of(text), std::nullopt, {}, sent};
    return peer.send("actors", write_actors_envelope(actors::Routed{RoutedRequest{message, sender, 1}}));
  };
  ASSERT_TRUE(send(*to_a, "older", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(send(*to_b, "newer", 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(delivered_texts(b, key).empty()) << "the new owner read the key before it was handed";

  a.handle().untrack_activation("app:Echo", key);
  ASSERT_TRUE(eventually_true([&] { return delivered_texts(b, key).size() == 2; }))
      << ::testing::PrintToString(delivered_texts(b, key));
  EXPECT_EQ(delivered_texts(b, key), (std::vector<std::string>{"older", "newer"}));
  const auto drained = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < drained) {
    const std::optional<Envelope> envelope = to_a->next_within(std::chrono::milliseconds(100));
    if (!envelope || envelope->name != "actors") continue;
    EXPECT_FALSE(std::holds_alternative<actors::WrongOwner>(read_actors_envelope(envelope->payload).value()))
        << "the old owner handed the message back";
  }
  to_a.reset();
  to_b.reset();
  b.stop(*workers_);
  a.stop(*workers_);
}

// A message that waits on a node for its key's owner until the write timeout
// fails naming the node it waited on and what that node waited for.
TEST_F(RoutingTest, AMessageThatWaitedOutTheWriteTimeoutSaysWhatItWaitedFor) {
  NodeConfig unjoined_config;
  unjoined_config.write_timeout = Duration::from_millis(50);
  ManualNode unjoined(*workers_, {"127.0.0.1:1"}, unjoined_config);
  const RequestTarget asker{unjoined.id(), 3};
  unjoined.command(node_command::Route{command::Deliver{"app:Echo", "k", bytes_of("ask"), asker, {}}});
  ASSERT_TRUE(eventually_true([&] {
    unjoined.turn();
    return unjoined.host().with([](const RecordingHost& host) { return !host.answers_.empty(); });
  }));
  EXPECT_EQ(unjoined.host().with([](const RecordingHost& host) { return host.answers_.back(); }),
            (std::pair<uint64_t, Outcome>{
                3, outcome::Unreached{"app:Echo", "k",
                                      log_name(unjoined.id()) +
                                          " waited out the write timeout (0.05 s) to join its cluster"}}));

  // A key that moved to a member that joined waits for its activation here
  // to end, as long as the hand-over may take.
  NodeConfig config = patient_config({});
  config.write_timeout = Duration::from_millis(300);
  config.leave_timeout = Duration::from_millis(200);
  RunningNode a = start_with(config);
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 1; }));
  const std::vector<std::string> keys = track_keys(a);
  RunningNode b = start_with(patient_config({a.address()}));
  const std::string key = moved_to(a, b, keys);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(a.handle().send_deliver("app:Echo", key, bytes_of("held"), {}, {}).ok());
  const std::string reason = log_name(a.id()) +
                             " waited out the write timeout (0.3 s) and a hand-over's leave_timeout (0.2 s) for "
                             "the key's activation there to end, to pass it on to its owner, " +
                             log_name(b.id());
  EXPECT_TRUE(eventually_true([&] {
    return a.host->with([&](const RecordingHost& host) {
      return std::any_of(host.events_.begin(), host.events_.end(), [&](const ObserverEvent& event) {
        const auto* dropped = std::get_if<observer_event::MessageDropped>(&event);
        return dropped && dropped->key == key && dropped->reason == reason;
      });
    });
  })) << reason;
  EXPECT_TRUE(delivered_texts(b, key).empty());
  b.stop(*workers_);
  a.stop(*workers_);
}

// A node hands a sender's message back while the key is not its own yet;
// the owner leaves and the key becomes the node's, and the sender's next
// message comes straight to it before the first comes again: that one
// waits for the first, and the one after them does not pass them. The
// first was handed back on its eighth try, so its origin routes it again a
// second later, and the node waits for it two seconds at most. The test
// waits out the handover of the third member's join first: until then the
// node would pass the message on to it rather than hand it back.
TEST_F(RoutingTest, AMessageThatOvertookOneHandedBackWaitsForIt) {
  RunningNode a = start({});
  RunningNode b = start({a.address()});
  RunningNode c = start({a.address()});
  ASSERT_TRUE(eventually_true([&] { return b.count(MemberStatus::alive) == 3; }));
  std::this_thread::sleep_for(std::chrono::seconds(KeyHandovers::kJoinWait.seconds));
  std::string key;
  const Ring before = Ring::build({a.id(), b.id(), c.id()}, PlacementView::kPointsPerMember);
  const Ring after = Ring::build({a.id(), b.id()}, PlacementView::kPointsPerMember);
  for (int i = 0; key.empty(); ++i) {
    const std::string candidate = fmt::format("key-{}", i);
    const Point point = key_point("app:Echo", candidate);
    if (before.replicas(point, 1)[0] == c.id() && after.replicas(point, 1)[0] == b.id()) key = candidate;
  }
  const NodeId sender = testing::node_id("127.0.0.1:1", 7);
  auto peer = std::make_unique<HostilePeer>(workers_->context(), b.address(), sender);
  auto send = [&](std::string_view text, uint64_t sent, uint32_t attempt = 1) {
    const command::Deliver message{"app:Echo", key, bytes_of(text), std::nullopt, {}, sent};
    return peer->send("actors", write_actors_envelope(actors::Routed{RoutedRequest{message, sender, attempt}}));
  };
  auto delivered = [&] { return delivered_texts(b, key); };
  auto handed_back = [&] {
    const std::optional<Envelope> envelope = peer->next_within(std::chrono::milliseconds(1000));
    return envelope && envelope->name == "actors" &&
           std::holds_alternative<actors::WrongOwner>(read_actors_envelope(envelope->payload).value());
  };

  ASSERT_TRUE(send("older", 5, 8));
  ASSERT_TRUE(handed_back());
  c.handle().send(node_command::Leave{});
  c.handle().send(node_command::Depart{});
  ASSERT_TRUE(eventually_true([&] { return b.placement(*workers_, "app:Echo", key).owner == b.id(); }));
  ASSERT_TRUE(send("unnumbered", 0));
  ASSERT_TRUE(eventually_true([&] { return delivered().size() == 1; }));
  ASSERT_TRUE(send("newer", 6));
  ASSERT_TRUE(send("older", 5, 9));
  ASSERT_TRUE(send("later", 7));
  ASSERT_TRUE(eventually_true([&] { return delivered().size() == 4; }));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"unnumbered", "older", "newer", "later"}));
  peer.reset();
  c.stop(*workers_);
  b.stop(*workers_);
  a.stop(*workers_);
}

// A change of the members moves the ownership epoch before the keys move.
TEST_F(RoutingTest, AJoiningMemberMovesTheOwnershipEpoch) {
  RunningNode a = start_with(patient_config({}));
  const uint64_t before = a.handle().ownership_epoch();
  RunningNode b = start_with(patient_config({a.address()}));
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 2; }));
  EXPECT_GT(a.handle().ownership_epoch(), before);
  b.stop(*workers_);
  a.stop(*workers_);
}

TEST_F(RoutingTest, CancellingAParkedAskRemovesItAndSendsNothing) {
  ManualNode lonely(*workers_, {"127.0.0.1:1"});
  const RequestTarget asker{lonely.id(), 3};
  lonely.command(node_command::Route{command::Deliver{"app:Echo", "k", bytes_of("ask"), asker, {}}});
  lonely.command(node_command::CancelAsk{asker, "app:Echo", "k"});
  lonely.turn();
  EXPECT_TRUE(lonely.host().with([](const RecordingHost& host) {
    return host.cancelled_.empty() && host.answers_.empty() && host.delivered_.empty();
  }));
}

TEST(OwnerRetryTest, RetriesAfterGrowingDelaysWithinTheWriteTimeout) {
  const NodeId self = testing::node_id("10.0.0.1:7000", 1);
  const OwnerRetry retry(self);
  const RoutedRequest routed{command::Deliver{"app:Echo", "k", {}, RequestTarget{self, 1}, {}},
                             self, 1};
  // (write timeout, attempts that are parked again, with their delays in ms)
  const struct {
    Duration write_timeout;
    std::vector<uint64_t> delays;
  } cases[] = {
      {Duration{5, 0}, {10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}},
      {Duration{}, {}},
      {Duration::from_millis(30), {10, 20}},
      {Duration::max(), {10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000, 1000}},
  };
  for (const auto& [write_timeout, delays] : cases) {
    RoutedRequest current = routed;
    for (size_t n = 0; n <= delays.size() && n < 12; ++n) {
      RoutingAction next =
          retry.on_envelope(actors::WrongOwner{current}, route::Here{}, write_timeout);
      if (n == delays.size()) {
        const auto* failed = std::get_if<action::Fail>(&next);
        ASSERT_NE(failed, nullptr) << write_timeout.seconds << " after " << n;
        EXPECT_EQ(failed->reason, kOwnersDisagree);
        EXPECT_EQ(failed->outcome, Outcome(outcome::Unreached{"app:Echo", "k", {}}));
        break;
      }
      auto* parked = std::get_if<action::Park>(&next);
      ASSERT_NE(parked, nullptr) << write_timeout.seconds << " at " << n;
      EXPECT_EQ(parked->delay, Duration::from_millis(delays[n]));
      EXPECT_EQ(parked->routed.attempt, n + 2);
      current = parked->routed;
    }
  }
  // An attempt at the largest count is failed without counting every retry.
  RoutedRequest last = routed;
  last.attempt = 4294967295u;
  EXPECT_TRUE(std::holds_alternative<action::Fail>(
      retry.on_envelope(actors::WrongOwner{last}, route::Here{}, Duration{5, 0})));
}

TEST(OwnerRetryTest, ARequestForAnotherOwnerGoesBackToItsOrigin) {
  const NodeId self = testing::node_id("10.0.0.1:7000", 1);
  const NodeId origin = testing::node_id("10.0.0.2:7000", 2);
  OwnerRetry retry(self);
  const RoutedRequest routed{command::Start{"app:Echo", "k", std::nullopt}, origin, 3};
  const RoutingAction back = retry.on_envelope(
      actors::Routed{routed}, route::Remote{testing::node_id("10.0.0.3:7000", 3)}, Duration{5, 0});
  const auto* send = std::get_if<action::Send>(&back);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->to, origin);
  EXPECT_EQ(send->envelope, ActorsEnvelope(actors::WrongOwner{routed}));

  EXPECT_TRUE(std::holds_alternative<action::Park>(
      retry.on_envelope(actors::Routed{routed}, route::NotYet{}, Duration{5, 0})));
  retry.shut_down();
  const RoutingAction refused =
      retry.on_envelope(actors::Routed{routed}, route::Here{}, Duration{5, 0});
  const auto* failed = std::get_if<action::Fail>(&refused);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, kShuttingDown);
}

// A request parked here from another origin whose key now routes to a
// third node goes back to its origin: the third node drops a request naming
// an origin other than the connection it came on.
TEST(OwnerRetryTest, AParkedRequestFromAnotherOriginGoesBackToItsOriginWhenItsKeyRoutesElsewhere) {
  const NodeId self = testing::node_id("10.0.0.1:7000", 1);
  const NodeId origin = testing::node_id("10.0.0.2:7000", 2);
  const NodeId owner = testing::node_id("10.0.0.3:7000", 3);
  const OwnerRetry retry(self);
  const RoutedRequest foreign{command::Deliver{"app:Echo", "k", {}, RequestTarget{origin, 7}, {}}, origin, 1};
  const RoutingAction back = retry.wrap(RoutedRequest(foreign), route::Remote{owner});
  const auto* send = std::get_if<action::Send>(&back);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->to, origin);
  EXPECT_EQ(send->envelope, ActorsEnvelope(actors::WrongOwner{foreign}));
  RoutedRequest own = foreign;
  own.origin = self;
  const RoutingAction onward = retry.wrap(RoutedRequest(own), route::Remote{owner});
  ASSERT_NE(std::get_if<action::Send>(&onward), nullptr);
  EXPECT_EQ(std::get<action::Send>(onward).to, owner);
  EXPECT_EQ(std::get<action::Send>(onward).envelope, ActorsEnvelope(actors::Routed{own}));
}

// A node that sees too few members alive to own a key hands a request that
// waited here from another origin back to it, as it does one that arrives
// now: the origin may reach a member whose view has a majority. What its own
// loop sent fails with the reason, as does everything once it shuts down,
// and another origin's request once that origin leaves or has left: it
// may have stopped before the request came back.
TEST(OwnerRetryTest, ARequestWithoutAnOwnerHereGoesBackToAnotherOriginAndFailsForThisOne) {
  const NodeId self = testing::node_id("10.0.0.1:7000", 1);
  const NodeId origin = testing::node_id("10.0.0.2:7000", 2);
  OwnerRetry retry(self);
  const route::NoOwner none{"this node sees 1 of the 3 members alive"};
  const RoutedRequest foreign{command::Deliver{"app:Echo", "k", {}, RequestTarget{origin, 7}, {}}, origin, 1};
  const RoutingAction back = retry.wrap(RoutedRequest(foreign), none);
  const auto* send = std::get_if<action::Send>(&back);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->to, origin);
  EXPECT_EQ(send->envelope, ActorsEnvelope(actors::WrongOwner{foreign}));

  RoutedRequest own = foreign;
  own.origin = self;
  const RoutingAction failed = retry.wrap(RoutedRequest(own), none);
  ASSERT_NE(std::get_if<action::Fail>(&failed), nullptr);
  EXPECT_EQ(std::get<action::Fail>(failed).reason, none.reason);

  const route::NoOwner gone{none.reason, true};
  for (const RoutingAction& kept : {retry.wrap(RoutedRequest(foreign), gone),
                                    retry.on_envelope(actors::Routed{foreign}, gone, Duration{5, 0})}) {
    const auto* fail = std::get_if<action::Fail>(&kept);
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail->reason, none.reason);
    EXPECT_EQ(fail->request, foreign.command);
  }
  const RoutingAction arrived = retry.on_envelope(actors::Routed{foreign}, none, Duration{5, 0});
  ASSERT_NE(std::get_if<action::Send>(&arrived), nullptr);
  EXPECT_EQ(std::get<action::Send>(arrived).envelope, ActorsEnvelope(actors::WrongOwner{foreign}));

  retry.shut_down();
  const RoutingAction stopping = retry.wrap(RoutedRequest(foreign), none);
  ASSERT_NE(std::get_if<action::Fail>(&stopping), nullptr);
  EXPECT_EQ(std::get<action::Fail>(stopping).reason, none.reason);
}

// A node that hands its keys over to the owner passes another origin's
// request that waited here on to it, naming the origin as its sender. A
// request that just arrived goes back to its origin, which learns the new
// owner from it and keeps it ahead of its later ones itself; so does the
// owner's own request, which it retries after a delay.
TEST(OwnerRetryTest, ARequestThatWaitedHereGoesOnToAnOwnerThisNodeHandsItsKeysTo) {
  const NodeId self = testing::node_id("10.0.0.1:7000", 1);
  const NodeId origin = testing::node_id("10.0.0.2:7000", 2);
  const NodeId owner = testing::node_id("10.0.0.3:7000", 3);
  const OwnerRetry retry(self);
  const route::Remote handed{owner, true};
  const RoutedRequest foreign{command::Deliver{"app:Echo", "k", {}, RequestTarget{origin, 7}, {}, 12}, origin, 4};
  RoutedRequest onward = foreign;
  onward.origin = self;
  onward.attempt = 1;
  std::get<command::Deliver>(onward.command).sender = origin;
  const RoutedRequest owners{command::Deliver{"app:Echo", "k", {}, RequestTarget{owner, 8}, {}, 3}, owner, 1};
  const struct {
    const char* name;
    RoutingAction action;
    NodeId to;
    ActorsEnvelope envelope;
  } cases[] = {
      {"waited here", retry.wrap(RoutedRequest(foreign), handed), owner, actors::Routed{onward}},
      {"arrived", retry.on_envelope(actors::Routed{foreign}, handed, Duration{5, 0}), origin,
       actors::WrongOwner{foreign}},
      {"the owner's own", retry.wrap(RoutedRequest(owners), handed), owner, actors::WrongOwner{owners}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto* send = std::get_if<action::Send>(&each.action);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->to, each.to);
    EXPECT_EQ(send->envelope, each.envelope);
  }
}

}  // namespace
}  // namespace quorl
