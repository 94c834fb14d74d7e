// TransportStats: the bytes a node's connections sent and received, shared
// by the pool and every connection and handshake, for the statistics.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorl {

struct TransportStats {
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> bytes_received{0};
};

}  // namespace quorl
