/*
 * Converts handshake messages to and from msgpack arrays and decides whether a received hello is
 * acceptable. encode_handshake writes the fields in the order in which read_hello and
 * read_hello_ack read them, so the two directions must change together. decode_handshake lets
 * read_message pick the reader by kind and array length, and folds every failure into one text.
 * check_hello compares a hello with the node's own settings and gives either the ack to send or
 * the reason to refuse.
 */
#include "net/wire/handshake.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "core/base/overloaded.h"
#include "core/base/quoted.h"

namespace quorl {
namespace {

// Every failure below becomes the one "malformed handshake message" text;
// the PayloadError only stops the reading.
const PayloadError kMalformed = PayloadError::out_of_range();

MsgResult<Incarnation> read_incarnation(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const ByteView bytes, reader.read_bin());
  Incarnation incarnation;
  // The copy below relies on an exact match: a longer field would write past the end of the
  // incarnation, and a shorter one would fill only part of it.
  if (bytes.size() != incarnation.size()) return fail(kMalformed);
  std::copy(bytes.begin(), bytes.end(), incarnation.begin());
  return incarnation;
}

// Only the unsigned forms: a signed one is refused whatever its value.
MsgResult<uint64_t> read_unsigned(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const MsgInt value, reader.read_int());
  if (value.is_signed) return fail(kMalformed);
  return value.value;
}

MsgResult<Handshake> read_hello(MsgReader& reader) {
  Hello hello;
  QUORL_ASSIGN_OR_RETURN(hello.cluster, reader.read_string());
  QUORL_ASSIGN_OR_RETURN(hello.address, reader.read_opt_string());
  QUORL_ASSIGN_OR_RETURN(hello.incarnation, read_incarnation(reader));
  // The count comes from the peer, so the list grows name by name rather than being reserved up
  // front.
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view name, reader.read_str());
    const Codec codec = codec_from_name(name);
    // A name this node does not know is still read, so that the reader stands at the next element,
    // but it is not listed.
    if (codec != Codec::None) hello.codecs.push_back(codec);
  }
  QUORL_ASSIGN_OR_RETURN(hello.frame, read_unsigned(reader));
  QUORL_ASSIGN_OR_RETURN(hello.message, read_unsigned(reader));
  QUORL_ASSIGN_OR_RETURN(hello.window, read_unsigned(reader));
  return Handshake(std::move(hello));
}

MsgResult<Handshake> read_hello_ack(MsgReader& reader) {
  HelloAck ack;
  QUORL_ASSIGN_OR_RETURN(ack.address, reader.read_opt_string());
  QUORL_ASSIGN_OR_RETURN(ack.incarnation, read_incarnation(reader));
  // Nil leaves the codec at None, which means no compression.
  if (!reader.skip_nil()) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view name, reader.read_str());
    ack.codec = codec_from_name(name);
    // Unlike in a hello, an unknown name is an error: it is the codec chosen for the connection,
    // and this node could not use it.
    if (ack.codec == Codec::None) return fail(kMalformed);
  }
  return Handshake(std::move(ack));
}

// Kind and array length must both match: a hello of 6 or 8 elements fails just like an unknown
// kind.
MsgResult<Handshake> read_message(std::string_view kind, ByteView payload) {
  MsgReader reader(payload);
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  if (kind == "hello" && count == 7) return read_hello(reader);
  if (kind == "hello-ack" && count == 3) return read_hello_ack(reader);
  if (kind == "hello-reject" && count == 1) {
    QUORL_ASSIGN_OR_RETURN(std::string reason, reader.read_string());
    return Handshake(HelloReject{std::move(reason)});
  }
  if (kind == "hello-duplicate" && count == 0) return Handshake(HelloDuplicate{});
  return fail(kMalformed);
}

void write_address(MsgWriter& writer, const std::optional<std::string>& address) {
  if (address) {
    writer.write_str(*address);
  } else {
    writer.write_nil();
  }
}

std::string limits_text(const HelloLimits& limits) {
  return fmt::format("({}, {}, {})", limits.frame, limits.message, limits.window);
}

}  // namespace

// The views point to string literals, so they stay valid after the message is gone.
std::string_view handshake_kind(const Handshake& message) {
  return std::visit(Overloaded{
                        [](const Hello&) { return std::string_view("hello"); },
                        [](const HelloAck&) { return std::string_view("hello-ack"); },
                        [](const HelloReject&) { return std::string_view("hello-reject"); },
                        [](const HelloDuplicate&) { return std::string_view("hello-duplicate"); },
                    },
                    message);
}

EncodedHandshake encode_handshake(const Handshake& message) {
  MsgWriter writer;
  std::visit(Overloaded{
                 [&](const Hello& hello) {
                   writer.write_array_header(7);
                   writer.write_str(hello.cluster);
                   write_address(writer, hello.address);
                   writer.write_bin(hello.incarnation);
                   // An array header states its length before the elements, so the names are
                   // counted first, with the same test the loop uses: for three codecs of which
                   // one has no name, the header says 2 and two names follow.
                   const auto named = std::count_if(hello.codecs.begin(), hello.codecs.end(),
                                                    [](Codec c) { return !codec_name(c).empty(); });
                   writer.write_array_header(static_cast<uint32_t>(named));
                   for (const Codec codec : hello.codecs) {
                     if (!codec_name(codec).empty()) writer.write_str(codec_name(codec));
                   }
                   writer.write_uint(hello.frame);
                   writer.write_uint(hello.message);
                   writer.write_uint(hello.window);
                 },
                 [&](const HelloAck& ack) {
                   writer.write_array_header(3);
                   write_address(writer, ack.address);
                   writer.write_bin(ack.incarnation);
                   if (codec_name(ack.codec).empty()) {
                     writer.write_nil();
                   } else {
                     writer.write_str(codec_name(ack.codec));
                   }
                 },
                 [&](const HelloReject& reject) {
                   writer.write_array_header(1);
                   writer.write_str(reject.reason);
                 },
                 [&](const HelloDuplicate&) { writer.write_array_header(0); },
             },
             message);
  return {handshake_kind(message), writer.take()};
}

Result<Handshake, std::string> decode_handshake(std::string_view kind, ByteView payload) {
  MsgResult<Handshake> message = read_message(kind, payload);
  if (!message.ok()) return fail(fmt::format("malformed handshake message {}", quoted_text(kind)));
  return std::move(message).value();
}

// The first failed check gives the reason, so a hello with both a foreign cluster and different
// limits is refused for its cluster.
Result<HelloAck, std::string> check_hello(const Hello& hello, const TransportSettings& own) {
  if (hello.cluster != own.cluster_name) {
    return fail(
        fmt::format("cluster {} is not {}", quoted_text(hello.cluster), quoted_text(own.cluster_name)));
  }
  const HelloLimits announced{hello.frame, hello.message, hello.window};
  // All three limits must be equal; nothing is negotiated down to the smaller value.
  if (announced != own.hello_limits()) {
    return fail(fmt::format("limits (frame, message, window) {} are not {}", limits_text(announced),
                            limits_text(own.hello_limits())));
  }
  // Two absent addresses compare equal, so between nodes without one the incarnation decides. The
  // same address with another incarnation is let through.
  if (hello.address == own.address && hello.incarnation == own.incarnation) {
    return fail(std::string(kConnectionToItself));
  }
  HelloAck ack{own.address, own.incarnation, Codec::None};
  // The outer loop runs over the dialler's list, so its preference wins: an offer of A, B against
  // own codecs B, A gives A. With no codec in common the ack keeps None.
  for (const Codec codec : hello.codecs) {
    if (std::find(own.codecs.begin(), own.codecs.end(), codec) != own.codecs.end()) {
      ack.codec = codec;
      break;
    }
  }
  return ack;
}

}  // namespace quorl
