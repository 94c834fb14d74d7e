// ReplicationMessage: one message of the "replication" channel, in one of
// three groups: an owner's request to a replica, a replica's answer, or a
// message of a handoff.
#pragma once

#include <variant>

#include "core/replication/replica_messages.h"
#include "node/wire/handoff_messages.h"

namespace quorl {

using ReplicationMessage = std::variant<ReplicaRequest, ReplicaAnswer, HandoffMessage>;

}  // namespace quorl
