// NodeConfig: everything a node starts and runs by, read once by start_node.
//
// The Python side fills it: a Client from NodeConfig::make("") and its own
// keywords, an ActorSystem from its `cluster=` object and its keywords.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/backoff.h"
#include "core/base/duration.h"
#include "core/membership/overlay.h"
#include "core/base/result.h"
#include "net/runtime/clock.h"
#include "net/tls.h"
#include "net/transport_config.h"
#include "net/wire/compression.h"
#include "net/wire/limits.h"
#include "node/membership/membership_timings.h"

namespace quorl {

struct NodeConfig {
  // A Client's configuration: `bind` and the defaults below.
  static NodeConfig make(std::string bind);

  // "host:port" a member listens on; a Client never listens.
  std::string bind;
  // The members to join through.
  std::vector<std::string> seeds;
  // The cluster name both ends of a connection must share.
  std::string name = "quorl";
  // The address published instead of the one derived from `bind`.
  std::optional<std::string> advertise;
  std::optional<TlsOptions> tls;
  // The codecs offered, in preference order; none offers zstd, lz4, zlib.
  std::optional<std::vector<Codec>> codecs;
  // The default time a replicated write may take, and the limit of owner
  // retries and parked messages.
  Duration write_timeout{5, 0};
  // The limit of each wait while the node leaves.
  Duration leave_timeout{30, 0};
  // The retry delays of handoffs.
  Backoff backoff{Duration::from_millis(100), Duration{10, 0}, 2.0};
  // remove_after, heartbeat, suspect_after, dead_after, anti_entropy (a
  // Client's sync_every), graft_after and shuffle_every.
  MembershipTimings membership;
  Limits limits;
  // active, passive, join_walk, passive_walk.
  OverlaySizes overlay;
  // Frames below this size are sent uncompressed.
  uint64_t min_bytes = 4096;
  // Given a member's address, yields the address to dial; empty: none.
  AddressMap address_map;
  // Microseconds since 1970, which the rounds of a durable key's owner start
  // above (see ReplicationService); a simulation gives its own.
  std::function<int64_t()> wall_clock = wall_clock_micros;
};

// Refuses a period of zero, with which a repeating timer would never wait:
// "{name} is 0:00:00, and a period of zero would never wait between two
// rounds".
Result<void, std::string> check_node_config(const NodeConfig& config);

}  // namespace quorl
