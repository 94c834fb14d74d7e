/*
 * Exercises the handshake messages, which travel as a kind name and a MessagePack array, and
 * check_hello, which answers a Hello from the acceptor's settings. Several tests spell payloads
 * out byte by byte, which fixes the order of the fields: a hello holds cluster, address,
 * incarnation, codecs and three limits. The malformed payloads tried here all give one text that
 * names only the kind. check_hello compares the cluster, then the limits, then the identity, and
 * returns either a HelloAck with the chosen codec or an error text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/msgpack/msg_writer.h"
#include "net/wire/handshake.h"
#include "testing/bytes.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::concat;
using testing::fixstr;
using testing::hex;

// Fills the sixteen bytes with consecutive values from `first`, so incarnation(0) and
// incarnation(100) have no byte in common.
Incarnation incarnation(uint8_t first) {
  Incarnation out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Agrees with settings() on cluster and limits but differs in address and incarnation, so
// check_hello accepts the pair until a test changes something.
Hello hello() {
  return Hello{"quorl", "10.0.0.1:7000", incarnation(0), default_codecs(), 262144, 4194304, 262144};
}

TransportSettings settings() {
  TransportSettings own;
  own.address = "10.0.0.2:7000";
  own.incarnation = incarnation(100);
  return own;
}

Result<Handshake, std::string> reencoded(const Handshake& message) {
  const EncodedHandshake encoded = encode_handshake(message);
  return decode_handshake(encoded.kind, encoded.payload);
}

// A payload written field by field.
template <class Write>
Bytes payload(Write write) {
  MsgWriter writer;
  write(writer);
  return writer.take();
}

TEST(Handshake, EveryMessageDecodesToItself) {
  // The second hello holds the extremes: an empty cluster name, no address, no codecs, and limits
  // of 0 and of the largest 64-bit value.
  const Handshake messages[] = {
      hello(),
      Hello{"", std::nullopt, incarnation(5), {}, 0, 18446744073709551615ull, 1},
      HelloAck{"10.0.0.2:7000", incarnation(9), Codec::Lz4},
      HelloAck{std::nullopt, incarnation(9), Codec::None},
      HelloReject{"cluster \"a\" is not \"b\""},
      HelloDuplicate{},
  };
  for (const Handshake& message : messages) {
    auto decoded = reencoded(message);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, message) << handshake_kind(message);
  }
}

TEST(Handshake, HelloBytes) {
  const EncodedHandshake encoded = encode_handshake(hello());
  EXPECT_EQ(encoded.kind, "hello");
  // 0x97 opens an array of seven, 0xc4 with 16 a binary of sixteen bytes, and 0x93 an array of
  // three names. The limits use the 32-bit form 0xce: 0x00040000 is 262144 and 0x00400000 is
  // 4194304.
  EXPECT_EQ(hex(encoded.payload),
            hex(concat(bytes({0x97}), fixstr("quorl"), fixstr("10.0.0.1:7000"), bytes({0xc4, 16}),
                       incarnation(0), bytes({0x93}), fixstr("zstd"), fixstr("lz4"), fixstr("zlib"),
                       bytes({0xce, 0, 4, 0, 0, 0xce, 0, 0x40, 0, 0, 0xce, 0, 4, 0, 0}))));
  const EncodedHandshake duplicate = encode_handshake(HelloDuplicate{});
  EXPECT_EQ(duplicate.kind, "hello-duplicate");
  EXPECT_EQ(hex(duplicate.payload), "90");
  // A missing address and Codec::None are both written as nil, 0xc0, so the array still has its
  // three fields.
  EXPECT_EQ(hex(encode_handshake(HelloAck{std::nullopt, incarnation(0), Codec::None}).payload),
            hex(concat(bytes({0x93, 0xc0, 0xc4, 16}), incarnation(0), bytes({0xc0}))));
}

TEST(Handshake, UnknownCodecNamesInAHelloAreSkipped) {
  Bytes codecs = concat(bytes({0x93}), fixstr("lz4"), fixstr("snappy"), fixstr("zstd"));
  // The limits 1, 2 and 3 decode without complaint, because only check_hello compares them with
  // anything.
  const Bytes input = concat(bytes({0x97}), fixstr("quorl"), bytes({0xc0, 0xc4, 16}),
                             incarnation(0), codecs, bytes({1, 2, 3}));
  auto decoded = decode_handshake("hello", input);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const Hello& got = std::get<Hello>(*decoded);
  // "snappy" drops out and the rest keep the dialler's order, which decides the choice below.
  EXPECT_EQ(got.codecs, (std::vector<Codec>{Codec::Lz4, Codec::Zstd}));

  // The acceptor takes the first of them it offers too.
  TransportSettings own = settings();
  own.codecs = {Codec::Zstd, Codec::Zlib};
  Hello request = hello();
  request.codecs = got.codecs;
  EXPECT_EQ(check_hello(request, own)->codec, Codec::Zstd);
  own.codecs = {Codec::Zlib};
  EXPECT_EQ(check_hello(request, own)->codec, Codec::None);
}

TEST(Handshake, MalformedMessagesAreRefusedAsOne) {
  // A hello-ack up to its codec: an array of three, a nil address and an incarnation.
  const Bytes ack_head = concat(bytes({0x93, 0xc0, 0xc4, 16}), incarnation(0));
  // Well formed up to the incarnation; the caller supplies the codecs and the limits, so that a
  // row can put its fault in one of them.
  const auto hello_with = [](Bytes codecs, Bytes limits) {
    return concat(bytes({0x97}), fixstr("quorl"), bytes({0xc0, 0xc4, 16}), incarnation(0), codecs,
                  limits);
  };
  const Bytes no_codecs = bytes({0x90});
  const Bytes good_limits = bytes({1, 2, 3});
  // An array must announce the exact number of fields, and an incarnation must be a binary of 16
  // bytes: 15, 17 or a string of 16 are refused. Limits must be in an unsigned form, so 0xd2 with
  // the value 1 fails just as 0xff, which is -1, does. A codec name that a hello would skip is
  // refused in a hello-ack, which names the single codec chosen.
  const std::pair<std::string_view, Bytes> cases[] = {
      {"hello", {}},
      {"hello", bytes({0xc0})},
      {"hello", concat(bytes({0x98}), hello_with(no_codecs, good_limits), bytes({0}))},
      {"hello", bytes({0x97})},
      {"hello", bytes({0xdd, 0, 0, 0, 7})},
      {"hello", hello_with(no_codecs, bytes({1, 2, 0xd2, 0, 0, 0, 1}))},
      {"hello", hello_with(no_codecs, bytes({1, 2, 0xff}))},
      {"hello", hello_with(bytes({0x91, 0x01}), good_limits)},
      {"hello", hello_with(bytes({0x80}), good_limits)},
      {"hello", hello_with(no_codecs, bytes({1, 2}))},
      {"hello", concat(bytes({0x97}), bytes({0xa2, 0xc3, 0x28}))},
      {"hello", concat(bytes({0x97}), fixstr("quorl"), bytes({0x05}))},
      {"hello", concat(bytes({0x97}), fixstr("quorl"), bytes({0xc0, 0xc4, 15}), Bytes(15, 0))},
      {"hello", concat(bytes({0x97}), fixstr("quorl"), bytes({0xc0, 0xc4, 17}), Bytes(17, 0))},
      {"hello", concat(bytes({0x97}), fixstr("quorl"), bytes({0xc0}), fixstr("0123456789abcdef"))},
      {"hello-ack", concat(ack_head, fixstr("snappy"))},
      {"hello-ack", concat(ack_head, bytes({0x01}))},
      {"hello-ack", concat(bytes({0x92, 0xc0, 0xc4, 16}), incarnation(0))},
      {"hello-reject", bytes({0x91, 0xc0})},
      {"hello-reject", bytes({0x90})},
      {"hello-duplicate", bytes({0x91, 0xc0})},
      {"hello-duplicate", bytes({0xc0})},
      {"hullo", bytes({0x90})},
      {"", bytes({0x90})},
  };
  for (const auto& [kind, input] : cases) {
    auto decoded = decode_handshake(kind, input);
    ASSERT_FALSE(decoded.ok()) << kind << ": " << hex(input);
    EXPECT_EQ(decoded.error(), fmt::format("malformed handshake message \"{}\"", kind));
  }
  // The kind is escaped before it is quoted, so a quote, a backslash or a newline in it cannot
  // break up the message.
  EXPECT_EQ(decode_handshake("a\"b\\c\n", bytes({0x90})).error(),
            "malformed handshake message \"a\\\"b\\\\c\\n\"");
}

TEST(Handshake, WhatFollowsTheLastFieldIsIgnored) {
  auto decoded =
      decode_handshake("hello-reject", concat(bytes({0x91}), fixstr("no"), bytes({0xc1, 0xff})));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, Handshake(HelloReject{"no"}));
  // A nil codec is no compression; a longer form of an array header is read.
  auto ack = decode_handshake(
      "hello-ack", concat(bytes({0xdc, 0, 3, 0xc0, 0xc4, 16}), incarnation(1), bytes({0xc0})));
  ASSERT_TRUE(ack.ok()) << ack.error();
  EXPECT_EQ(*ack, Handshake(HelloAck{std::nullopt, incarnation(1), Codec::None}));
}

TEST(CheckHello, TheDiallersPreferenceChoosesAmongCommonCodecs) {
  // These pairs share no codec, or one side has none at all. The result is an ack with
  // Codec::None, so a lack of common codecs does not refuse the hello.
  const std::pair<std::vector<Codec>, std::vector<Codec>> no_common[] = {
      {{Codec::Lz4, Codec::Zstd}, {Codec::Zlib}},
      {{}, {Codec::Zstd}},
      {{Codec::Zstd}, {}},
  };
  for (const auto& [offered, own_codecs] : no_common) {
    Hello request = hello();
    request.codecs = offered;
    TransportSettings own = settings();
    own.codecs = own_codecs;
    auto ack = check_hello(request, own);
    ASSERT_TRUE(ack.ok()) << ack.error();
    EXPECT_EQ(ack->codec, Codec::None);
  }
  Hello request = hello();
  request.codecs = {Codec::Lz4, Codec::Zstd};
  TransportSettings own = settings();
  // Lz4 is last here but first in the request, and it wins. Once the acceptor drops it, the
  // dialler's second choice, Zstd, is taken. The ack carries the acceptor's own address and
  // incarnation.
  own.codecs = {Codec::Zstd, Codec::Zlib, Codec::Lz4};
  auto ack = check_hello(request, own);
  ASSERT_TRUE(ack.ok()) << ack.error();
  EXPECT_EQ(*ack, (HelloAck{"10.0.0.2:7000", incarnation(100), Codec::Lz4}));
  own.codecs = {Codec::Zstd, Codec::Zlib};
  EXPECT_EQ(check_hello(request, own)->codec, Codec::Zstd);
}

TEST(CheckHello, RefusesAnotherClusterOtherLimitsAndItself) {
  TransportSettings own = settings();
  own.cluster_name = "b";
  Hello request = hello();
  request.cluster = "a";
  request.window = 1;  // the cluster is compared first
  EXPECT_EQ(check_hello(request, own).error(), "cluster \"a\" is not \"b\"");
  // The tab is escaped in the text; printed raw, the two names would look almost alike.
  request.cluster = "b\t";
  EXPECT_EQ(check_hello(request, own).error(), "cluster \"b\\t\" is not \"b\"");

  request = hello();
  request.frame = 1;
  request.message = 2;
  request.window = 3;
  request.address = settings().address;
  request.incarnation = settings().incarnation;  // the limits are compared before the identity
  EXPECT_EQ(check_hello(request, settings()).error(),
            "limits (frame, message, window) (1, 2, 3) are not (262144, 4194304, 262144)");
  own = settings();
  // Only the window differs, which is enough to refuse. The text lists all three limits, the
  // dialler's first and the acceptor's second.
  own.limits = *Limits::make(262144, 4194304, 65536);
  EXPECT_EQ(check_hello(hello(), own).error(),
            "limits (frame, message, window) (262144, 4194304, 262144) are not "
            "(262144, 4194304, 65536)");

  // Cluster and limits agree this time, so the comparison reaches the identity, where both address
  // and incarnation match.
  request = hello();
  request.address = settings().address;
  request.incarnation = settings().incarnation;
  EXPECT_EQ(check_hello(request, settings()).error(), "connection to itself");
}

TEST(CheckHello, AClientIsItselfOnlyWithoutAnAddressOnBothEnds) {
  Hello from_client = hello();
  // The incarnation equals the acceptor's, but only the acceptor has an address. Identity needs
  // both fields to match, so this hello is accepted.
  from_client.address = std::nullopt;
  from_client.incarnation = settings().incarnation;
  auto ack = check_hello(from_client, settings());
  ASSERT_TRUE(ack.ok()) << ack.error();
  EXPECT_EQ(ack->address, settings().address);

  TransportSettings client = settings();
  // With no address on either end the incarnation decides alone, and flipping one bit of its last
  // byte is enough for the hello to pass.
  client.address = std::nullopt;
  EXPECT_EQ(check_hello(from_client, client).error(), "connection to itself");
  from_client.incarnation[15] ^= 1;
  EXPECT_TRUE(check_hello(from_client, client).ok());
}

TEST(TransportSettings, DefaultsAnnounceAllCodecsAndTheDefaultLimits) {
  const TransportSettings own;
  EXPECT_EQ(own.cluster_name, "quorl");
  EXPECT_FALSE(own.address.has_value());
  EXPECT_EQ(own.min_bytes, 4096u);
  EXPECT_EQ(own.hello_limits(), (HelloLimits{262144, 4194304, 262144}));
  const HelloLimits limits = own.hello_limits();
  const Hello announced{own.cluster_name, own.address,   own.incarnation, own.codecs,
                        limits.frame,     limits.message, limits.window};
  // hex() prints two digits for each byte, so the first two characters are the array header that
  // announces seven fields.
  EXPECT_EQ(hex(encode_handshake(announced).payload).substr(0, 2), "97");
  // Looks for the encoded codec list as one run, which checks the order of the names as well as
  // their presence.
  EXPECT_NE(hex(encode_handshake(announced).payload).find(
                hex(concat(bytes({0x93}), fixstr("zstd"), fixstr("lz4"), fixstr("zlib")))),
            std::string::npos);
}

}  // namespace
}  // namespace quorl
