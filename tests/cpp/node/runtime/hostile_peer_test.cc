// A running node against a peer that completes a normal hello and then sends
// envelopes crafted to make the node hold more than it should, or speak for
// nodes it is not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/msgpack/msg_writer.h"
#include "node/wire/actors_codec.h"
#include "node/wire/membership_message.h"
#include "node/wire/replication_codec.h"
#include "testing/async.h"
#include "testing/hostile_peer.h"
#include "testing/nodes.h"
#include "testing/running_node.h"

namespace quorl {
namespace {

using testing::eventually_true;
using testing::HostilePeer;
using testing::loopback_config;
using testing::patient_config;
using testing::RunningNode;

class HostilePeerTest : public ::testing::Test {
 protected:
  RunningNode start(NodeConfig config) {
    auto started = testing::start_running(*workers_, std::move(config));
    if (!started.ok()) ADD_FAILURE() << started.error();
    return std::move(started).value();
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool();
};

uint64_t dropped(const RunningNode& node) {
  return node.handle().node_counters().payloads_dropped.load();
}

Record alive_record(const NodeId& node) { return Record{node, 1, MemberStatus::alive, {}}; }

Bytes membership(MessageSender sender, MembershipBody body) {
  return write_membership_message(MembershipMessage{std::move(sender), std::move(body)});
}

// A HandKeys from `node` whose `count` key entries are empty maps.
Bytes keyless_hand_keys(const NodeId& node, uint32_t count) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_str("HandKeys");
  writer.write_map_header(3);
  writer.write_str("actor");
  writer.write_str("app:Echo");
  writer.write_str("node");
  write_node_id(writer, node);
  writer.write_str("keys");
  writer.write_array_header(count);
  for (uint32_t i = 0; i < count; ++i) writer.write_map_header(0);
  return writer.take();
}

// Every message below names another node as its sender than the peer's
// hello did, but the last, whose entries have no key: the node drops and
// counts each, and never dials the node they name.
TEST_F(HostilePeerTest, APeerSpeaksOnlyForItself) {
  RunningNode node = start(loopback_config({}));
  asio::ip::tcp::acceptor elsewhere(workers_->context(), {asio::ip::make_address("127.0.0.1"), 0});
  elsewhere.non_blocking(true);
  const NodeId other = testing::node_id(fmt::format("127.0.0.1:{}", elsewhere.local_endpoint().port()), 8);
  const NodeId self = testing::node_id("127.0.0.1:1", 7);
  auto peer = std::make_unique<HostilePeer>(workers_->context(), node.address(), self);

  const Bytes routed = write_actors_envelope(actors::Routed{RoutedRequest{
      command::Deliver{"app:Echo", "k", {}, RequestTarget{other, 1}, {}}, other, 1}});
  const std::vector<std::pair<std::string_view, Bytes>> envelopes = {
      {"membership", membership(alive_record(other), OverlayMessage(Join{}))},
      {"membership", membership(other, Sync{})},
      {"actors", routed},
      {"replication", write_replication_message(ReplicaRequest(Prepare{"app:Echo", "k", Epoch{1, other}}))},
      {"replication", write_replication_message(HandoffMessage(PullRange{"app:Echo", other, 1, {{0, 0}}, std::nullopt}))},
      {"replication", keyless_hand_keys(self, 100000)},
  };
  for (const auto& [channel, payload] : envelopes) ASSERT_TRUE(peer->send(channel, payload));
  // A Sync in the peer's own name is answered: everything before it was taken.
  ASSERT_TRUE(peer->send("membership", membership(self, Sync{})));
  std::optional<Envelope> reply = peer->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->name, "membership");

  EXPECT_EQ(dropped(node), envelopes.size());
  EXPECT_EQ(node.handle().members().rows().size(), 1u);
  asio::ip::tcp::socket dialled(workers_->context());
  std::error_code nothing_waits;
  elsewhere.accept(dialled, nothing_waits);
  EXPECT_EQ(nothing_waits, asio::error::would_block);
  peer.reset();
  node.stop(*workers_);
}

// A member no process runs, on a loopback address nothing listens on.
NodeId made_up(size_t i) {
  return testing::node_id(fmt::format("127.0.{}.{}:9", 1 + i / 250, 1 + i % 250), 100 + i);
}

// Records of members that have left: the node keeps and sends them, and
// places nothing on them.
std::vector<Record> left_members(size_t count) {
  std::vector<Record> records;
  for (size_t i = 0; i < count; ++i) {
    records.push_back(Record{made_up(i), 1, MemberStatus::left, {}});
  }
  return records;
}

// A peer that asks for the member table again and again and takes none of
// the answers: the node queues them up to its backlog, then closes the
// connection.
TEST_F(HostilePeerTest, APeerThatTakesNothingIsCutOffAtTheBacklog) {
  NodeConfig config = loopback_config({});
  config.limits = Limits::make(Limits::kDefaultFrame, Limits::kSmallestMessage, Limits::kDefaultWindow).value();
  RunningNode node = start(config);
  const NodeId self = testing::node_id("127.0.0.1:1", 7);
  auto peer = std::make_unique<HostilePeer>(workers_->context(), node.address(), self, config.limits);
  ASSERT_TRUE(peer->send("membership", membership(self, SyncReply{left_members(400)})));
  const Bytes sync = membership(self, Sync{});
  const uint64_t enough = 2 * config.limits.backlog() / (400 * 40);
  uint64_t sent = 0;
  while (sent < enough && peer->send("membership", sync)) ++sent;
  EXPECT_TRUE(peer->closed_by_node(std::chrono::seconds(10)));
  EXPECT_TRUE(eventually_true([&] { return node.handle().pool()->stats().connections == 0; }));
  peer.reset();
  node.stop(*workers_);
}

// Made-up members that left, enough that a table holding them no longer
// fits one message of the smallest limit: a member that joins gets the
// table in parts that each fit, and a client is refused with the reason.
TEST_F(HostilePeerTest, AMemberTableOverTheMessageLimitGoesInPartsAndKeepsClientsOut) {
  NodeConfig config = loopback_config({});
  config.limits = Limits::make(Limits::kDefaultFrame, Limits::kSmallestMessage, Limits::kDefaultWindow).value();
  RunningNode node = start(config);
  const NodeId self = testing::node_id("127.0.0.1:1", 7);
  auto peer = std::make_unique<HostilePeer>(workers_->context(), node.address(), self, config.limits);
  const std::vector<Record> gone = left_members(2000);
  for (size_t at = 0; at < gone.size(); at += 500) {
    const std::vector<Record> some(gone.begin() + static_cast<ptrdiff_t>(at),
                                   gone.begin() + static_cast<ptrdiff_t>(at + 500));
    ASSERT_TRUE(peer->send("membership", membership(self, SyncReply{some})));
  }
  ASSERT_TRUE(peer->send("membership", membership(alive_record(self), OverlayMessage(Join{}))));
  std::set<NodeId, NodeIdLess> synced;
  size_t parts = 0;
  while (synced.size() < gone.size()) {
    std::optional<Envelope> envelope = peer->next();
    ASSERT_TRUE(envelope);
    auto message = read_membership_message(envelope->payload);
    ASSERT_TRUE(message.ok());
    if (const auto* sync = std::get_if<Sync>(&message.value().body)) {
      EXPECT_LE(envelope->payload.size(), config.limits.message());
      ++parts;
      for (const Record& record : sync->records) synced.insert(record.node);
    }
  }
  EXPECT_GT(parts, 1u);
  const auto warnings = node.host->with([](const testing::RecordingHost& host) {
    std::vector<std::string> lines;
    for (const auto& [level, text] : host.logged_) {
      if (level == LogLevel::kWarning) lines.push_back(text);
    }
    return lines;
  });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("clients are refused until it fits"));

  NodeConfig client = loopback_config({node.address()});
  client.limits = config.limits;
  auto started = testing::start_running(*workers_, client, /*member=*/false);
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error(),
              ::testing::MatchesRegex(fmt::format(
                  "{} refused the connection: the member table of this node takes [0-9]+ bytes, "
                  "over limits.message of {}, and a client cannot follow it",
                  node.address(), Limits::kSmallestMessage)));
  peer.reset();
  node.stop(*workers_);
}

// Asks `node` for its member table in the peer's own name and counts the
// records of the answer, which comes after everything sent before. (A
// SyncReply that does not hold the node's own record is another matter: a
// record the node passes on to its subject.)
size_t table_size(HostilePeer& peer, const NodeId& self, const NodeId& node) {
  if (!peer.send("membership", membership(self, Sync{}))) return 0;
  for (;;) {
    std::optional<Envelope> envelope = peer.next();
    if (!envelope) return 0;
    auto message = read_membership_message(envelope->payload);
    if (!message.ok()) continue;
    const auto* reply = std::get_if<SyncReply>(&message.value().body);
    if (reply == nullptr) continue;
    const bool whole = std::any_of(reply->records.begin(), reply->records.end(),
                                   [&](const Record& record) { return record.node == node; });
    if (whole) return reply->records.size();
  }
}

Record dead_record(const NodeId& node) { return Record{node, 1, MemberStatus::dead, {}}; }

// Many made-up members at once, or one at a time: the node places them
// with memory linear in the members, once per turn of its task, and answers
// the next Sync in time. It is in a cluster, so that it steps through every
// change of its rings; the members are dead, so that it places them but has
// no reason to dial them.
TEST_F(HostilePeerTest, ManyMadeUpMembersAreTakenUpInTime) {
  RunningNode node = start(patient_config({}));
  RunningNode other = start(patient_config({node.address()}));
  const NodeId self = testing::node_id("127.0.0.1:1", 7);
  auto peer = std::make_unique<HostilePeer>(workers_->context(), node.address(), self);
  std::vector<Record> members;
  for (size_t i = 0; i < 1500; ++i) members.push_back(dead_record(made_up(i)));
  ASSERT_TRUE(peer->send("membership", membership(self, SyncReply{members})));
  EXPECT_EQ(table_size(*peer, self, node.id()), 2 + members.size());

  // As a broadcast peer, each of its records a message of its own.
  ASSERT_TRUE(peer->send("membership", membership(alive_record(self), OverlayMessage(Join{}))));
  for (size_t i = 0; i < 1500; ++i) {
    const Gossip gossip{MessageId{self, i + 1}, dead_record(made_up(1500 + i))};
    ASSERT_TRUE(peer->send("membership", membership(alive_record(self), BroadcastMessage(gossip))));
  }
  EXPECT_EQ(table_size(*peer, self, node.id()), 3 + 2 * members.size());
  peer.reset();
  other.stop(*workers_);
  node.stop(*workers_);
}

// The sequences of the records the node asks `peer` for within `wait`, or
// until it asked for more than `enough` of them.
std::set<uint64_t> grafts_within(HostilePeer& peer, Duration wait,
                                 size_t enough = std::numeric_limits<size_t>::max()) {
  std::set<uint64_t> grafted;
  const SteadyInstant until = deadline_after(wait);
  while (SteadyClock::now() < until && peer.open() && grafted.size() <= enough) {
    std::optional<Envelope> envelope = peer.next_within(std::chrono::milliseconds(20));
    if (!envelope) continue;
    auto message = read_membership_message(envelope->payload);
    if (!message.ok()) continue;
    const auto* broadcast = std::get_if<BroadcastMessage>(&message.value().body);
    if (const Graft* graft = broadcast ? std::get_if<Graft>(broadcast) : nullptr) {
      grafted.insert(graft->id.sequence);
    }
  }
  return grafted;
}

// A peer that joins, then announces records it never sends: the node asks
// it for at most the bound of them, and a stranger's announcements are not
// taken at all.
TEST_F(HostilePeerTest, AnnouncementsOfOnePeerAreBounded) {
  RunningNode node = start(patient_config({}));
  const NodeId self = testing::node_id("127.0.0.1:1", 7);
  const NodeId stranger = testing::node_id("127.0.0.1:2", 9);
  auto peer = std::make_unique<HostilePeer>(workers_->context(), node.address(), self);
  auto other = std::make_unique<HostilePeer>(workers_->context(), node.address(), stranger);
  ASSERT_TRUE(peer->send("membership", membership(alive_record(self), OverlayMessage(Join{}))));
  const size_t announced = 3 * Broadcast::kMostMissingPerAnnouncer;
  for (size_t i = 0; i < announced; ++i) {
    const MessageId id{testing::node_id("10.0.0.1:1", 1), i};
    ASSERT_TRUE(peer->send("membership", membership(alive_record(self), BroadcastMessage(IHave{id}))));
    ASSERT_TRUE(other->send("membership", membership(alive_record(stranger), BroadcastMessage(IHave{id}))));
  }
  // Every kept announcement is asked for, however slowly a loaded machine
  // runs the node's graft periods, and several periods more ask for no other.
  std::set<uint64_t> grafted =
      grafts_within(*peer, Duration::from_millis(10000), Broadcast::kMostMissingPerAnnouncer - 1);
  grafted.merge(grafts_within(*peer, Duration::from_millis(500)));
  EXPECT_EQ(grafted.size(), Broadcast::kMostMissingPerAnnouncer);
  EXPECT_TRUE(grafts_within(*other, Duration::from_millis(100)).empty());
  peer.reset();
  other.reset();
  node.stop(*workers_);
}

}  // namespace
}  // namespace quorl
