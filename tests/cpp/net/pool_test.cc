#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/base/endian.h"
#include "net/pool.h"
#include "net/redial.h"
#include "net/runtime/timer.h"
#include "net/tcp_connect.h"
#include "testing/async.h"
#include "testing/bytes.h"
#include "testing/raw_peer.h"
#include "testing/transport_node.h"

namespace quorl {
namespace {

using asio::ip::tcp;
using testing::bytes_of;
using testing::eventually;
using testing::kPatience;
using testing::run;
using testing::start_pool;
using testing::TransportNode;
using testing::TransportNodeOptions;

TransportNodeOptions options(uint64_t incarnation) {
  TransportNodeOptions options;
  options.incarnation = incarnation;
  return options;
}

// An address map that holds dials until the gate opens, then connects to the
// address it was given: every dial, or only the dials to `held`.
asio::awaitable<std::string> through_gate(Latch gate, std::string address) {
  co_await gate.wait();
  co_return address;
}

asio::awaitable<std::string> unchanged(std::string address) { co_return address; }

AddressMap gated(const Latch& gate, std::optional<std::string> held = std::nullopt) {
  return [gate, held](std::string address) {
    if (held && address != *held) return unchanged(std::move(address));
    return through_gate(gate, std::move(address));
  };
}

// An Unreachable event for `node` that brings back `envelopes`, each as a
// channel and a payload.
PeerEvent unreachable(const NodeId& node, std::vector<std::pair<std::string, std::string>> envelopes) {
  PeerEvent event{PeerEvent::Kind::Unreachable, node};
  for (const auto& [channel, payload] : envelopes) {
    event.undelivered.push_back({channel, Bytes(payload.begin(), payload.end())});
  }
  return event;
}
PeerEvent lost(const NodeId& node) { return {PeerEvent::Kind::Lost, node}; }

class PoolTest : public ::testing::Test {
 protected:
  // Takes `count` envelopes from `node` as "channel:payload".
  std::vector<std::string> envelopes(TransportNode& node, size_t count) {
    std::vector<std::string> taken;
    for (size_t i = 0; i < count; ++i) taken.push_back(run(*workers_, node.next_envelope()));
    return taken;
  }

  PeerEvent peer_event(TransportNode& node) { return run(*workers_, node.next_peer_event()); }

  template <class Condition>
  bool eventually_holds(Condition condition) {
    return run(*workers_, eventually(std::move(condition)));
  }

  std::shared_ptr<WorkerPool> workers_ = start_pool();
};

TEST_F(PoolTest, SendChecksTheMessageLimitAndDeliversToItselfLocally) {
  TransportNode node(*workers_, options(1));
  node.context().message_limit = 4;
  EXPECT_NO_THROW(node.send(node.id(), "actors", "four"));
  try {
    node.send(node.id(), "actors", "fives");
    ADD_FAILURE() << "a payload over the limit was sent";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "payload of 5 bytes exceeds the limit of 4");
  }
  InboxEvent event = run(*workers_, node.next_inbound());
  ASSERT_TRUE(std::holds_alternative<Local>(event));
  EXPECT_EQ(std::get<Local>(event).name, "actors");
  EXPECT_EQ(std::get<Local>(event).payload, bytes_of("four"));
  // Nothing else came, and the local send dialled nobody.
  EXPECT_FALSE(node.try_inbound());
  EXPECT_EQ(node.pool().stats(), PoolStats{});
}

TEST_F(PoolTest, EnvelopesSentBeforeTheDialCompletesGoFirstAndInOrder) {
  Latch gate;
  TransportNodeOptions dialler_options = options(1);
  dialler_options.config.address_map = gated(gate);
  TransportNode dialler(*workers_, std::move(dialler_options));
  TransportNode acceptor(*workers_, options(2));

  // By address and by identity, on both streams; one dial for all of them.
  dialler.send(acceptor.address(), "membership", "1");
  dialler.send(acceptor.id(), "replication", "2");
  dialler.send(acceptor.id(), "actors", "3");
  dialler.send(acceptor.address(), "replies", "4");
  EXPECT_EQ(dialler.pool().stats().connections, 0u);
  gate.open();
  dialler.send(acceptor.id(), "actors", "5");
  dialler.send(acceptor.id(), "replication", "6");
  dialler.send(acceptor.address(), "replies", "7");
  // Each stream keeps its order; "replication" runs on a stream of its own.
  std::vector<std::string> received = envelopes(acceptor, 7);
  std::vector<std::string> replication;
  std::erase_if(received, [&](const std::string& envelope) {
    if (!envelope.starts_with("replication:")) return false;
    replication.push_back(envelope);
    return true;
  });
  EXPECT_EQ(received, (std::vector<std::string>{"membership:1", "actors:3", "replies:4", "actors:5",
                                                "replies:7"}));
  EXPECT_EQ(replication, (std::vector<std::string>{"replication:2", "replication:6"}));
  EXPECT_EQ(dialler.pool().stats().connections, 1u);
  EXPECT_EQ(acceptor.pool().stats().connections, 1u);

  // The acceptor answers over the accepted connection, by identity.
  acceptor.send(dialler.id(), "replies", "8");
  EXPECT_EQ(envelopes(dialler, 1), std::vector<std::string>{"replies:8"});
  EXPECT_FALSE(dialler.try_peer_event());
}

TEST_F(PoolTest, ANewIncarnationAtTheAddressDropsTheOldIdentitysEnvelopes) {
  Latch gate;
  TransportNodeOptions dialler_options = options(1);
  dialler_options.config.address_map = gated(gate);
  dialler_options.config.rerouted_channel = "actors";
  TransportNode dialler(*workers_, std::move(dialler_options));
  TransportNode restarted(*workers_, options(5));
  const NodeId old_a = testing::node_id(restarted.address(), 3);
  const NodeId old_b = testing::node_id(restarted.address(), 4);

  dialler.send(old_b, "actors", "for b");
  dialler.send(old_a, "actors", "for a");
  dialler.send(restarted.address(), "membership", "by address");
  dialler.send(old_b, "actors", "for b again");
  dialler.send(restarted.id(), "actors", "for the new one");
  dialler.send(restarted.id(), "membership", "table");
  gate.open();
  EXPECT_EQ(envelopes(restarted, 2), (std::vector<std::string>{"membership:by address", "membership:table"}));
  // One event per identity, in NodeId order, which brings its envelopes
  // back in the order sent; the first to come back on the rerouted channel
  // brings the new identity's that followed it, so that the node routes
  // them after it.
  EXPECT_EQ(peer_event(dialler), unreachable(old_a, {{"actors", "for a"}}));
  EXPECT_EQ(peer_event(dialler), unreachable(old_b, {{"actors", "for b"}, {"actors", "for b again"},
                                                     {"actors", "for the new one"}}));

  // The address now belongs to another identity: no dial, one event.
  dialler.send(old_a, "actors", "late");
  EXPECT_EQ(peer_event(dialler), unreachable(old_a, {{"actors", "late"}}));
  dialler.send(restarted.id(), "actors", "current");
  EXPECT_EQ(envelopes(restarted, 1), std::vector<std::string>{"actors:current"});
  EXPECT_FALSE(dialler.try_peer_event());
}

// A node that no longer sends to a peer takes back what it sent it that
// still waits for a dial: only that peer's envelopes on the channel asked
// for, in the order sent. The rest still goes.
TEST_F(PoolTest, EnvelopesWaitingForADialAreTakenBackByPeerAndChannel) {
  Latch gate;
  TransportNodeOptions dialler_options = options(1);
  dialler_options.config.address_map = gated(gate);
  TransportNode dialler(*workers_, std::move(dialler_options));
  TransportNode peer(*workers_, options(2));

  dialler.send(peer.id(), "actors", "1");
  dialler.send(peer.id(), "membership", "2");
  dialler.send(peer.address(), "actors", "3");
  dialler.send(peer.id(), "actors", "4");
  EXPECT_EQ(dialler.pool().take_back(peer.id(), "actors"),
            (std::vector<Undelivered>{{"actors", bytes_of("1")}, {"actors", bytes_of("4")}}));
  gate.open();
  EXPECT_EQ(envelopes(peer, 2), (std::vector<std::string>{"membership:2", "actors:3"}));
  EXPECT_TRUE(dialler.pool().take_back(peer.id(), "actors").empty());
  EXPECT_FALSE(dialler.try_peer_event());
}

TEST_F(PoolTest, JitterAndScaledDelays) {
  // 0 and 12345 spread by the golden-ratio constant, one xorshift step,
  // modulo 501.
  EXPECT_EQ(jitter_permille(0), 792u);
  EXPECT_EQ(jitter_permille(12345), 956u);
  for (uint64_t random = 1; random < 100000; random = random * 3 + 7) {
    const uint32_t permille = jitter_permille(random);
    EXPECT_GE(permille, 750u);
    EXPECT_LE(permille, 1250u);
  }
  struct Case {
    Duration delay;
    uint32_t permille;
    Duration scaled;
  };
  const Case cases[] = {
      {Duration::from_millis(100), 750, Duration::from_millis(75)},
      {Duration{15, 0}, 1250, Duration{18, 750000000}},
      // Truncated at the nanosecond: 1999999999 × 1.001 = 2001999998.999.
      {Duration{1, 999999999}, 1001, Duration{2, 1999998}},
      {Duration::max(), 1250, Duration::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scale_duration(c.delay, c.permille), c.scaled) << c.delay.seconds << "." << c.delay.nanos;
  }
}

asio::awaitable<std::string> mapped(std::map<std::string, std::string> map, std::string address) {
  auto found = map.find(address);
  if (found == map.end()) throw std::runtime_error("no such address");
  co_return found->second;
}

TEST_F(PoolTest, TheAddressMapChoosesWhereToConnectButNotWhatTheDialIsFiledUnder) {
  TransportNode peer(*workers_, options(2));
  tcp::acceptor closed(workers_->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string nobody = fmt::format("127.0.0.1:{}", closed.local_endpoint().port());
  closed.close();
  const std::map<std::string, std::string> map = {{"alias:1", peer.address()}, {"gone:1", nobody}};
  TransportNodeOptions dialler_options = options(1);
  dialler_options.config.address_map = [map](std::string address) {
    return mapped(map, std::move(address));
  };
  TransportNode dialler(*workers_, std::move(dialler_options));

  dialler.send("alias:1", "membership", "1");
  EXPECT_EQ(envelopes(peer, 1), std::vector<std::string>{"membership:1"});
  dialler.send("alias:1", "membership", "2");  // over the same connection
  EXPECT_EQ(envelopes(peer, 1), std::vector<std::string>{"membership:2"});
  EXPECT_EQ(peer.pool().stats().connections, 1u);

  // A refused connect, and an address the map throws on, fail their dials
  // under the address the pool was asked to dial.
  const NodeId at_gone = testing::node_id("gone:1", 7);
  const NodeId at_unmapped = testing::node_id("unmapped:1", 8);
  dialler.send(at_gone, "actors", "x");
  EXPECT_EQ(peer_event(dialler), unreachable(at_gone, {{"actors", "x"}}));
  dialler.send(at_unmapped, "actors", "y");
  EXPECT_EQ(peer_event(dialler), unreachable(at_unmapped, {{"actors", "y"}}));
  EXPECT_TRUE(dialler.pool().redial_state("gone:1"));
  EXPECT_TRUE(dialler.pool().redial_state("unmapped:1"));
  EXPECT_FALSE(dialler.pool().redial_state(nobody));
}

// Only a node that sent to the address alone, as to its seeds while it
// joins, learns why a dial failed: once per failed dial, however many
// envelopes waited for it.
TEST_F(PoolTest, AFailedDialTellsWhyToANodeThatSentToTheAddressAlone) {
  TransportNode node(*workers_, options(1));
  const std::string dead = [&] {
    tcp::acceptor probe(workers_->context(), {asio::ip::make_address("127.0.0.1"), 0});
    return fmt::format("127.0.0.1:{}", probe.local_endpoint().port());
  }();
  const NodeId at_dead = testing::node_id(dead, 7);

  node.send(at_dead, "membership", "by identity");
  EXPECT_EQ(peer_event(node), unreachable(at_dead, {{"membership", "by identity"}}));
  EXPECT_FALSE(node.try_inbound());

  // The gate holds the dial until every envelope waits for it.
  Latch gate;
  TransportNodeOptions seeking_options = options(2);
  seeking_options.config.address_map = gated(gate);
  TransportNode seeking(*workers_, std::move(seeking_options));
  for (int i = 0; i < 3; ++i) seeking.send(dead, "membership", "by address");
  seeking.send(at_dead, "membership", "by identity");
  gate.open();
  InboxEvent event = run(*workers_, seeking.next_inbound());
  ASSERT_TRUE(std::holds_alternative<DialFailed>(event));
  EXPECT_EQ(std::get<DialFailed>(event).address, dead);
  EXPECT_EQ(std::get<DialFailed>(event).reason, "Connection refused");
  EXPECT_EQ(peer_event(seeking), unreachable(at_dead, {{"membership", "by identity"}}));
  EXPECT_FALSE(seeking.try_inbound());

  // The next dial waits out the redial delay and fails again: one more.
  seeking.send(dead, "membership", "again");
  event = run(*workers_, seeking.next_inbound());
  ASSERT_TRUE(std::holds_alternative<DialFailed>(event));
  EXPECT_EQ(seeking.pool().redial_state(dead)->delay, Duration::from_millis(200));
  EXPECT_FALSE(seeking.try_inbound());
}

TEST_F(PoolTest, FailedDialsBackOffWithJitterUntilAConnectionRegisters) {
  TransportNode node(*workers_, options(1));
  const std::string nowhere = "10.255.0.1:9";
  const uint64_t delays_ms[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 15000, 15000};
  for (const uint64_t delay_ms : delays_ms) {
    const SteadyInstant before = SteadyClock::now();
    // No dial was pending: nothing dropped, but the delay still advances.
    EXPECT_TRUE(node.pool().dial_failed(nowhere).empty());
    const SteadyInstant after = SteadyClock::now();
    const std::optional<DialBackoff> state = node.pool().redial_state(nowhere);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->delay, Duration::from_millis(delay_ms));
    const auto delay = std::chrono::milliseconds(delay_ms);
    EXPECT_GE(state->retry_at, before + delay * 3 / 4);
    EXPECT_LE(state->retry_at, after + delay * 5 / 4);
  }

  // A dial waits out the retry time, then its registration clears the
  // address's redial state: the next failure starts from the first delay.
  TransportNode peer(*workers_, options(2));
  node.pool().dial_failed(peer.address());
  node.pool().dial_failed(peer.address());
  const SteadyInstant retry_at = node.pool().redial_state(peer.address())->retry_at;
  node.send(peer.address(), "membership", "after the delay");
  EXPECT_EQ(envelopes(peer, 1), std::vector<std::string>{"membership:after the delay"});
  EXPECT_GE(SteadyClock::now(), retry_at);
  EXPECT_FALSE(node.pool().redial_state(peer.address()));
  node.pool().dial_failed(peer.address());
  EXPECT_EQ(node.pool().redial_state(peer.address())->delay, Duration::from_millis(100));
}

TEST_F(PoolTest, TwoNodesDiallingEachOtherAtOnceKeepOneConnection) {
  Latch gate;
  TransportNodeOptions smaller_options = options(1);
  TransportNodeOptions larger_options = options(2);
  smaller_options.config.address_map = gated(gate);
  larger_options.config.address_map = gated(gate);
  TransportNode smaller(*workers_, std::move(smaller_options));
  TransportNode larger(*workers_, std::move(larger_options));
  smaller.send(larger.address(), "membership", "from the smaller");
  larger.send(smaller.address(), "membership", "from the larger");
  gate.open();
  // The smaller node refuses the larger one's dial as a duplicate; the larger
  // one accepts the smaller one's dial, and its registration takes over the
  // envelope that waited for its own dial.
  EXPECT_EQ(envelopes(larger, 1), std::vector<std::string>{"membership:from the smaller"});
  EXPECT_EQ(envelopes(smaller, 1), std::vector<std::string>{"membership:from the larger"});
  EXPECT_EQ(smaller.pool().stats().connections, 1u);
  EXPECT_EQ(larger.pool().stats().connections, 1u);
  EXPECT_TRUE(smaller.pool().is_duplicate(larger.id()));
  EXPECT_FALSE(larger.pool().is_duplicate(smaller.id()));
  EXPECT_FALSE(smaller.pool().all_closed());
  // Nothing was lost or dropped on the way.
  EXPECT_FALSE(smaller.try_peer_event());
  EXPECT_FALSE(larger.try_peer_event());
}

// Without a gate the dials meet in whatever order the threads make. Both
// ends settle on one connection, and no envelope is lost on the way.
TEST_F(PoolTest, DialsThatMeetInAnyOrderSettleOnOneConnection) {
  for (uint64_t round = 0; round < 20; ++round) {
    TransportNode a(*workers_, options(2 * round + 1));
    TransportNode b(*workers_, options(2 * round + 2));
    a.send(b.address(), "membership", "a");
    b.send(a.id(), "membership", "b");
    // Settled: no dial left, and on each side one connection (a reader, a
    // writer, a watchdog and the pool's watcher) beside the accept loop.
    ASSERT_TRUE(eventually_holds([&] {
      return workers_->alive_tasks() == 2 * 5 && a.pool().stats().connections == 1 &&
             b.pool().stats().connections == 1;
    }));
    a.send(b.id(), "actors", "a again");
    b.send(a.id(), "actors", "b again");
    // Whichever dial won, nothing sent before it is lost.
    EXPECT_EQ(envelopes(b, 2), (std::vector<std::string>{"membership:a", "actors:a again"}));
    EXPECT_EQ(envelopes(a, 2), (std::vector<std::string>{"membership:b", "actors:b again"}));
    EXPECT_FALSE(a.try_peer_event());
    EXPECT_FALSE(b.try_peer_event());
  }
}

TEST_F(PoolTest, OnlyTheSmallerIncarnationRefusesDuplicates) {
  Latch gate;
  TransportNodeOptions own_options = options(5);
  own_options.config.address_map = gated(gate);
  TransportNode own(*workers_, std::move(own_options));
  TransportNode dialled(*workers_, options(9));
  // Dialled once the gate opens: an address on this machine where nothing listens.
  const std::string waiting = "127.0.0.1:9";
  const NodeId at_waiting = testing::node_id(waiting, 9);

  EXPECT_FALSE(own.pool().is_duplicate(dialled.id()));
  own.send(dialled.address(), "membership", "1");
  own.pool().dial_failed(waiting);
  own.send(waiting, "membership", "2");
  struct Case {
    NodeId peer;
    bool duplicate;
  };
  const Case while_dialling[] = {
      {dialled.id(), true},
      // A smaller peer's connection is always accepted.
      {testing::node_id(dialled.address(), 2), false},
      // A peer without address is looked up among connections only.
      {testing::node_id(std::nullopt, 9), false},
      // A dial that only waits out its redial delay does not count.
      {at_waiting, false},
  };
  for (const Case& c : while_dialling) {
    EXPECT_EQ(own.pool().is_duplicate(c.peer), c.duplicate) << address_text(c.peer);
  }
  gate.open();
  EXPECT_EQ(envelopes(dialled, 1), std::vector<std::string>{"membership:1"});
  EXPECT_TRUE(own.pool().is_duplicate(dialled.id()));  // dialled by this node

  // A connection this node accepted is replaced by a new one, not refused.
  TransportNode dialler(*workers_, options(7));
  dialler.send(own.address(), "membership", "3");
  EXPECT_EQ(envelopes(own, 1), std::vector<std::string>{"membership:3"});
  EXPECT_FALSE(own.pool().is_duplicate(dialler.id()));
}

TEST_F(PoolTest, RefusalsReachTheNodeThatSentToTheAddress) {
  TransportNode member(*workers_, options(1));
  struct Case {
    std::string cluster;
    std::optional<Limits> limits;
    std::string reason;
  };
  const Case cases[] = {
      {"other", std::nullopt, "cluster \"other\" is not \"quorl\""},
      {"quorl", Limits::make(131072, Limits::kDefaultMessage, Limits::kDefaultWindow).value(),
       "limits (frame, message, window) (131072, 4194304, 262144) are not "
       "(262144, 4194304, 262144)"},
  };
  for (const Case& c : cases) {
    TransportNodeOptions stranger_options = options(2);
    stranger_options.cluster = c.cluster;
    if (c.limits) stranger_options.config.limits = *c.limits;
    TransportNode stranger(*workers_, std::move(stranger_options));
    // Only envelopes for the member's identity wait: no refusal text.
    stranger.send(member.id(), "membership", "by identity");
    EXPECT_EQ(peer_event(stranger), unreachable(member.id(), {{"membership", "by identity"}}));
    EXPECT_FALSE(stranger.try_inbound());
    // An envelope sent to the address alone (as to a seed) waits: the node
    // learns the refusal, once the redial delay has passed.
    stranger.send(member.address(), "membership", "by address");
    InboxEvent refusal = run(*workers_, stranger.next_inbound());
    ASSERT_TRUE(std::holds_alternative<DialRefused>(refusal));
    EXPECT_EQ(std::get<DialRefused>(refusal).text(),
              member.address() + " refused the connection: " + c.reason);
    EXPECT_EQ(member.pool().stats().connections, 0u);
  }
  member.send(member.address(), "membership", "to itself");
  InboxEvent refusal = run(*workers_, member.next_inbound());
  ASSERT_TRUE(std::holds_alternative<DialRefused>(refusal));
  EXPECT_EQ(std::get<DialRefused>(refusal).text(),
            member.address() + " refused the connection: connection to itself");
}

TEST_F(PoolTest, AClosedConnectionIsLostUnlessANewerOneReplacedIt) {
  TransportNode member(*workers_, options(2));
  TransportNode first(*workers_, options(1));
  first.send(member.address(), "membership", "first");
  EXPECT_EQ(envelopes(member, 1), std::vector<std::string>{"membership:first"});

  // The same identity connects again (a client that came back): the member
  // accepts, and the connection it replaces closes without a Lost.
  TransportNodeOptions again_options = options(1);
  again_options.listens = false;
  again_options.config.address = first.address();
  TransportNode again(*workers_, std::move(again_options));
  again.send(member.address(), "membership", "again");
  EXPECT_EQ(envelopes(member, 1), std::vector<std::string>{"membership:again"});
  EXPECT_EQ(peer_event(first), lost(member.id()));
  // The address now leads to the newer connection.
  member.send(first.address(), "actors", "to the address");
  EXPECT_EQ(envelopes(again, 1), std::vector<std::string>{"actors:to the address"});

  // The newer one closing is a Lost, once, on both sides.
  again.pool().close_all(true);
  EXPECT_EQ(peer_event(member), lost(first.id()));
  ASSERT_TRUE(eventually_holds([&] { return member.pool().stats().connections == 0; }));
  EXPECT_FALSE(member.try_peer_event());
  EXPECT_FALSE(again.try_peer_event());
}

// The connection `from` dialled to `to`, as `to` received it, after one
// envelope.
std::shared_ptr<Connection> connected(WorkerPool& workers, TransportNode& from, TransportNode& to) {
  from.send(to.id(), "actors", "hello");
  InboxEvent event = run(workers, to.next_inbound());
  auto* received = std::get_if<Received>(&event);
  if (received == nullptr) throw std::runtime_error("no envelope came");
  received->connection->release(received->stream, received->credit);
  return received->connection;
}

// A connection that has just closed stays in the tables until its watcher
// runs on the lane: what the node sends it meanwhile goes through a new
// dial, where the connection would drop it unseen.
TEST_F(PoolTest, AnEnvelopeForAConnectionThatHasJustClosedGoesThroughANewDial) {
  std::shared_ptr<WorkerPool> one_lane = start_pool(1);
  TransportNode dialler(*one_lane, options(2));
  TransportNode acceptor(*one_lane, options(1));
  (void)connected(*one_lane, dialler, acceptor);
  std::shared_ptr<Connection> dialled = run(*one_lane, [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
    acceptor.send(dialler.id(), "replies", "back");
    InboxEvent event = co_await dialler.next_inbound();
    co_return std::get<Received>(event).connection;
  }());

  // The lane is held: the watcher cannot run before the send.
  std::promise<void> hold;
  asio::post(one_lane->context(), [held = hold.get_future().share()] { held.wait(); });
  dialled->mark_closed();
  dialler.send(acceptor.id(), "actors", "after the close");
  hold.set_value();
  EXPECT_EQ(run(*one_lane, acceptor.next_envelope()), "actors:after the close");
  EXPECT_EQ(run(*one_lane, dialler.next_peer_event()), lost(acceptor.id()));
}

// After the process was stopped past the connections' watchdog, the node
// drops the connections whose peers have closed their ends by then, before
// it sends anything more: its next envelopes go through new dials.
TEST_F(PoolTest, ConnectionsSilentPastTheirWatchdogAreDroppedAndTheNextEnvelopesDialAnew) {
  TransportNode dialler(*workers_, options(2));
  TransportNode acceptor(*workers_, options(1));
  (void)connected(*workers_, dialler, acceptor);
  const Limits limits;
  const SteadyInstant now = SteadyClock::now();

  // Within the watchdog's time, nothing goes.
  dialler.pool().drop_stale_connections(now, instant_after(now, limits.ping_after));
  EXPECT_EQ(dialler.pool().stats().connections, 1u);
  EXPECT_FALSE(dialler.try_peer_event());

  const SteadyInstant stopped = instant_after(instant_after(now, limits.ping_after), limits.ping_timeout);
  dialler.pool().drop_stale_connections(now, instant_after(stopped, Duration{1, 0}));
  EXPECT_EQ(peer_event(dialler), lost(acceptor.id()));
  EXPECT_EQ(dialler.pool().stats().connections, 0u);
  dialler.send(acceptor.id(), "actors", "after the stop");
  EXPECT_EQ(envelopes(acceptor, 1), std::vector<std::string>{"actors:after the stop"});
  EXPECT_EQ(dialler.pool().stats().connections, 1u);
  EXPECT_FALSE(dialler.try_peer_event());
}

// Once the process goes on after a stop past the watchdog, its reader may
// read what the peer sent before it closed its end, and so not be silent:
// the connection is dropped all the same, as the peer heard nothing from
// this node for that long. One that began after the stop stays.
TEST_F(PoolTest, AConnectionThatReadAfterAStopPastThePeersWatchdogIsDroppedAllTheSame) {
  TransportNode dialler(*workers_, options(2));
  TransportNode acceptor(*workers_, options(1));
  (void)connected(*workers_, dialler, acceptor);
  const Limits limits;
  const SteadyInstant last_run = SteadyClock::now();
  acceptor.send(dialler.id(), "replies", "sent before the peer closed");
  EXPECT_EQ(envelopes(dialler, 1), std::vector<std::string>{"replies:sent before the peer closed"});
  const SteadyInstant now = instant_after(instant_after(last_run, limits.ping_after), limits.ping_timeout);

  dialler.pool().drop_stale_connections(last_run - std::chrono::seconds(30), last_run);
  EXPECT_EQ(dialler.pool().stats().connections, 1u) << "it began after the stop";
  EXPECT_FALSE(dialler.try_peer_event());
  dialler.pool().drop_stale_connections(last_run, now);
  EXPECT_EQ(peer_event(dialler), lost(acceptor.id()));
  EXPECT_EQ(dialler.pool().stats().connections, 0u);
  dialler.send(acceptor.id(), "actors", "after the stop");
  EXPECT_EQ(envelopes(acceptor, 1), std::vector<std::string>{"actors:after the stop"});
}

// A node's orderly stop sends what it queued as the peer's window lets it,
// before it closes, also when that passes the window many times over (a
// leaving member passes its keys' queues on just before it stops).
TEST_F(PoolTest, AnOrderlyStopSendsEverythingQueuedBeyondThePeersWindowBeforeItCloses) {
  TransportNode dialler(*workers_, options(2));
  TransportNode acceptor(*workers_, options(1));
  (void)connected(*workers_, dialler, acceptor);
  constexpr size_t kCount = 12;
  const std::string payload(100000, 'x');
  for (size_t i = 0; i < kCount; ++i) dialler.send(acceptor.id(), "actors", std::to_string(i) + payload);
  // Waited for however the taking ends.
  std::future<uint64_t> stopping =
      std::async(std::launch::async, [&] { return run(*workers_, dialler.context().stop(Duration{5, 0})); });
  const std::vector<std::string> taken = envelopes(acceptor, kCount);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(taken[i], "actors:" + std::to_string(i) + payload);
  EXPECT_EQ(stopping.get(), 0u);
}

// A peer that takes nothing holds the rest back past the stop's wait: the
// stop gives the bytes it leaves unsent, which its node reports.
TEST_F(PoolTest, AnOrderlyStopGivesWhatAPeerThatTakesNothingLeftUnsent) {
  TransportNode dialler(*workers_, options(2));
  TransportNode acceptor(*workers_, options(1));
  (void)connected(*workers_, dialler, acceptor);
  const std::string payload(100000, 'x');
  for (size_t i = 0; i < 12; ++i) dialler.send(acceptor.id(), "actors", payload);
  const uint64_t unsent = run(*workers_, dialler.context().stop(Duration::from_millis(200)));
  EXPECT_GT(unsent, 0u);
  EXPECT_LT(unsent, 12 * payload.size());
}

// A peer dials while this node is stopped (here, while its lane is held):
// the connect goes through the backlog, the hello waits there, and the peer
// gives up and closes its end. Read once the node goes on, that hello is
// left unanswered: taken as a connection, it would take over the envelopes
// waiting for the node's own dial to the peer, which would read none.
TEST_F(PoolTest, AHelloWhoseDiallerHasGoneTakesNoEnvelopesOver) {
  std::shared_ptr<WorkerPool> held_pool = start_pool(1);
  Latch gate;
  TransportNodeOptions held_options = options(2);
  held_options.config.address_map = gated(gate);
  TransportNode held(*held_pool, std::move(held_options));
  TransportNodeOptions impatient_options = options(1);
  impatient_options.config.limits.handshake_timeout = Duration::from_millis(100);
  TransportNode impatient(*workers_, std::move(impatient_options));

  held.send(impatient.id(), "actors", "for the impatient one");
  std::promise<void> hold;
  asio::post(held_pool->context(), [held_lane = hold.get_future().share()] { held_lane.wait(); });
  impatient.send(held.id(), "membership", "no answer");
  EXPECT_EQ(peer_event(impatient), unreachable(held.id(), {{"membership", "no answer"}}));
  hold.set_value();
  // The held node reads the hello and the end behind it; then its own dial
  // goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate.open();
  EXPECT_EQ(envelopes(impatient, 1), std::vector<std::string>{"actors:for the impatient one"});
}

TEST_F(PoolTest, CloseAllDropsDialsAndClosesConnectionsInOrder) {
  TransportNode peer(*workers_, options(2));
  TransportNode unreached(*workers_, options(3));
  Latch gate;
  TransportNodeOptions closing_options = options(1);
  closing_options.config.address_map = gated(gate, unreached.address());
  TransportNode closing(*workers_, std::move(closing_options));
  closing.send(peer.address(), "membership", "before");
  EXPECT_EQ(envelopes(peer, 1), std::vector<std::string>{"membership:before"});

  closing.send(unreached.id(), "membership", "never sent");
  EXPECT_FALSE(closing.pool().all_closed());
  closing.send(peer.id(), "actors", "last");
  closing.pool().close_all(false);
  // The graceful close sends what was queued, then the close frame.
  EXPECT_EQ(envelopes(peer, 1), std::vector<std::string>{"actors:last"});
  EXPECT_EQ(peer_event(peer), lost(closing.id()));
  ASSERT_TRUE(eventually_holds([&] { return closing.pool().all_closed(); }));
  // The waiting dial ended with the close: once every connection's tasks
  // have ended, only the three accept loops run.
  gate.open();
  closing.send(unreached.id(), "membership", "dropped");
  EXPECT_TRUE(eventually_holds([&] { return workers_->alive_tasks() == 3; }));
  EXPECT_FALSE(unreached.try_peer_event());  // never connected to
  EXPECT_FALSE(closing.try_peer_event());

  // A connection that registers now is closed at once and not watched.
  tcp::acceptor listener(workers_->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket socket(workers_->context());
  socket.connect(listener.local_endpoint());
  auto [sender, inbox] = make_channel<InboxEvent>();
  auto late = Connection::start(ConnectionParts(ByteStream(std::move(socket)), closing.pool().config(),
                                                std::make_shared<TransportStats>()),
                                peer.id(), sender);
  closing.pool().register_connection(late, peer.id(), true, std::nullopt);
  EXPECT_TRUE(late->is_closed());
  EXPECT_TRUE(closing.pool().all_closed());
  EXPECT_EQ(closing.pool().stats().connections, 0u);
}

// A hand-made acceptor: it takes one connection and reads its hello frame.
asio::awaitable<tcp::socket> take_hello(tcp::acceptor& listener) {
  tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
  const Bytes header = co_await testing::read_exactly(socket, kFrameHeaderSize);
  co_await testing::read_exactly(socket, load_be<uint32_t>(header.data() + 8));
  co_return socket;
}

TEST_F(PoolTest, DialsThatGetNoAnswerOrADuplicateAnswerFail) {
  tcp::acceptor listener(workers_->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
  const NodeId silent = testing::node_id(address, 9);
  TransportNodeOptions dialler_options = options(1);
  dialler_options.config.limits.handshake_timeout = Duration::from_millis(200);
  TransportNode dialler(*workers_, std::move(dialler_options));

  // No answer within the hello exchange's time-out: the identity is
  // unreachable.
  dialler.send(silent, "membership", "unanswered");
  tcp::socket first = run(*workers_, take_hello(listener));
  EXPECT_EQ(peer_event(dialler), unreachable(silent, {{"membership", "unanswered"}}));
  EXPECT_EQ(dialler.pool().redial_state(address)->delay, Duration::from_millis(100));

  // "hello-duplicate" and no connection from the acceptor: after the pause
  // the envelopes are dropped silently and the redial delay advances.
  dialler.send(silent, "membership", "duplicate");
  tcp::socket second = run(*workers_, take_hello(listener));
  const SteadyInstant answered = SteadyClock::now();
  const Bytes duplicate = encode_handshake(HelloDuplicate{}).payload;
  run(*workers_,
      testing::write_all(second, testing::data_frame(1, testing::record("hello-duplicate", duplicate))));
  ASSERT_TRUE(eventually_holds(
      [&] { return dialler.pool().redial_state(address)->delay == Duration::from_millis(200); }));
  EXPECT_GE(SteadyClock::now() - answered, std::chrono::milliseconds(150));
  EXPECT_FALSE(dialler.try_peer_event());
}

// A hand-made dialler: it connects, writes `bytes` and reads until the node
// closes the stream.
asio::awaitable<Bytes> dial_and_read(std::string address, Bytes bytes) {
  auto endpoints = co_await resolve_address(address);
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(endpoints.value().front(), asio::use_awaitable);
  co_await testing::write_all(socket, bytes);
  co_return co_await testing::read_to_end(socket);
}

TEST_F(PoolTest, TheAcceptorClosesWithoutAnswerWhenNoHelloComesFirst) {
  TransportNodeOptions acceptor_options = options(1);
  acceptor_options.config.limits.handshake_timeout = Duration::from_millis(200);
  TransportNode acceptor(*workers_, std::move(acceptor_options));
  HelloAck ack{std::string("somewhere:1"), testing::node_id(std::nullopt, 2).incarnation, Codec::None};
  const Bytes cases[] = {
      Bytes(),  // nothing: closed when the time-out passes
      testing::data_frame(1, testing::record("hello-ack", encode_handshake(ack).payload)),
      testing::data_frame(3, testing::record("actors", bytes_of("x"))),
  };
  for (const Bytes& first : cases) {
    EXPECT_EQ(run(*workers_, dial_and_read(acceptor.address(), first)), Bytes());
  }
  EXPECT_EQ(acceptor.pool().stats().connections, 0u);
}

TEST_F(PoolTest, AClientWithoutAddressIsReachedOverItsOwnConnection) {
  TransportNode member(*workers_, options(2));
  TransportNodeOptions client_options = options(1);
  client_options.listens = false;
  TransportNode client(*workers_, std::move(client_options));
  // An answer to a client that has not connected yet waits for it, and goes
  // first once it has.
  member.send(client.id(), "replies", "early");
  client.send(member.address(), "membership", "sync");
  EXPECT_EQ(envelopes(member, 1), std::vector<std::string>{"membership:sync"});
  member.send(client.id(), "membership", "reply");
  EXPECT_EQ(envelopes(client, 2), (std::vector<std::string>{"replies:early", "membership:reply"}));
  // Another client that never connects: nothing reported.
  member.send(testing::node_id(std::nullopt, 3), "replies", "nowhere");
  EXPECT_EQ(member.pool().stats().connections, 1u);
  EXPECT_FALSE(member.try_peer_event());
}

// A leaving node names the clients it let in, and refuses the next ones:
// their envelopes come back undelivered, never written. Members still
// connect.
TEST_F(PoolTest, ANodeClosedToClientsNamesThoseLetInAndRefusesTheNext) {
  TransportNode member(*workers_, options(2));
  const auto client_options = [](uint64_t incarnation) {
    TransportNodeOptions client = options(incarnation);
    client.listens = false;
    return client;
  };
  TransportNode early(*workers_, client_options(1));
  early.send(member.address(), "membership", "early");
  EXPECT_EQ(envelopes(member, 1), std::vector<std::string>{"membership:early"});
  EXPECT_EQ(member.pool().close_to_clients(), std::vector<NodeId>{early.id()});

  TransportNode late(*workers_, client_options(3));
  late.send(member.id(), "actors", "ask");
  EXPECT_EQ(peer_event(late), unreachable(member.id(), {{"actors", "ask"}}));
  late.send(member.address(), "membership", "join");
  InboxEvent refusal = run(*workers_, late.next_inbound());
  ASSERT_TRUE(std::holds_alternative<DialRefused>(refusal));
  EXPECT_EQ(std::get<DialRefused>(refusal).reason, kLeavingNode);

  TransportNode peer(*workers_, options(4));
  peer.send(member.id(), "membership", "peer");
  EXPECT_EQ(envelopes(member, 1), std::vector<std::string>{"membership:peer"});
  EXPECT_EQ(member.pool().close_to_clients(), std::vector<NodeId>{early.id()});
}

// A connection over one end of a loopback pair, not yet running, and the
// raw socket at the other end.
struct LoopbackConnection {
  std::shared_ptr<Connection> connection;
  tcp::socket raw;
};

LoopbackConnection loopback_connection(WorkerPool& workers, const Pool& pool, const NodeId& peer) {
  tcp::acceptor listener(workers.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(workers.context());
  ours.connect(listener.local_endpoint());
  auto [sender, inbox] = make_channel<InboxEvent>();
  ConnectionParts parts(ByteStream(std::move(ours)), pool.config(), std::make_shared<TransportStats>());
  return {Connection::create(std::move(parts), peer, sender), listener.accept()};
}

// The envelopes a raw socket receives, as "channel:payload", cut from the
// data frames' stream bytes (uncompressed, one stream).
class RawRecords {
 public:
  explicit RawRecords(tcp::socket& raw) : raw_(raw) {}

  asio::awaitable<std::string> next() {
    while (bytes_.size() < 4 || bytes_.size() < 4 + load_be<uint32_t>(bytes_.data())) {
      const Bytes header = co_await testing::read_exactly(raw_, kFrameHeaderSize);
      const uint32_t length = load_be<uint32_t>(header.data() + 8);
      if (header[1] != static_cast<uint8_t>(FrameType::Data)) continue;
      const Bytes payload = co_await testing::read_exactly(raw_, length);
      bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    }
    const size_t end = 4 + load_be<uint32_t>(bytes_.data());
    const auto name_end = bytes_.begin() + 5 + bytes_[4];
    std::string record = std::string(bytes_.begin() + 5, name_end) + ":" +
                         std::string(name_end, bytes_.begin() + static_cast<ptrdiff_t>(end));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(end));
    co_return record;
  }

 private:
  tcp::socket& raw_;
  Bytes bytes_;
};

TEST_F(PoolTest, TheConnectionTheSmallerNodeDialledStaysWhicheverCameFirst) {
  struct Case {
    uint64_t own;
    bool first_dialled;
    bool second_dialled;
    bool second_stays;
  };
  const Case cases[] = {
      {1, false, true, true},                            // smaller: its own dial stays
      {1, true, false, false}, {3, false, true, false},  // larger: the peer's dial stays
      {3, true, false, true},  {1, false, false, true},  // the same kind: the newer replaces the older
      {3, true, true, true},
  };
  for (const Case& c : cases) {
    TransportNode own(*workers_, options(c.own));
    const NodeId peer = testing::node_id("127.0.0.1:9", 2);
    LoopbackConnection first = loopback_connection(*workers_, own.pool(), peer);
    LoopbackConnection second = loopback_connection(*workers_, own.pool(), peer);
    own.pool().register_connection(first.connection, peer, c.first_dialled, std::nullopt);
    own.pool().register_connection(second.connection, peer, c.second_dialled, std::nullopt);
    LoopbackConnection& stays = c.second_stays ? second : first;
    const LoopbackConnection& goes = c.second_stays ? first : second;
    EXPECT_TRUE(goes.connection->is_closed());
    EXPECT_FALSE(stays.connection->is_closed());
    EXPECT_EQ(own.pool().stats().connections, 1u);
    own.send(*peer.address, "actors", "by address");
    own.send(peer, "actors", "by identity");
    RawRecords records(stays.raw);
    EXPECT_EQ(run(*workers_, records.next()), "actors:by address");
    EXPECT_EQ(run(*workers_, records.next()), "actors:by identity");
  }
}

// A dial of this node to a hand-made acceptor, its hello out, whose queue
// the peer's own connection, accepted here meanwhile, took over.
class TakenOverDialTest : public PoolTest {
 protected:
  void SetUp() override {
    own_.send(address_, "membership", "queued");
    dialled_.emplace(run(*workers_, take_hello(listener_)));
    accepted_.emplace(loopback_connection(*workers_, own_.pool(), peer_));
    own_.pool().register_connection(accepted_->connection, peer_, false, std::nullopt);
    RawRecords over_accepted(accepted_->raw);
    EXPECT_EQ(run(*workers_, over_accepted.next()), "membership:queued");
  }

  // The acceptor's hello-ack, on a socket it took a hello from.
  void acknowledge(tcp::socket& socket) {
    const Bytes ack = encode_handshake(HelloAck{address_, peer_.incarnation, Codec::None}).payload;
    run(*workers_, testing::write_all(socket, testing::data_frame(1, testing::record("hello-ack", ack))));
  }

  tcp::acceptor listener_{workers_->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  const std::string address_ = fmt::format("127.0.0.1:{}", listener_.local_endpoint().port());
  const NodeId peer_ = testing::node_id(address_, 2);
  TransportNode own_{*workers_, options(1)};
  std::optional<tcp::socket> dialled_;
  std::optional<LoopbackConnection> accepted_;
};

// The dial ends at once, long before its hello exchange would time out:
// its socket closes, nothing is reported and the address keeps no redial
// delay, since a connection serves it.
TEST_F(TakenOverDialTest, EndsAtOnceWithoutTouchingTheRedialDelay) {
  const SteadyInstant taken_over = SteadyClock::now();
  EXPECT_EQ(run(*workers_, testing::read_to_end(*dialled_)), Bytes());
  EXPECT_LT(SteadyClock::now() - taken_over, std::chrono::seconds(2));
  EXPECT_FALSE(own_.try_peer_event());
  EXPECT_FALSE(own_.pool().redial_state(address_));
  EXPECT_FALSE(accepted_->connection->is_closed());
  own_.send(peer_, "actors", "over the accepted one");
  RawRecords over_accepted(accepted_->raw);
  EXPECT_EQ(run(*workers_, over_accepted.next()), "actors:over the accepted one");
}

TEST_F(TakenOverDialTest, FailsWithoutTouchingANewerDial) {
  accepted_->connection->mark_closed();
  EXPECT_EQ(peer_event(own_), lost(peer_));

  // A newer dial to the address waits for its answer while the first one,
  // its hello still out, fails: only the accept loop and the newer dial are
  // left.
  own_.send(peer_, "actors", "newer");
  tcp::socket newer = run(*workers_, take_hello(listener_));
  dialled_->close();
  ASSERT_TRUE(eventually_holds([&] { return workers_->alive_tasks() == 2; }));
  EXPECT_FALSE(own_.try_peer_event());
  EXPECT_FALSE(own_.pool().redial_state(address_));

  acknowledge(newer);
  RawRecords over_newer(newer);
  EXPECT_EQ(run(*workers_, over_newer.next()), "actors:newer");
}

}  // namespace
}  // namespace quorl
