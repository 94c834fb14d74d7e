// MessageId: names one broadcast record by the node that originated it and
// that node's sequence counter.
#pragma once

#include <cstdint>

#include "core/membership/node_id.h"

namespace quorl {

struct MessageId {
  NodeId origin;
  uint64_t sequence = 0;

  friend bool operator==(const MessageId&, const MessageId&) = default;
};

}  // namespace quorl
