// ReplicationCounters: the write statistics the node's replication service
// keeps and the binding reads, from any thread, without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorl {

struct ReplicationCounters {
  std::atomic<uint64_t> writes_confirmed{0};  // writes and deletions answered as saved
  std::atomic<uint64_t> writes_failed{0};     // writes and deletions that failed
};

}  // namespace quorl
