#include "node/wire/membership_message.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "testing/bytes.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::concat;
using testing::fixstr;

// Hand-written msgpack, for inputs the writer never produces.
Bytes arr(std::initializer_list<Bytes> items) {
  Bytes out{static_cast<uint8_t>(0x90 | items.size())};
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

Bytes map(std::initializer_list<std::pair<std::string_view, Bytes>> entries) {
  Bytes out{static_cast<uint8_t>(0x80 | entries.size())};
  for (const auto& [key, value] : entries) out = concat(out, fixstr(key), value);
  return out;
}

Bytes bin16(uint8_t fill) {
  Bytes out{0xc4, 0x10};
  out.insert(out.end(), 16, fill);
  return out;
}

const Bytes kNil{0xc0};

Bytes node_map() { return map({{"address", fixstr("h:1")}, {"incarnation", bin16(7)}}); }

Bytes record_map(Bytes status) {
  return map({{"node", node_map()}, {"incarnation", bytes({3})}, {"status", status}, {"types", arr({})}});
}

Bytes body(std::string_view kind, Bytes fields) { return arr({fixstr(kind), std::move(fields)}); }

Bytes message(Bytes body_bytes) {
  return arr({fixstr("Message"), map({{"sender", arr({fixstr("NodeId"), node_map()})}, {"body", body_bytes}})});
}

NodeId client_node() {
  NodeId node;
  for (size_t i = 0; i < node.incarnation.size(); ++i) node.incarnation[i] = static_cast<uint8_t>(0xa0 + i);
  return node;
}

TEST(MembershipMessage, AClientsSyncAndPingHaveTheirExactBytes) {
  const NodeId client = client_node();
  const Bytes head = concat(bytes({0x92}), fixstr("Message"), bytes({0x82}), fixstr("sender"), bytes({0x92}),
                            fixstr("NodeId"), bytes({0x82}), fixstr("address"), bytes({0xc0}),
                            fixstr("incarnation"), bytes({0xc4, 0x10}), client.incarnation, fixstr("body"),
                            bytes({0x92}));
  const Bytes sync = concat(head, fixstr("Sync"), bytes({0x81}), fixstr("records"), bytes({0x90}));
  const Bytes ping = concat(head, fixstr("Ping"), bytes({0x80}));
  ASSERT_EQ(sync.size(), 86u);
  ASSERT_EQ(ping.size(), 77u);

  for (const auto& [message, expected] :
       {std::pair{MembershipMessage{client, Sync{}}, sync}, std::pair{MembershipMessage{client, Ping{}}, ping}}) {
    EXPECT_EQ(write_membership_message(message), expected);
    auto read = read_membership_message(expected);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, message);
  }
}

TEST(MembershipMessage, EveryKindReadsBackAsWritten) {
  const NodeId a = testing::host(1);
  const NodeId b = testing::host(2);
  const NodeId client = client_node();
  const Record record{a, 9, MemberStatus::suspect, {"m:A", "m:B"}};
  const Record left{b, 0, MemberStatus::left, {}};
  const MessageId id{b, 18446744073709551615ULL};
  const std::vector<MembershipBody> bodies{
      OverlayMessage(Join{}),
      OverlayMessage(ForwardJoin{b, 4294967295U}),
      OverlayMessage(Neighbor{true}),
      OverlayMessage(NeighborReply{false}),
      OverlayMessage(Disconnect{}),
      OverlayMessage(Shuffle{{a, b, client}, b, 3}),
      OverlayMessage(ShuffleReply{{}}),
      BroadcastMessage(Gossip{id, record}),
      BroadcastMessage(IHave{id}),
      BroadcastMessage(Graft{id}),
      BroadcastMessage(Prune{}),
      Sync{{record, left}},
      SyncReply{{}},
      Ping{},
      Ack{},
  };
  for (const MembershipBody& each : bodies) {
    for (const MessageSender& sender : {MessageSender(record), MessageSender(client)}) {
      const MembershipMessage message{sender, each};
      const Bytes written = write_membership_message(message);
      auto read = read_membership_message(written);
      ASSERT_TRUE(read.ok()) << testing::hex(written);
      EXPECT_EQ(*read, message) << testing::hex(written);
    }
  }
}

TEST(MembershipMessage, ARecordIsWrittenInItsFixedForm) {
  MsgWriter writer;
  write_record(writer, Record{NodeId{"h:1", {}}, 300, MemberStatus::leaving, {"b", "a"}});
  Bytes incarnation{0xc4, 0x10};
  incarnation.insert(incarnation.end(), 16, 0);
  EXPECT_EQ(writer.take(),
            concat(bytes({0x84}), fixstr("node"), bytes({0x82}), fixstr("address"), fixstr("h:1"),
                   fixstr("incarnation"), incarnation, fixstr("incarnation"), bytes({0xcd, 0x01, 0x2c}),
                   fixstr("status"), fixstr("leaving"), fixstr("types"), bytes({0x92}), fixstr("a"),
                   fixstr("b")));
}

TEST(MembershipMessage, TheReaderIsLenientWhereTheFormAllows) {
  const NodeId sender{"h:1", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
  const NodeId other{std::nullopt, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
  const Bytes no_address = map({{"incarnation", bin16(7)}});
  const struct {
    const char* what;
    Bytes payload;
    MembershipBody body;
  } cases[] = {
      {"extra key in a body", message(body("Ping", map({{"ttl", bytes({5})}}))), Ping{}},
      {"origin for joiner", message(body("ForwardJoin", map({{"origin", no_address}, {"ttl", bytes({2})}}))),
       OverlayMessage(ForwardJoin{other, 2})},
      {"accepted for priority", message(body("Neighbor", map({{"accepted", bytes({0xc3})}}))),
       OverlayMessage(Neighbor{true})},
      {"fields in any order, a repeated key keeps the later value",
       message(body("ForwardJoin", map({{"ttl", bytes({1})}, {"joiner", node_map()}, {"ttl", bytes({0xd0, 0x09})}}))),
       OverlayMessage(ForwardJoin{sender, 9})},
      {"the largest ttl", message(body("ForwardJoin", map({{"joiner", node_map()}, {"ttl", bytes({0xce, 0xff, 0xff, 0xff, 0xff})}}))),
       OverlayMessage(ForwardJoin{sender, 4294967295U})},
      {"types unsorted and repeated",
       message(body("Gossip", map({{"id", map({{"sequence", bytes({1})}, {"origin", node_map()}})},
                                   {"record", map({{"types", arr({fixstr("b"), fixstr("a"), fixstr("a")})},
                                                   {"status", fixstr("dead")},
                                                   {"node", node_map()},
                                                   {"incarnation", bytes({0})}})}}))),
       BroadcastMessage(Gossip{MessageId{sender, 1}, Record{sender, 0, MemberStatus::dead, {"a", "b"}}})},
      {"bytes after the message", concat(message(body("Ack", map({}))), bytes({0xc1, 0xff})), Ack{}},
  };
  for (const auto& c : cases) {
    auto read = read_membership_message(c.payload);
    ASSERT_TRUE(read.ok()) << c.what;
    EXPECT_EQ(read->body, c.body) << c.what;
    EXPECT_EQ(read->sender, MessageSender(sender)) << c.what;
  }
}

TEST(MembershipMessage, BadPayloadsAreRefusedWithTheirError) {
  const Bytes sender = arr({fixstr("NodeId"), node_map()});
  const Bytes ping = body("Ping", map({}));
  const auto forward_join = [](Bytes ttl) {
    return message(body("ForwardJoin", map({{"joiner", node_map()}, {"ttl", std::move(ttl)}})));
  };
  const auto with_record = [](Bytes status) {
    return arr({fixstr("Message"), map({{"sender", arr({fixstr("Record"), record_map(std::move(status))})},
                                         {"body", body("Ack", map({}))}})});
  };
  const PayloadError truncated = PayloadError::truncated();
  const PayloadError out_of_range = PayloadError::out_of_range();
  const struct {
    const char* what;
    Bytes payload;
    PayloadError error;
  } cases[] = {
      {"three entries in the message",
       arr({fixstr("Message"), map({{"sender", sender}, {"body", ping}, {"x", kNil}})}), out_of_range},
      {"no sender", arr({fixstr("Message"), map({{"body", ping}, {"x", kNil}})}), truncated},
      {"no body", arr({fixstr("Message"), map({{"sender", sender}, {"sender", sender}})}), truncated},
      {"another record name", arr({fixstr("Massage"), map({{"sender", sender}, {"body", ping}})}), out_of_range},
      {"a message of three elements", arr({fixstr("Message"), map({}), kNil}), out_of_range},
      {"another sender tag", arr({fixstr("Message"), map({{"sender", arr({fixstr("Node"), node_map()})}, {"body", ping}})}),
       out_of_range},
      {"an unknown kind", message(body("Pong", map({}))), out_of_range},
      {"a kind in another case", message(body("ping", map({}))), out_of_range},
      {"a ttl above 32 bits", forward_join(bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})), truncated},
      {"a negative ttl", forward_join(bytes({0xff})), out_of_range},
      {"a ttl that is text", forward_join(fixstr("1")), PayloadError::bad_marker(0xa1)},
      {"a missing field", message(body("ForwardJoin", map({{"joiner", node_map()}}))), truncated},
      {"a priority that is no bool", message(body("Neighbor", map({{"priority", bytes({0x01})}}))),
       PayloadError::bad_marker(0x01)},
      {"an id without sequence", message(body("IHave", map({{"id", map({{"origin", node_map()}})}}))), truncated},
      {"a negative sequence",
       message(body("IHave", map({{"id", map({{"origin", node_map()}, {"sequence", bytes({0xd0, 0x80})}})}}))),
       out_of_range},
      {"a status in capitals", with_record(fixstr("Alive")), truncated},
      {"a negative incarnation",
       arr({fixstr("Message"),
            map({{"sender", arr({fixstr("Record"), map({{"node", node_map()}, {"incarnation", bytes({0xe0})},
                                                        {"status", fixstr("alive")}})})},
                 {"body", ping}})}),
       out_of_range},
      {"a short incarnation",
       message(body("ShuffleReply", map({{"sample", arr({map({{"incarnation", concat(bytes({0xc4, 15}), Bytes(15, 0))}})})}}))),
       truncated},
      {"a key that is not UTF-8", message(body("Ack", map({{"\xff", kNil}}))), PayloadError::not_utf8()},
      {"an ext value", message(body("Ack", map({{"x", bytes({0xd4, 0, 0})}}))), PayloadError::bad_marker(0xd4)},
      {"not a message at all", bytes({0x92, 0xa7}), truncated},
  };
  for (const auto& c : cases) {
    auto read = read_membership_message(c.payload);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what << ": " << payload_error_text(read.error());
  }
}

TEST(MembershipMessage, EveryCutOfAMessageIsRefused) {
  const Record record{testing::host(1), 2, MemberStatus::alive, {"m:A"}};
  const Bytes whole = write_membership_message(
      {record, BroadcastMessage(Gossip{MessageId{testing::host(2), 5}, record})});
  for (size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(read_membership_message(ByteView(whole.data(), size)).ok()) << size;
  }
}

}  // namespace
}  // namespace quorl
