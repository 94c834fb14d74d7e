/*
 * Checks the wire form of membership messages in both directions: bytes spelled by hand against
 * write_membership_message, and values against what read_membership_message gives back. Payloads
 * are built from the inside out: body() makes the pair of kind and fields, message() sets it
 * beside the fixed kSender, and the mp functions spell the MessagePack values within. The tests
 * run from exact bytes and round trips, through looser forms the reader accepts, to payloads it
 * refuses and messages cut short. They share constants and helpers but no changing state, so their
 * order does not matter.
 */
#include "node/wire/membership_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "testing/bytes.h"
#include "testing/codec_cases.h"
#include "testing/msgpack_spelling.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::concat;
using testing::fixstr;
namespace mp = testing::mp;

// The sender of the hand-written messages.
const NodeId kSender{"h:1", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};

// The fields are spliced in as given, with no check that they fit the kind, so a test can pair a
// known kind with missing, extra or wrongly typed fields.
Bytes body(std::string_view kind, Bytes fields) { return mp::arr({mp::str(kind), std::move(fields)}); }

// The sender is fixed to kSender in its NodeId form, so an expected value must name kSender too.
// Tests of the sender itself, or of the outer array, have to spell the whole message instead.
Bytes message(Bytes body_bytes) {
  return mp::arr({mp::str("Message"),
                  mp::map({{"sender", mp::arr({mp::str("NodeId"), mp::node(kSender)})}, {"body", body_bytes}})});
}

// The status comes in already encoded, while the other three fields are well formed, so a refusal
// of this record can only be due to the status.
Bytes record_map(Bytes status) {
  return mp::map({{"node", mp::node(kSender)}, {"incarnation", mp::fix(3)}, {"status", status}, {"types", mp::arr({})}});
}

// The address stays unset, which goes on the wire as nil (0xc0). The sixteen incarnation bytes run
// from 0xa0 to 0xaf, all different, so a swapped or shifted byte shows in a comparison.
NodeId client_node() {
  NodeId node;
  for (size_t i = 0; i < node.incarnation.size(); ++i) node.incarnation[i] = static_cast<uint8_t>(0xa0 + i);
  return node;
}

TEST(MembershipMessage, AClientsSyncAndPingHaveTheirExactBytes) {
  const NodeId client = client_node();
  // The shared part ends with the 0x92 that opens the body's pair, so a case only has to add its
  // kind and its field map.
  const Bytes head = concat(bytes({0x92}), fixstr("Message"), bytes({0x82}), fixstr("sender"), bytes({0x92}),
                            fixstr("NodeId"), bytes({0x82}), fixstr("address"), bytes({0xc0}),
                            fixstr("incarnation"), bytes({0xc4, 0x10}), client.incarnation, fixstr("body"),
                            bytes({0x92}));
  const testing::Golden<MembershipMessage> cases[] = {
      {"Sync", {client, Sync{}}, concat(head, fixstr("Sync"), bytes({0x81}), fixstr("records"), bytes({0x90}))},
      {"Ping", {client, Ping{}}, concat(head, fixstr("Ping"), bytes({0x80}))},
  };
  // The head takes 71 bytes. Sync adds 5 for its name, 1 for the map header, 8 for the key and 1
  // for the empty list, making 86; Ping adds 5 and 1, making 77.
  EXPECT_EQ(cases[0].bytes.size(), 86u);
  EXPECT_EQ(cases[1].bytes.size(), 77u);
  testing::expect_goldens(cases, write_membership_message, read_membership_message);
}

// The values sit at the edges: the largest 64-bit sequence, the largest 32-bit ttl, a zero
// incarnation, empty lists and a node without an address. The list of bodies is kept by hand, so a
// new kind is not covered until it is added here.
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
      Sync{{record}, true},
      SyncReply{{}},
      SyncReply{{left}, true},
      Ping{},
      Ack{},
  };
  for (const MembershipBody& each : bodies) {
    // A sender is either a full record or a bare node id, and both forms must work with any body:
    // 17 bodies under 2 senders make 34 round trips.
    for (const MessageSender& sender : {MessageSender(record), MessageSender(client)}) {
      const MembershipMessage message{sender, each};
      const Bytes written = write_membership_message(message);
      auto read = read_membership_message(written);
      // This must be an ASSERT, since the next line dereferences the result, which holds no
      // message after a failed read.
      ASSERT_TRUE(read.ok()) << testing::hex(written);
      EXPECT_EQ(*read, message) << testing::hex(written);
    }
  }
}

// The table of a node that has not joined carries "joining"; a joined
// member's table is written as before the key existed, and reads as one
// wherever the key is missing or false.
TEST(MembershipMessage, ATableFromANodeThatHasNotJoinedSaysSo) {
  const Bytes no_records = mp::arr({});
  const testing::Golden<MembershipMessage> cases[] = {
      {"joined", {kSender, SyncReply{}},
       message(body("SyncReply", mp::map({{"records", no_records}})))},
      {"joining", {kSender, Sync{{}, true}},
       message(body("Sync", mp::map({{"records", no_records}, {"joining", mp::yes}})))},
  };
  testing::expect_goldens(cases, write_membership_message, read_membership_message);
  // An explicit false is tested for reading only, because the writer leaves the key out when the
  // flag is false and would not give these bytes back.
  const testing::Readable<MembershipMessage> read[] = {
      {"false", message(body("Sync", mp::map({{"joining", mp::no}, {"records", no_records}}))),
       {kSender, Sync{}}},
  };
  testing::expect_reads(read, read_membership_message);
  // MessagePack spells booleans 0xc2 and 0xc3. The number 1 is the single byte 0x01, which the
  // reader reports as the bad marker and does not convert to true.
  const testing::Refusal refused[] = {
      {"joining that is no bool",
       message(body("SyncReply", mp::map({{"records", no_records}, {"joining", mp::fix(1)}}))),
       PayloadError::bad_marker(0x01)},
  };
  testing::expect_refusals(refused, read_membership_message);
}

// The incarnation 300 is 0x012c, too large for one byte, so it is written as a 16-bit number after
// the marker 0xcd. The types go in as b, a and come out as a, b: the bytes do not depend on the
// order in which they were given.
TEST(MembershipMessage, ARecordIsWrittenInItsFixedForm) {
  const NodeId node{"h:1", {}};
  MsgWriter writer;
  write_record(writer, Record{node, 300, MemberStatus::leaving, {"b", "a"}});
  EXPECT_EQ(testing::hex(writer.take()),
            testing::hex(mp::map({{"node", mp::node(node)},
                                  {"incarnation", mp::raw("cd 01 2c")},
                                  {"status", mp::str("leaving")},
                                  {"types", mp::arr({mp::str("a"), mp::str("b")})}})));
}

TEST(MembershipMessage, TheReaderIsLenientWhereTheFormAllows) {
  // The origin case below has a node map without an address key, which reads the same as an
  // address of nil.
  const NodeId no_address{std::nullopt, kSender.incarnation};
  const auto from_sender = [](MembershipBody body) { return MembershipMessage{kSender, std::move(body)}; };
  // Two field names have a second spelling: origin stands for joiner, and accepted for priority.
  // With a repeated ttl of 1 and then 0xd0 0x09, a signed byte, the result is 9. The bytes after
  // the Ack start with 0xc1, a marker MessagePack never uses, so the case passes only if the
  // reader stops where the message ends.
  const testing::Readable<MembershipMessage> cases[] = {
      {"extra key in a body", message(body("Ping", mp::map({{"ttl", mp::fix(5)}}))), from_sender(Ping{})},
      {"origin for joiner",
       message(body("ForwardJoin", mp::map({{"origin", mp::map({{"incarnation", mp::bin(kSender.incarnation)}})},
                                            {"ttl", mp::fix(2)}}))),
       from_sender(OverlayMessage(ForwardJoin{no_address, 2}))},
      {"accepted for priority", message(body("Neighbor", mp::map({{"accepted", mp::yes}}))),
       from_sender(OverlayMessage(Neighbor{true}))},
      {"fields in any order, a repeated key keeps the later value",
       message(body("ForwardJoin",
                    mp::map({{"ttl", mp::fix(1)}, {"joiner", mp::node(kSender)}, {"ttl", mp::raw("d0 09")}}))),
       from_sender(OverlayMessage(ForwardJoin{kSender, 9}))},
      {"the largest ttl",
       message(body("ForwardJoin", mp::map({{"joiner", mp::node(kSender)}, {"ttl", mp::raw("ce ff ff ff ff")}}))),
       from_sender(OverlayMessage(ForwardJoin{kSender, 4294967295U}))},
      {"types unsorted and repeated",
       message(body("Gossip",
                    mp::map({{"id", mp::map({{"sequence", mp::fix(1)}, {"origin", mp::node(kSender)}})},
                             {"record", mp::map({{"types", mp::arr({mp::str("b"), mp::str("a"), mp::str("a")})},
                                                 {"status", mp::str("dead")},
                                                 {"node", mp::node(kSender)},
                                                 {"incarnation", mp::fix(0)}})}}))),
       from_sender(BroadcastMessage(Gossip{MessageId{kSender, 1}, Record{kSender, 0, MemberStatus::dead, {"a", "b"}}}))},
      {"bytes after the message", concat(message(body("Ack", mp::map({}))), bytes({0xc1, 0xff})),
       from_sender(Ack{})},
  };
  testing::expect_reads(cases, read_membership_message);
}

TEST(MembershipMessage, BadPayloadsAreRefusedWithTheirError) {
  const Bytes sender = mp::arr({mp::str("NodeId"), mp::node(kSender)});
  const Bytes ping = body("Ping", mp::map({}));
  // The ttl is passed as raw bytes beside a valid joiner, which leaves the ttl as the only
  // possible cause of a refusal.
  const auto forward_join = [](Bytes ttl) {
    return message(body("ForwardJoin", mp::map({{"joiner", mp::node(kSender)}, {"ttl", std::move(ttl)}})));
  };
  const auto with_sender = [&](Bytes sender_bytes) {
    return mp::arr({mp::str("Message"), mp::map({{"sender", std::move(sender_bytes)}, {"body", ping}})});
  };
  const PayloadError truncated = PayloadError::truncated();
  const PayloadError out_of_range = PayloadError::out_of_range();
  // The error kind is part of the contract. The message map must have exactly two entries, so a
  // third gives out_of_range; the cases without sender or body keep the count at two with a
  // filler, to get past that check and reach truncated, the error for a missing field. Numbers
  // split the same way: a ttl of 2^32 is truncated, while -1 (0xff) is out_of_range.
  const testing::Refusal cases[] = {
      {"three entries in the message",
       mp::arr({mp::str("Message"), mp::map({{"sender", sender}, {"body", ping}, {"x", mp::nil}})}), out_of_range},
      {"no sender", mp::arr({mp::str("Message"), mp::map({{"body", ping}, {"x", mp::nil}})}), truncated},
      {"no body", mp::arr({mp::str("Message"), mp::map({{"sender", sender}, {"sender", sender}})}), truncated},
      {"another record name", mp::arr({mp::str("Massage"), mp::map({{"sender", sender}, {"body", ping}})}),
       out_of_range},
      {"a message of three elements", mp::arr({mp::str("Message"), mp::map({}), mp::nil}), out_of_range},
      {"another sender tag", with_sender(mp::arr({mp::str("Node"), mp::node(kSender)})), out_of_range},
      {"an unknown kind", message(body("Pong", mp::map({}))), out_of_range},
      {"a kind in another case", message(body("ping", mp::map({}))), out_of_range},
      {"a ttl above 32 bits", forward_join(mp::raw("cf 00 00 00 01 00 00 00 00")), truncated},
      {"a negative ttl", forward_join(mp::raw("ff")), out_of_range},
      {"a ttl that is text", forward_join(mp::str("1")), PayloadError::bad_marker(0xa1)},
      {"a missing field", message(body("ForwardJoin", mp::map({{"joiner", mp::node(kSender)}}))), truncated},
      {"a priority that is no bool", message(body("Neighbor", mp::map({{"priority", mp::fix(1)}}))),
       PayloadError::bad_marker(0x01)},
      {"an id without sequence", message(body("IHave", mp::map({{"id", mp::map({{"origin", mp::node(kSender)}})}}))),
       truncated},
      {"a negative sequence",
       message(body("IHave", mp::map({{"id", mp::map({{"origin", mp::node(kSender)}, {"sequence", mp::raw("d0 80")}})}}))),
       out_of_range},
      {"a status in capitals", with_sender(mp::arr({mp::str("Record"), record_map(mp::str("Alive"))})), truncated},
      {"a negative incarnation",
       with_sender(mp::arr({mp::str("Record"), mp::map({{"node", mp::node(kSender)},
                                                        {"incarnation", mp::raw("e0")},
                                                        {"status", mp::str("alive")}})})),
       out_of_range},
      {"a short incarnation",
       message(body("ShuffleReply",
                    mp::map({{"sample", mp::arr({mp::map({{"incarnation", mp::bin(ByteView(kSender.incarnation.data(), 15))}})})}}))),
       truncated},
      {"a key that is not UTF-8", message(body("Ack", mp::map({{"\xff", mp::nil}}))), PayloadError::not_utf8()},
      {"an ext value", message(body("Ack", mp::map({{"x", mp::raw("d4 00 00")}}))), PayloadError::bad_marker(0xd4)},
      {"not a message at all", mp::raw("92 a7"), truncated},
  };
  testing::expect_refusals(cases, read_membership_message);
}

TEST(MembershipMessage, EveryCutOfAMessageIsRefused) {
  const Record record{testing::host(1), 2, MemberStatus::alive, {"m:A"}};
  const Bytes whole = write_membership_message(
      {record, BroadcastMessage(Gossip{MessageId{testing::host(2), 5}, record})});
  // The loop stops one short of the full size, because the whole message is valid. Missing bytes
  // are refused at any point, unlike extra bytes at the end, which the reader ignores.
  for (size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(read_membership_message(ByteView(whole.data(), size)).ok()) << size;
  }
}

}  // namespace
}  // namespace quorl
