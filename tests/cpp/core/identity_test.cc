/*
 * Pins down how node ids, epochs, stamps and request refs compare, print and travel as
 * MessagePack. The orders weigh address and incarnation differently, so one cannot stand in for
 * another. The wire tests compare exact bytes and read values back, then feed the readers input
 * they must accept or refuse. MsgWriter gives up its buffer with take(), and MsgReader stops right
 * after the value it read.
 */
#include <gtest/gtest.h>

#include "core/replication/ballot.h"
#include "core/membership/node_id.h"
#include "core/actor/request_ref.h"
#include "testing/bytes.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::concat;
using testing::fixstr;
using testing::node_id;

TEST(NodeIdOrder, AddressFirstThenIncarnation) {
  // An absent address sorts before a present one, and the address decides before the incarnation
  // is looked at, hence 9 on the smaller side.
  EXPECT_TRUE(compare_node_ids(node_id(std::nullopt, 9), node_id("a:1", 1)) < 0);
  EXPECT_TRUE(compare_node_ids(node_id("a:1", 9), node_id("a:10", 1)) < 0);
  EXPECT_TRUE(compare_node_ids(node_id("a:1", 1), node_id("a:1", 2)) < 0);
  EXPECT_TRUE(compare_node_ids(node_id("a:1", 1), node_id("a:1", 1)) == 0);
  // Bytes compare unsigned: a high byte sorts after ASCII.
  EXPECT_TRUE(compare_node_ids(node_id("a", 1), node_id("\xc3\xa9", 1)) < 0);
}

TEST(RingOrder, IncarnationFirstThenAddress) {
  EXPECT_TRUE(compare_ring_order(node_id("z:9", 1), node_id("a:1", 2)) < 0);
  EXPECT_TRUE(compare_ring_order(node_id("a:1", 1), node_id("a:10", 1)) < 0);
  // An absent address counts as the empty text, yet the ids differ.
  EXPECT_TRUE(compare_ring_order(node_id(std::nullopt, 1), node_id("", 1)) == 0);
  // The ring order is coarser than equality: a tie there does not prove that two ids are the same.
  EXPECT_NE(node_id(std::nullopt, 1), node_id("", 1));
  Incarnation high{};
  // The first byte weighs most and counts as unsigned: 0x80 here beats 0xff in the last byte,
  // which is where node_id() puts its number.
  high[0] = 0x80;
  EXPECT_TRUE(compare_ring_order(node_id("a", 0xff), NodeId{"a", high}) < 0);
}

TEST(EpochOrder, RoundThenIncarnationIgnoringAddress) {
  EXPECT_TRUE(compare_epochs({1, node_id("b", 9)}, {2, node_id("a", 1)}) < 0);
  EXPECT_TRUE(compare_epochs({2, node_id("b", 1)}, {2, node_id("a", 2)}) < 0);
  // Epochs that differ only in address tie, so a result of 0 does not mean that they name the same
  // node.
  EXPECT_TRUE(compare_epochs({2, node_id("a:1", 1)}, {2, node_id("b:1", 1)}) == 0);
}

TEST(StampOrder, IsPartial) {
  // The round outweighs the version: version 99 of round 1 is less than version 0 of round 2.
  const Stamp round_two{{2, node_id("a:1", 1)}, 0};
  const Stamp round_one{{1, node_id("z:1", 9)}, 99};
  EXPECT_TRUE(round_one.lt(round_two));
  EXPECT_FALSE(round_two.lt(round_one));

  const Stamp v3{{5, node_id("a:1", 1)}, 3};
  const Stamp v4{{5, node_id("a:1", 1)}, 4};
  EXPECT_TRUE(v3.lt(v4));
  EXPECT_FALSE(v4.lt(v3));
  EXPECT_FALSE(v3.lt(v3));

  const Stamp other_address{{5, node_id("b:1", 1)}, 4};
  // These epochs tie in compare_epochs() but name different nodes, so versions 3 and 4 cannot be
  // ranked. Neither stamp is less and they are not equal either, so a false lt() must not be read
  // as "newer or the same".
  EXPECT_FALSE(v3.lt(other_address));
  EXPECT_FALSE(other_address.lt(v3));
  EXPECT_NE(v4, other_address);
}

TEST(NodeIdText, UuidAndNone) {
  Incarnation incarnation;
  // i * 17 repeats the hex digit of i, from 0x00 and 0x11 up to 15 * 17 = 0xff, so a misplaced
  // byte shows in the text.
  for (int i = 0; i < 16; ++i) incarnation[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(incarnation_text(incarnation), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(address_text(node_id(std::nullopt, 1)), "None");
  EXPECT_EQ(address_text(node_id("h:1", 1)), "h:1");
}

// Builds a MessagePack bin with a one-byte length: marker, length, then zeros up to the last byte.
// The check on length keeps an empty bin from overwriting its own length byte.
Bytes incarnation_bin(uint8_t length, uint8_t last) {
  Bytes out{0xc4, length};
  out.resize(2 + length);
  if (length) out.back() = last;
  return out;
}

TEST(NodeIdMap, ExactBytesAndRoundTrip) {
  MsgWriter writer;
  write_node_id(writer, node_id(std::nullopt, 7));
  const Bytes client = writer.take();
  EXPECT_EQ(client, concat(bytes({0x82}), fixstr("address"), bytes({0xc0}), fixstr("incarnation"),
                           incarnation_bin(16, 7)));
  // 1 map byte, 8 for "address", 1 nil, 12 for "incarnation" and 18 for the bin with its header
  // make 40.
  EXPECT_EQ(client.size(), 40u);

  for (const NodeId& original : {node_id(std::nullopt, 7), node_id("10.0.0.1:7000", 200)}) {
    MsgWriter w;
    write_node_id(w, original);
    const Bytes payload = w.take();
    MsgReader reader(payload);
    EXPECT_EQ(read_node_id(reader).value(), original);
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(NodeIdMap, ReaderAcceptsAnyKeyOrderAndExtraKeys) {
  // The extra key holds a nested value, an array of a map and a 5, which the reader has to skip
  // whole to find the address behind it.
  const Bytes reordered = concat(bytes({0x83}), fixstr("incarnation"), incarnation_bin(16, 3),
                                 fixstr("extra"), bytes({0x92, 0x81, 0xa1, 'k', 0xc0, 0x05}),
                                 fixstr("address"), fixstr("h:1"));
  MsgReader reader(reordered);
  EXPECT_EQ(read_node_id(reader).value(), node_id("h:1", 3));

  const Bytes repeated = concat(bytes({0x83}), fixstr("address"), fixstr("h:1"), fixstr("address"),
                                fixstr("h:2"), fixstr("incarnation"), incarnation_bin(16, 3));
  MsgReader repeated_reader(repeated);
  // Of two equal keys the last one wins.
  EXPECT_EQ(read_node_id(repeated_reader).value(), node_id("h:2", 3));

  const Bytes no_address = concat(bytes({0x81}), fixstr("incarnation"), incarnation_bin(16, 3));
  MsgReader no_address_reader(no_address);
  EXPECT_EQ(read_node_id(no_address_reader).value(), node_id(std::nullopt, 3));
}

TEST(NodeIdMap, Refusals) {
  // The incarnation must be present and exactly 16 bytes long; 15 bytes, 17 bytes and a map
  // without it are all reported as truncated().
  const Bytes cases[] = {
      concat(bytes({0x82}), fixstr("address"), bytes({0xc0}), fixstr("incarnation"),
             incarnation_bin(15, 1)),
      concat(bytes({0x82}), fixstr("address"), bytes({0xc0}), fixstr("incarnation"),
             incarnation_bin(17, 1)),
      concat(bytes({0x81}), fixstr("address"), bytes({0xc0})),
      bytes({0x80}),
  };
  for (const Bytes& payload : cases) {
    MsgReader reader(payload);
    EXPECT_EQ(read_node_id(reader).error(), PayloadError::truncated()) << testing::hex(payload);
  }
  const Bytes array = bytes({0x92, 0x01, 0x02});
  MsgReader reader(array);
  // A value that is no map is refused by its first byte, which the error carries.
  EXPECT_EQ(read_node_id(reader).error(), PayloadError::bad_marker(0x92));
}

TEST(RequestRefForm, ExactBytesAndRoundTrip) {
  MsgWriter writer;
  write_ref(writer, EntityRef{"chat:Room", "lobby"});
  EXPECT_EQ(writer.take(), concat(bytes({0x93, 0xa1, 'e'}), fixstr("chat:Room"), fixstr("lobby")));

  // The writer is used again after take(), which has to leave it empty, or the first ref would
  // lead this output. The nil after the tag is the absent address, and -3 fits the single byte
  // 0xfd.
  write_ref(writer, RequestTarget{node_id(std::nullopt, 5), -3});
  EXPECT_EQ(writer.take(),
            concat(bytes({0x94, 0xa1, 'r', 0xc0}), incarnation_bin(16, 5), bytes({0xfd})));

  const RequestRef refs[] = {EntityRef{"a", "k"}, RequestTarget{node_id("h:1", 9), 1 << 20},
                             RequestTarget{node_id(std::nullopt, 1), INT64_MIN}};
  for (const RequestRef& ref : refs) {
    MsgWriter w;
    write_ref(w, ref);
    w.write_uint(1);  // bytes after the value are left alone
    const Bytes payload = w.take();
    MsgReader reader(payload);
    EXPECT_EQ(read_ref(reader).value(), ref);
    // The one byte left is the extra 1, so a ref can be read from the middle of a longer payload.
    EXPECT_EQ(reader.remaining(), 1u);
  }
}

TEST(RequestRefForm, Refusals) {
  // Tag and array length have to agree: 3 elements for "e", 4 for "r".
  const Bytes cases[] = {
      // tag "r", nil address, a bin of 15 bytes, id 7
      concat(bytes({0x94, 0xa1, 'r', 0xc0}), incarnation_bin(15, 1), bytes({0x07})),
      // another one-letter tag
      concat(bytes({0x93, 0xa1, 'x'}), fixstr("a"), fixstr("k")),
      // tag "e" in an array of 4
      concat(bytes({0x94, 0xa1, 'e'}), fixstr("a"), fixstr("k"), fixstr("z")),
      // tag "r" in an array of 3
      concat(bytes({0x93, 0xa1, 'r', 0xc0}), incarnation_bin(16, 1)),
      // a longer tag
      concat(bytes({0x93, 0xa2, 'e', 'e'}), fixstr("a"), fixstr("k")),
  };
  for (const Bytes& payload : cases) {
    MsgReader reader(payload);
    EXPECT_EQ(read_ref(reader).error(), PayloadError::truncated()) << testing::hex(payload);
  }
  // 0xcf starts an unsigned 64-bit integer, here 2^63, one above the largest int64_t. The bytes
  // are well formed, so the error is out_of_range() and not truncated().
  const Bytes big_id = concat(bytes({0x94, 0xa1, 'r', 0xc0}), incarnation_bin(16, 1),
                              bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  MsgReader reader(big_id);
  EXPECT_EQ(read_ref(reader).error(), PayloadError::out_of_range());
}

}  // namespace
}  // namespace quorl
