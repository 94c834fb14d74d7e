// WritePlan: what the replication service needs to run a round for one key,
// as the node computes it from its placement view, its membership and the
// settings the host declared for the key's actor type.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/duration.h"
#include "core/replication/durable_mode.h"
#include "core/membership/node_id.h"
#include "core/replication/write_level.h"

namespace quorl {

struct WritePlan {
  std::vector<NodeId> candidates;         // the key's replicas, owner first; never empty
  std::optional<Duration> write_timeout;  // absent: the node's own
  DurableMode durable;
  uint64_t live = 1;  // the candidates the membership does not report dead, at least 1
  WriteLevel write = WriteLevel::kMajority;
  // A new owner of the key starts its rounds above it: for a durable type,
  // the wall clock's microseconds since 1970 (see ReplicationService::owner_for).
  uint64_t round_floor = 0;
};

}  // namespace quorl
