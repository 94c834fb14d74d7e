// TransportSettings: the part of a node's transport configuration that the
// byte formats need: who the node is, what it announces in its hello, and
// the limits and compression of its connections.
//
// The connection layer's configuration adds what needs the run time or TLS
// (the TLS client configuration, the address map, the peer-event hook). The
// settings are built once at node start and never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/membership/node_id.h"
#include "net/wire/compression.h"
#include "net/wire/limits.h"

namespace quorl {

// The three sizes a hello announces and requires of the peer.
struct HelloLimits {
  uint64_t frame = 0;
  uint64_t message = 0;
  uint64_t window = 0;

  friend bool operator==(const HelloLimits&, const HelloLimits&) = default;
};

struct TransportSettings {
  // The name of the cluster the node belongs to.
  std::string cluster_name = "quorl";
  // The codecs the node offers when it dials, in order of preference.
  std::vector<Codec> codecs = default_codecs();
  // Where other nodes reach this one; absent for a client.
  std::optional<std::string> address;
  // Drawn at every node start; with the address it forms the node's NodeId.
  Incarnation incarnation{};
  Limits limits;
  // Chunks shorter than this are never compressed.
  uint64_t min_bytes = 4096;

  // The limits announced in the hello: always the sizes of `limits`.
  HelloLimits hello_limits() const { return {limits.frame(), limits.message(), limits.window()}; }
};

}  // namespace quorl
