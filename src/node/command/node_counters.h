// NodeCounters: what the node task counts for the node's statistics, read
// by the host through the node handle.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorl {

struct NodeCounters {
  // Payloads from peers that did not decode or failed the node's checks.
  std::atomic<uint64_t> payloads_dropped{0};
};

}  // namespace quorl
