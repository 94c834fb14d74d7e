// The hello handshake: the four messages two nodes exchange on stream 1
// before a connection carries traffic, and the acceptor's check of a hello.
//
// Each message is one envelope whose name is the message's kind and whose
// payload is a msgpack array of its fields:
//
//   "hello"            [cluster, address | nil, incarnation (bin 16),
//                       [codec name, ...], frame, message, window]
//   "hello-ack"        [address | nil, incarnation (bin 16), codec name | nil]
//   "hello-reject"     [reason]
//   "hello-duplicate"  []
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/membership/node_id.h"
#include "core/base/result.h"
#include "net/wire/compression.h"
#include "net/wire/transport_settings.h"

namespace quorl {

// The dialler's opening message.
struct Hello {
  std::string cluster;
  std::optional<std::string> address;
  Incarnation incarnation{};
  // In the dialler's order of preference.
  std::vector<Codec> codecs;
  uint64_t frame = 0;
  uint64_t message = 0;
  uint64_t window = 0;

  friend bool operator==(const Hello&, const Hello&) = default;
};

// The acceptor's acceptance, with the codec the connection compresses with.
struct HelloAck {
  std::optional<std::string> address;
  Incarnation incarnation{};
  Codec codec = Codec::None;

  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

struct HelloReject {
  std::string reason;

  friend bool operator==(const HelloReject&, const HelloReject&) = default;
};

// The acceptor keeps the connection it is dialling to the same node instead.
struct HelloDuplicate {
  friend bool operator==(const HelloDuplicate&, const HelloDuplicate&) = default;
};

using Handshake = std::variant<Hello, HelloAck, HelloReject, HelloDuplicate>;

// "hello", "hello-ack", "hello-reject" or "hello-duplicate".
std::string_view handshake_kind(const Handshake& message);

struct EncodedHandshake {
  std::string_view kind;
  Bytes payload;
};

// The envelope name and payload of a message. A hello's codecs and a
// hello-ack's codec are written by name; ids without a name are left out of
// a hello and written as nil in a hello-ack.
EncodedHandshake encode_handshake(const Handshake& message);

// The message an envelope named `kind` carries, or "malformed handshake
// message {}" with the kind quoted. Unknown codec names in a hello are
// skipped; bytes after the last field are ignored.
Result<Handshake, std::string> decode_handshake(std::string_view kind, ByteView payload);

// The reason a node refuses a hello that carries its own address and
// incarnation: it dialled itself.
inline constexpr std::string_view kConnectionToItself = "connection to itself";

// The reason a leaving node refuses a client's hello: the client reaches the
// cluster through its other members.
inline constexpr std::string_view kLeavingNode = "the node is leaving the cluster";

// The acceptor's answer to a hello under its own settings: the HelloAck to
// send, or the reason to refuse it with.
Result<HelloAck, std::string> check_hello(const Hello& hello, const TransportSettings& own);

}  // namespace quorl
