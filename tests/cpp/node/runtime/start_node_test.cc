// Nodes started on loopback addresses join, agree, notice failures and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/base/overloaded.h"
#include "testing/async.h"
#include "testing/certificates.h"
#include "testing/running_node.h"

namespace quorl {
namespace {

using ::testing::HasSubstr;
using testing::eventually_true;
using testing::loopback_config;
using testing::RunningNode;
using testing::start_running;

// Runs whole nodes on loopback addresses and checks what their handles, recording hosts and
// placement answers report. Nodes join through a seed, so one must be listening before its address
// can go into the next config. Conditions that spread between nodes are polled with
// eventually_true rather than read once. All nodes of a test share the fixture's worker pool, so
// the closing idle() check covers them together, and it can hold only after each of them has been
// stopped, aborted or has failed.
class StartNodeTest : public ::testing::Test {
 protected:
  // Records an error as a test failure, so tests that expect a start to be refused call
  // start_running themselves. With member false the node starts as a client.
  RunningNode start(NodeConfig config, bool member = true) {
    auto started = start_running(*workers_, std::move(config), member);
    if (!started.ok()) ADD_FAILURE() << started.error();
    return std::move(started).value();
  }

  // No task of the worker pool outlives what the test stopped.
  bool idle() {
    // Polled, so that tasks still winding down when the last stop returns do not fail the test.
    return eventually_true([&] { return workers_->alive_tasks() == 0; });
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool();
};

// The match is exact and counts the node itself: a lone node waits for 1. A client is not counted,
// so two members and a client still give 2.
bool all_alive(const RunningNode& node, size_t members) {
  return node.count(MemberStatus::alive) == members;
}

// Gives the statuses in the order the host recorded them, with repeats kept, so back() is the
// latest. The list is built inside with() and returned by value.
std::vector<MemberStatus> statuses_seen(const RunningNode& node, const NodeId& of) {
  return node.host->with([&](const testing::RecordingHost& host) {
    std::vector<MemberStatus> seen;
    for (const ObserverEvent& event : host.events_) {
      // get_if yields null for any other kind of event, so changed is tested before its node is
      // read.
      if (auto* changed = std::get_if<observer_event::MemberChanged>(&event);
          changed && changed->node == of) {
        seen.push_back(changed->status);
      }
    }
    return seen;
  });
}

TEST_F(StartNodeTest, ThreeNodesJoinAndAgreeOnTheMembersAndTheOwnerOfEveryKey) {
  // b and c both name only a as their seed, so they have to learn of each other through the
  // cluster.
  RunningNode a = start(loopback_config({}));
  RunningNode b = start(loopback_config({a.address()}));
  RunningNode c = start(loopback_config({a.address()}));
  for (const RunningNode* node : {&a, &b, &c}) {
    ASSERT_TRUE(eventually_true([&] { return all_alive(*node, 3); }));
    EXPECT_TRUE(node->host->with(
        [](const testing::RecordingHost& host) { return host.members_.size() == 3; }));
  }
  // Compared only after each node has counted three alive members; before that, the lists could
  // differ just because a join was still spreading.
  EXPECT_EQ(b.handle().members().rows(), a.handle().members().rows());
  EXPECT_EQ(c.handle().members().rows(), a.handle().members().rows());

  // A node that planned the type on part of the cluster places keys by that
  // ring until its handoff of the rest has arrived.
  for (int i = 0; i < 20; ++i) {
    const std::string key = fmt::format("key-{}", i);
    ASSERT_TRUE(eventually_true([&] {
      // The expected answer is asked for again on each attempt, because a's own placement may
      // still change while the nodes settle.
      const PlacementAnswer expected = a.placement(*workers_, "app:Echo", key);
      return b.placement(*workers_, "app:Echo", key) == expected &&
             c.placement(*workers_, "app:Echo", key) == expected;
    })) << key;
    // With three members, each key has all three places filled in its candidate list, and one
    // owner.
    const PlacementAnswer placement = a.placement(*workers_, "app:Echo", key);
    ASSERT_TRUE(placement.owner);
    EXPECT_EQ(placement.candidates.size(), 3u);
  }
  for (const RunningNode* node : {&c, &b, &a}) node->stop(*workers_);
  EXPECT_TRUE(idle());
}

TEST_F(StartNodeTest, AnAbortedNodeIsSeenSuspectThenDead) {
  RunningNode a = start(loopback_config({}));
  RunningNode b = start(loopback_config({a.address()}));
  RunningNode c = start(loopback_config({a.address()}));
  ASSERT_TRUE(eventually_true([&] { return all_alive(a, 3) && all_alive(b, 3); }));

  // Abort ends c's task without the Stop command, so a and b have to notice the loss themselves.
  c.started->task.abort();
  for (const RunningNode* node : {&a, &b}) {
    ASSERT_TRUE(eventually_true([&] {
      const auto seen = statuses_seen(*node, c.id());
      // The empty test comes first because back() on an empty vector is undefined.
      return !seen.empty() && seen.back() == MemberStatus::dead;
    }));
    // IsSupersetOf ignores order and extra entries such as an earlier alive. The wait above saw
    // dead in last place, so a suspect in the list came before it: alive, suspect, dead passes,
    // while alive, dead fails.
    EXPECT_THAT(statuses_seen(*node, c.id()),
                ::testing::IsSupersetOf({MemberStatus::suspect, MemberStatus::dead}));
    // A dead member keeps its place in the list under its new status instead of vanishing from the
    // count.
    EXPECT_EQ(node->count(MemberStatus::dead), 1u);
  }
  b.stop(*workers_);
  a.stop(*workers_);
  EXPECT_TRUE(idle());
}

// The stop waits for the connections to close at most the handshake
// time-out, then closes what is left: the task ends and leaves nothing.
// A node task that fails is reported to its host with the cause, and its
// handle keeps it; a node that is stopped or aborted reports nothing.
TEST_F(StartNodeTest, ANodeTaskThatFailsIsReported) {
  RunningNode a = start(loopback_config({}));
  // With no seed, quiet forms a cluster of its own, so aborting it later does not touch a's member
  // list.
  RunningNode quiet = start(loopback_config({}));
  RunningNode b = start(loopback_config({a.address()}));
  // This wait has to come before the fault is set: b's join changes a's member list too, and could
  // set the fault off too early.
  ASSERT_TRUE(eventually_true([&] { return all_alive(a, 2); }));
  // b's end changes a's member list.
  a.host->fail_members_with("a fault in the host");
  b.stop(*workers_);
  const auto failures = [](const RunningNode& node) {
    return node.host->with([](const testing::RecordingHost& host) { return host.failures_; });
  };
  ASSERT_TRUE(eventually_true([&] { return !failures(a).empty(); }));
  // Comparing the whole vector also checks that the failure is reported once, not repeated.
  EXPECT_EQ(failures(a), std::vector<std::string>{"the node task failed: a fault in the host"});
  EXPECT_EQ(a.handle().failure(), "the node task failed: a fault in the host");
  EXPECT_TRUE(a.started->task.finished());

  quiet.started->task.abort();
  testing::run(*workers_, quiet.started->task.join());
  // Waiting for the pool to empty first means no task is left that could add a late report after
  // the checks below.
  EXPECT_TRUE(idle());
  EXPECT_TRUE(failures(b).empty());
  EXPECT_TRUE(failures(quiet).empty());
  EXPECT_FALSE(b.handle().failure());
}

TEST_F(StartNodeTest, StopEndsTheTaskAndClosesEveryConnection) {
  RunningNode a = start(loopback_config({}));
  RunningNode b = start(loopback_config({a.address()}));
  // Without an open connection at this point, the count of zero after the stop would prove
  // nothing.
  ASSERT_TRUE(eventually_true([&] { return a.handle().pool()->stats().connections == 1; }));

  const Duration handshake_timeout = Limits().handshake_timeout;
  // The coroutine reads its captures through the lambda object, a temporary that lives to the end
  // of this statement; run() hands back the result within it, so they stay valid.
  const bool ended = testing::run(*workers_, [&]() -> asio::awaitable<bool> {
    a.handle().send(node_command::Stop{});
    // The bound is the handshake time-out in whole seconds plus five: 10 seconds would give 15.
    // The result is true only if the join finished within it.
    co_return co_await with_timeout(
        Duration{handshake_timeout.seconds + 5, 0}, a.started->task.join());
  }());
  EXPECT_TRUE(ended);
  // Read without polling: once the task has ended, its connections must already be gone.
  EXPECT_EQ(a.handle().pool()->stats().connections, 0u);
  EXPECT_TRUE(a.handle().members().closed());
  EXPECT_TRUE(a.started->listener->finished());
  b.stop(*workers_);
  EXPECT_TRUE(idle());
}

TEST_F(StartNodeTest, AClientJoinsThroughOneSeedAndSeesWhereKeysGo) {
  RunningNode a = start(loopback_config({}));
  RunningNode b = start(loopback_config({a.address()}));
  ASSERT_TRUE(eventually_true([&] { return all_alive(a, 2) && all_alive(b, 2); }));

  NodeConfig config = loopback_config({b.address()});
  RunningNode client = start(std::move(config), /*member=*/false);
  // A client has neither an address nor a listener, so other nodes cannot dial it.
  EXPECT_FALSE(client.id().address);
  EXPECT_FALSE(client.started->listener);
  // Two, not three: the client sees both members but is not one itself.
  ASSERT_TRUE(eventually_true([&] { return all_alive(client, 2); }));
  for (const char* key : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(eventually_true([&] {
      // Only the candidates are compared here, not the owner.
      return client.placement(*workers_, "app:Echo", key).candidates ==
             a.placement(*workers_, "app:Echo", key).candidates;
    })) << key;
  }
  for (const RunningNode* node : {&client, &b, &a}) node->stop(*workers_);
  EXPECT_TRUE(idle());
}

TEST_F(StartNodeTest, ASeedOfAnotherClusterFailsTheStartAndLeavesNothing) {
  RunningNode a = start(loopback_config({}));
  NodeConfig config = loopback_config({a.address()});
  config.name = "other";
  auto refused = start_running(*workers_, std::move(config));
  ASSERT_FALSE(refused.ok());
  // The message names the joining node's cluster first and the seed's own second.
  EXPECT_EQ(refused.error(),
            a.address() + " refused the connection: cluster \"other\" is not \"quorl\"");
  a.stop(*workers_);
  EXPECT_TRUE(idle());
}

TEST_F(StartNodeTest, ALoneNodeWhoseOnlySeedIsItselfStarts) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The port was free a moment ago; another socket may have taken it since.
    std::optional<RunningNode> lone;
    // Each attempt picks a new port, and up to ten are tried. Only a failure to listen is accepted
    // as a reason to try again; any other error fails the test.
    for (int attempt = 0; attempt < 10 && !lone; ++attempt) {
      const uint16_t port = testing::free_port(*workers_);
      NodeConfig config = loopback_config({fmt::format("{}:{}", host, port)});
      config.bind = fmt::format("127.0.0.1:{}", port);
      auto started = start_running(*workers_, std::move(config));
      if (started.ok()) {
        lone.emplace(std::move(started).value());
      } else {
        EXPECT_THAT(started.error(), HasSubstr("could not listen")) << host;
      }
    }
    ASSERT_TRUE(lone) << host;
    EXPECT_TRUE(eventually_true([&] { return all_alive(*lone, 1); })) << host;
    lone->stop(*workers_);
  }
  EXPECT_TRUE(idle());
}

TEST_F(StartNodeTest, FailuresBeforeTheNodeTaskLeaveNothing) {
  testing::Certificates files;
  // The port that `a` listens on is the one a second node cannot take.
  RunningNode a = start(loopback_config({}));
  const std::string taken = a.address();

  NodeConfig unreadable = loopback_config({});
  unreadable.tls = TlsOptions{files.path("missing.pem"), files.path("named.key"), std::nullopt};
  NodeConfig no_key = loopback_config({});
  // The certificate file stands in the key's place: it can be read, but has no key in it.
  no_key.tls = TlsOptions{files.path("named.pem"), files.path("named.pem"), std::nullopt};
  NodeConfig bound = loopback_config({});
  bound.bind = taken;
  NodeConfig still = loopback_config({});
  still.membership.heartbeat = Duration{};
  // member defaults to true, so only the last case, the client without seeds, has to spell it out.
  const struct {
    NodeConfig config;
    std::string failure;
    bool member = true;
  } cases[] = {
      {unreadable, "No such file or directory"},
      {no_key, files.path("named.pem") + " holds no private key"},
      {bound, "could not listen on " + taken},
      {still, "heartbeat is 0:00:00, and a period of zero would never wait between two rounds"},
      {loopback_config({}), "seeds is empty, and a client reaches a cluster only through a seed",
       false},
  };
  // a keeps running throughout the loop, which keeps its port occupied for the bound case.
  for (const auto& [config, failure, member] : cases) {
    auto started = start_running(*workers_, config, member);
    ASSERT_FALSE(started.ok()) << failure;
    EXPECT_THAT(started.error(), HasSubstr(failure));
  }
  a.stop(*workers_);
  EXPECT_TRUE(idle());
}

// Whether a start is still waiting for its join after half a second; it is
// then cancelled.
asio::awaitable<bool> start_keeps_waiting(NodeConfig config) {
  NodeStartRequest request{std::move(config), {testing::kEcho},
                           std::make_shared<testing::RecordingHost>(), true};
  // An empty result means the time ran out. A start that ends sooner, whether joined or refused,
  // gives a value and makes this return false.
  auto started = co_await with_timeout(Duration::from_millis(500), start_node(std::move(request)));
  co_return !started;
}

std::vector<std::pair<LogLevel, std::string>> logged(const testing::RecordingHost& host) {
  return host.with([](const testing::RecordingHost& recorded) { return recorded.logged_; });
}

TEST_F(StartNodeTest, ANodeLogsItsStartAndItsJoin) {
  RunningNode a = start(loopback_config({}));
  RunningNode b = start(loopback_config({a.address()}));
  RunningNode client = start(loopback_config({a.address()}), /*member=*/false);
  const auto info = [](std::string text) { return std::pair(LogLevel::kInfo, std::move(text)); };
  const std::string a_name = log_name(a.id()), b_name = log_name(b.id());
  // The whole log is compared without waiting, so both lines must be there, in this order, by the
  // time start() returns.
  EXPECT_EQ(logged(*a.host),
            (std::vector{info(a_name + " is listening and starts the cluster \"quorl\": it has no seed"),
                         info(a_name + " joined the cluster \"quorl\"")}));
  EXPECT_EQ(logged(*b.host),
            (std::vector{info(b_name + " is listening and joins the cluster \"quorl\" through " +
                              a.address()),
                         info(b_name + " joined the cluster \"quorl\"")}));
  // The client's line does not mention listening, as it has no listener. Only its first line is
  // checked.
  EXPECT_EQ(logged(*client.host)[0],
            info(log_name(client.id()) + " joins the cluster \"quorl\" through " + a.address()));
  EXPECT_EQ(log_name(client.id()), "client (" + incarnation_text(client.id().incarnation) + ")");
  for (const RunningNode* node : {&client, &b, &a}) node->stop(*workers_);
  EXPECT_TRUE(idle());
}

// A start whose seed nothing answers waits, and says why in the program's
// log: one warning for each failed dial of the seed.
TEST_F(StartNodeTest, AStartWhoseSeedCannotBeReachedLogsWhyWhileItWaits) {
  const std::string dead = fmt::format("127.0.0.1:{}", testing::free_port(*workers_));
  // Kept outside the request so that its log can still be read after the start has been cancelled.
  auto host = std::make_shared<testing::RecordingHost>();
  const std::string warning = "could not reach seed " + dead + ": Connection refused; still trying to join";
  const bool waited = testing::run(*workers_, [&]() -> asio::awaitable<bool> {
    NodeStartRequest request{loopback_config({dead}), {testing::kEcho}, host, true};
    auto started = co_await with_timeout(Duration::from_millis(1500), start_node(std::move(request)));
    co_return !started;
  }());
  EXPECT_TRUE(waited);
  const std::vector<std::pair<LogLevel, std::string>> lines = logged(*host);
  // At least the joining line and one warning. The number of dials that fit into 1.5 seconds is
  // not fixed, so each further line is only required to be the same warning.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, LogLevel::kInfo);
  EXPECT_THAT(lines[0].second, HasSubstr("joins the cluster \"quorl\" through " + dead));
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::pair(LogLevel::kWarning, warning));
  EXPECT_TRUE(idle());
}

TEST_F(StartNodeTest, NodesJoinOverTls) {
  testing::Certificates files;
  // Both nodes present the same certificate, and each demands one from its peer that ca.pem
  // vouches for.
  const TlsOptions tls{files.path("named.pem"), files.path("named.key"), files.path("ca.pem"),
                       /*require_client_cert=*/true};
  NodeConfig first = loopback_config({});
  first.tls = tls;
  RunningNode a = start(std::move(first));
  NodeConfig second = loopback_config({a.address()});
  second.tls = tls;
  RunningNode b = start(std::move(second));
  ASSERT_TRUE(eventually_true([&] { return all_alive(a, 2) && all_alive(b, 2); }));

  NodeConfig stranger = loopback_config({a.address()});
  stranger.tls = TlsOptions{files.path("stranger.pem"), files.path("stranger.key"),
                            files.path("stranger_ca.pem"), true};
  // The wrong cluster name tells the two outcomes apart: if the handshake did pass, the hello
  // would be refused, the start would end early and start_keeps_waiting would return false.
  stranger.name = "other";
  // A node that cannot pass the TLS handshake never reaches a hello, so it
  // waits for its join: only a hello's refusal ends a start.
  EXPECT_TRUE(testing::run(*workers_, start_keeps_waiting(std::move(stranger))));
  // The stranger's attempts leave a's count at itself and b.
  EXPECT_EQ(a.count(MemberStatus::alive), 2u);
  b.stop(*workers_);
  a.stop(*workers_);
  EXPECT_TRUE(idle());
}

}  // namespace
}  // namespace quorl
