#include "node/routing/unanswered_ask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/membership/client_view.h"
#include "node/runtime/node.h"
#include "node/wire/actors_codec.h"
#include "node/wire/membership_message.h"
#include "node/wire/replies_codec.h"
#include "testing/nodes.h"
#include "testing/recording_host.h"

namespace quorl {
namespace {

const NodeId kOwner = testing::node_id("10.0.0.2:7000", 2);
const NodeId kRestarted = testing::node_id("10.0.0.2:7000", 7);
const NodeId kOtherMember = testing::node_id("10.0.0.3:7000", 3);
const NodeId kClient{std::nullopt, {0xc1}};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An ask waits while its owner may still answer, and otherwise fails with
// what became of the owner.
TEST(UnansweredAsk, TheRowsTellWhetherAndWhyTheOwnerWillNotAnswer) {
  struct Case {
    const char* name;
    std::vector<MemberRow> rows;
    std::optional<std::string> reason;
  };
  const std::string owner = log_name(kOwner);
  const MemberRow other{kOtherMember, {}, MemberStatus::alive};
  const Case cases[] = {
      {"alive", {{kOwner, {}, MemberStatus::alive}, other}, std::nullopt},
      {"suspect", {{kOwner, {}, MemberStatus::suspect}, other}, std::nullopt},
      {"leaving", {{kOwner, {}, MemberStatus::leaving}, other}, std::nullopt},
      {"dead", {{kOwner, {}, MemberStatus::dead}, {kRestarted, {}, MemberStatus::alive}},
       "the node it was sent to, " + owner + ", is dead or cannot be reached"},
      {"left, its answer coming from where it passed the ask", {other}, std::nullopt},
      {"left, its address held by a dead node", {other, {kRestarted, {}, MemberStatus::dead}},
       std::nullopt},
      {"not listed in a view that lags, the incarnation it followed leaving at its address",
       {other, {kRestarted, {}, MemberStatus::leaving}}, std::nullopt},
      {"gone, a new incarnation at its address",
       {other, {kRestarted, {}, MemberStatus::suspect}},
       "the node it was sent to, " + owner + ", has ended: " + log_name(kRestarted) +
           " runs at its address now"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(why_unanswered(kOwner, c.rows), c.reason) << c.name;
  }
}

// A Client's node, driven by the test on a clock of its own: what it sends
// is kept, and the test plays the members that answer it.
class ClientNode {
 public:
  ClientNode()
      : node_(NodeHandle(kClient, make_channel<NodeCommand>().first, nullptr,
                         std::make_shared<ReplicationCounters>(), Limits::kDefaultMessage),
              host_, std::make_unique<ClientView>(std::vector<std::string>{*kOwner.address}, kClient, 1),
              PlacementView(std::nullopt), {}, NodeConfig{}) {}

  void command(NodeCommand command) {
    node_.handle_command(sender_, std::move(command), now_, 0.0);
    pump();
  }

  void receive(const NodeId& from, std::string_view channel, const Bytes& payload) {
    node_.dispatch_inbound(sender_, channel, payload, now_, 0.0, &from);
    pump();
  }

  // A member's table, as its SyncReply brings it.
  void table_from(const NodeId& from, std::vector<Record> records) {
    const Record own =
        *std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.node == from; });
    receive(from, "membership", write_membership_message({own, SyncReply{std::move(records)}}));
  }

  void run_for(std::chrono::milliseconds span) {
    now_ += span;
    node_.tick(sender_, now_);
    pump();
  }

  // The requests sent to `to` on "actors" since the last call.
  std::vector<RoutedRequest> take_routed(const NodeId& to) {
    std::vector<RoutedRequest> routed;
    for (const Sent& sent : std::exchange(sender_.sent, {})) {
      const auto* node = std::get_if<NodeId>(&sent.target);
      if (node == nullptr || *node != to || sent.channel != "actors") continue;
      ActorsEnvelope envelope = read_actors_envelope(sent.payload).value();
      if (auto* request = std::get_if<actors::Routed>(&envelope)) {
        routed.push_back(std::move(request->request));
      }
    }
    return routed;
  }

  // The Held envelopes sent to `to` since the last call.
  std::vector<actors::Held> sent_held(const NodeId& to) {
    std::vector<actors::Held> held;
    for (const Sent& sent : std::exchange(sender_.sent, {})) {
      const auto* node = std::get_if<NodeId>(&sent.target);
      if (node == nullptr || *node != to || sent.channel != "actors") continue;
      ActorsEnvelope envelope = read_actors_envelope(sent.payload).value();
      if (auto* word = std::get_if<actors::Held>(&envelope)) held.push_back(std::move(*word));
    }
    return held;
  }

  // The texts of the messages sent to `to` since the last call, in order.
  std::vector<std::string> texts_routed(const NodeId& to) {
    std::vector<std::string> texts;
    for (const RoutedRequest& routed : take_routed(to)) {
      const Bytes& message = std::get<command::Deliver>(routed.command).message;
      texts.emplace_back(message.begin(), message.end());
    }
    return texts;
  }

  // A key this node routes to `owner`; empty when none of the first
  // hundred is.
  std::string key_routed_to(const NodeId& owner) const {
    for (int i = 0; i < 100; ++i) {
      std::string key = "key-" + std::to_string(i);
      const RouteTarget target = node_.route("app:Echo", key);
      const auto* remote = std::get_if<route::Remote>(&target);
      if (remote != nullptr && remote->node == owner) return key;
    }
    return {};
  }

  // The node the key's messages go to now, if another.
  std::optional<NodeId> owner_of(const std::string& key) const {
    const RouteTarget target = node_.route("app:Echo", key);
    const auto* remote = std::get_if<route::Remote>(&target);
    if (remote == nullptr) return std::nullopt;
    return remote->node;
  }

  // What is sent to `member` from now on waits for a dial to it.
  void dial_pending_to(const NodeId& member) { sender_.undialled = member; }

  // That dial fails: what still waits for it comes back undelivered.
  void fail_dial() {
    const NodeId member = *sender_.undialled;
    std::vector<Undelivered> back = sender_.take_back(member, "actors");
    command(node_command::PeerEvent{PeerEvent{PeerEvent::Kind::Unreachable, member, std::move(back)}});
  }

  // The answers its asker was given, each as "id: text" or "id: why".
  std::vector<std::string> answers() const {
    std::vector<std::string> seen;
    const auto answers = host_->with([](const testing::RecordingHost& host) { return host.answers_; });
    for (const auto& [id, outcome] : answers) {
      std::string text = "outcome " + std::to_string(outcome.index());
      if (const auto* value = std::get_if<outcome::Value>(&outcome)) {
        text = std::string(value->data.begin(), value->data.end());
      } else if (const auto* unreached = std::get_if<outcome::Unreached>(&outcome)) {
        text = "unreached, " + unreached->reason;
      }
      seen.push_back(std::to_string(id) + ": " + text);
    }
    return seen;
  }

 private:
  struct Sent {
    SendTarget target;
    std::string channel;
    Bytes payload;
  };
  // What goes to the member in `undialled` waits for a dial to it, as the
  // pool keeps it, until taken back or the dial fails.
  struct Sender final : EnvelopeSender {
    void send(const SendTarget& target, std::string_view channel, ByteView payload) const override {
      const auto* node = std::get_if<NodeId>(&target);
      std::vector<Sent>& into = undialled && node != nullptr && *node == *undialled ? waiting : sent;
      into.push_back({target, std::string(channel), Bytes(payload.begin(), payload.end())});
    }
    uint64_t queued(const NodeId&) const override { return 0; }
    std::vector<Undelivered> take_back(const NodeId& peer, std::string_view channel) const override {
      std::vector<Undelivered> taken;
      std::erase_if(waiting, [&](Sent& envelope) {
        if (std::get<NodeId>(envelope.target) != peer || envelope.channel != channel) return false;
        taken.push_back({std::move(envelope.channel), std::move(envelope.payload)});
        return true;
      });
      return taken;
    }
    mutable std::vector<Sent> sent;
    mutable std::vector<Sent> waiting;
    std::optional<NodeId> undialled;
  };

  void pump() { node_.pump(sender_, members_, join_, now_); }

  Sender sender_;
  SteadyInstant now_ = SteadyInstant{} + std::chrono::hours(1);
  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
  MemberListWriter members_{{}};
  JoinSignal join_;
  Node node_;
};

Record member(const NodeId& node, MemberStatus status) { return Record{node, 0, status, {"app:Echo"}}; }

// A Client held a live member dead at its incarnation for a moment (its
// own contact failed, or it took a stale table), then alive again at that
// incarnation, and asked it. The member hands the ask back naming that
// incarnation: the Client still remembers the ask for the member, so its
// asker was told nothing, and it goes out again rather than failing as
// already failed.
TEST(UnansweredAsk, AnAskHandedBackByAMemberOnceHeldDeadGoesOutAgainWhileRemembered) {
  const std::vector<Record> fresh{member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)};
  struct Case {
    const char* name;
    std::function<void(ClientNode&)> held_dead;
  };
  const Case cases[] = {
      {"its own contact failed, and a member still listed it alive",
       [](ClientNode& client) {
         client.command(node_command::PeerEvent{PeerEvent{PeerEvent::Kind::Unreachable, kOwner}});
         client.table_from(kOtherMember, {member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)});
       }},
      {"a stale table listed it dead",
       [](ClientNode& client) {
         client.table_from(kOtherMember, {member(kOwner, MemberStatus::dead), member(kOtherMember, MemberStatus::alive)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientNode client;
    client.table_from(kOwner, fresh);
    c.held_dead(client);
    client.table_from(kOwner, fresh);
    const std::string key = client.key_routed_to(kOwner);
    ASSERT_FALSE(key.empty());
    const Bytes message = bytes_of("hello");
    client.command(
        node_command::Route{command::Deliver{"app:Echo", key, message, RequestTarget{kClient, 1}, {}}});
    const std::vector<RoutedRequest> sent = client.take_routed(kOwner);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].to_incarnation, std::optional<uint64_t>(0));

    client.receive(kOwner, "actors", write_actors_envelope(actors::WrongOwner{sent[0]}));
    client.run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(client.take_routed(kOwner).size(), 1u) << "the ask goes out again";
    client.receive(kOwner, "replies", write_reply(Reply{1, outcome::Value{message}}));
    EXPECT_EQ(client.answers(), std::vector<std::string>{"1: hello"})
        << "its asker is answered once, by the member";
  }
}

// A Client's asks to a member that leaves cleanly are answered: the one
// that reached it by the key's new owner, to which it passed it on, and the
// one the transport dropped undelivered once the Client sends it on there,
// ahead of the key's later messages. The member tells the Client of its
// leave by its table; a Client that missed that cannot tell such a member
// from a killed one by the failed contact alone, and the table it asks a
// live member for tells. Asks to a killed member still fail at once.
TEST(UnansweredAsk, AsksToAMemberThatLeftCleanlyAreAnsweredFromWhereTheyGo) {
  const std::vector<Record> leaving{member(kOwner, MemberStatus::leaving), member(kOtherMember, MemberStatus::alive)};
  const std::vector<Record> restarted{member(kOwner, MemberStatus::left), member(kRestarted, MemberStatus::alive),
                                      member(kOtherMember, MemberStatus::alive)};
  const std::string owner_name = log_name(kOwner);
  struct Case {
    const char* name;
    std::vector<Record> told;   // by the member itself, as it began to leave
    std::vector<Record> table;  // from kOtherMember, after the failed contact
    std::string failure;        // of the ask that reached the member; none: answered
  };
  const Case cases[] = {
      {"it is leaving, and told the client", leaving, leaving, ""},
      {"it is leaving", {}, leaving, ""},
      {"it left and started again at once at its address", leaving, restarted, ""},
      {"it was killed",
       {},
       {member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)},
       "the node it was sent to, " + owner_name + ", is dead or cannot be reached"},
      {"it was killed and started again at once at its address",
       {},
       restarted,
       "the node it was sent to, " + owner_name + ", has ended: " + log_name(kRestarted) +
           " runs at its address now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientNode client;
    client.table_from(kOwner, {member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)});
    const std::string key = client.key_routed_to(kOwner);
    ASSERT_FALSE(key.empty());
    const auto send = [&](int64_t id, std::string_view text) {
      std::optional<RequestTarget> reply;
      if (id != 0) reply = RequestTarget{kClient, id};
      client.command(node_command::Route{command::Deliver{"app:Echo", key, bytes_of(text), reply, {}}});
    };

    send(1, "reached");
    ASSERT_EQ(client.take_routed(kOwner).size(), 1u);
    send(2, "dropped");
    const std::vector<RoutedRequest> dropped = client.take_routed(kOwner);
    ASSERT_EQ(dropped.size(), 1u);
    if (!c.told.empty()) client.table_from(kOwner, c.told);
    client.command(node_command::PeerEvent{PeerEvent{
        PeerEvent::Kind::Unreachable, kOwner, {{"actors", write_actors_envelope(actors::Routed{dropped[0]})}}}});
    send(0, "told later");
    EXPECT_TRUE(client.answers().empty()) << "nothing fails before a table tells what became of the member";

    client.table_from(kOtherMember, c.table);
    const std::optional<NodeId> owner = client.owner_of(key);
    ASSERT_TRUE(owner.has_value());
    ASSERT_NE(*owner, kOwner);
    client.run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(client.texts_routed(*owner), (std::vector<std::string>{"dropped", "told later"}));

    if (c.failure.empty()) {
      client.receive(*owner, "replies", write_reply(Reply{1, outcome::Value{bytes_of("reached")}}));
    }
    client.receive(*owner, "replies", write_reply(Reply{2, outcome::Value{bytes_of("dropped")}}));
    const std::string first = c.failure.empty() ? "1: reached" : "1: unreached, " + c.failure;
    EXPECT_EQ(client.answers(), (std::vector<std::string>{first, "2: dropped"}));
  }
}

// The member a Client's ask went to passes it on and says to which member
// with Held: the Client says so to that member, whose connection the
// answer needs, and from then the ask fails when that member dies, not
// when the first one does. Word from a member that does not hold the ask
// moves nothing.
TEST(UnansweredAsk, AClientFollowsItsAskToTheMemberItWasPassedOn) {
  ClientNode client;
  client.table_from(kOwner, {member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)});
  const std::string key = client.key_routed_to(kOwner);
  ASSERT_FALSE(key.empty());
  for (const int64_t id : {1, 2}) {
    client.command(
        node_command::Route{command::Deliver{"app:Echo", key, bytes_of("ask"), RequestTarget{kClient, id}, {}}});
  }
  ASSERT_EQ(client.take_routed(kOwner).size(), 2u);

  client.receive(kOtherMember, "actors", write_actors_envelope(actors::Held{kOtherMember, kOtherMember, {2}}));
  client.receive(kOwner, "actors", write_actors_envelope(actors::Held{kOwner, kOtherMember, {1}}));
  EXPECT_EQ(client.sent_held(kOtherMember), (std::vector<actors::Held>{{kClient, kOtherMember, {1}}}));

  client.table_from(kOwner, {member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::dead)});
  EXPECT_EQ(client.answers(),
            (std::vector<std::string>{"1: unreached, the node it was sent to, " + log_name(kOtherMember) +
                                      ", is dead or cannot be reached"}));
}

// The member a key routes to was killed: what the Client sent it since waits
// for a dial that will fail. Once a table lists the member dead, the key's
// next messages go to its next owner, and what waited goes there first, not
// once that dial has failed.
TEST(UnansweredAsk, WhatWaitsForADialToAMemberHeldDeadGoesOnAheadOfNewerMessages) {
  ClientNode client;
  client.table_from(kOwner, {member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)});
  const std::string key = client.key_routed_to(kOwner);
  ASSERT_FALSE(key.empty());
  const auto tell = [&](uint64_t sent, std::string_view text) {
    client.command(node_command::Route{command::Deliver{"app:Echo", key, bytes_of(text), {}, {}, sent}});
  };

  client.dial_pending_to(kOwner);
  tell(1, "first");
  client.table_from(kOtherMember, {member(kOwner, MemberStatus::dead), member(kOtherMember, MemberStatus::alive)});
  ASSERT_EQ(client.owner_of(key), kOtherMember);
  tell(2, "second");
  client.run_for(std::chrono::milliseconds(1000));
  client.fail_dial();
  client.run_for(std::chrono::milliseconds(1000));

  EXPECT_EQ(client.texts_routed(kOtherMember), (std::vector<std::string>{"first", "second"}));
}

// The member a key routes to stopped (or, leaving, refused the Client's
// hello) as the Client dialled it: the ask came back undelivered and waits
// on the Client to go out again. A table that shows a new incarnation at
// the member's address, with the one the ask was meant for dead or not
// listed, does not fail it: it never left the Client, and goes to the
// key's owner.
TEST(UnansweredAsk, AnAskThatNeverLeftTheClientOutlivesTheMemberItWasMeantFor) {
  const std::vector<Record> tables[] = {
      {member(kRestarted, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)},
      {member(kOwner, MemberStatus::dead), member(kRestarted, MemberStatus::alive),
       member(kOtherMember, MemberStatus::alive)},
  };
  for (const std::vector<Record>& table : tables) {
    SCOPED_TRACE(table.size() == 2 ? "not listed" : "listed dead");
    ClientNode client;
    client.table_from(kOwner, {member(kOwner, MemberStatus::alive), member(kOtherMember, MemberStatus::alive)});
    const std::string key = client.key_routed_to(kOwner);
    ASSERT_FALSE(key.empty());
    client.dial_pending_to(kOwner);
    client.command(
        node_command::Route{command::Deliver{"app:Echo", key, bytes_of("ask"), RequestTarget{kClient, 1}, {}}});
    client.fail_dial();

    client.table_from(kOtherMember, table);
    EXPECT_TRUE(client.answers().empty());
    const std::optional<NodeId> owner = client.owner_of(key);
    ASSERT_TRUE(owner.has_value());
    ASSERT_NE(*owner, kOwner);
    client.run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(client.texts_routed(*owner), std::vector<std::string>{"ask"});
    client.receive(*owner, "replies", write_reply(Reply{1, outcome::Value{bytes_of("answered")}}));
    EXPECT_EQ(client.answers(), std::vector<std::string>{"1: answered"});
  }
}

}  // namespace
}  // namespace quorl
