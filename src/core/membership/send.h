// Send: a message addressed to one node, as the membership parts of the core
// return them; the driver sends them in list order.
#pragma once

#include "core/membership/node_id.h"

namespace quorl {

template <class Message>
struct Send {
  NodeId to;
  Message message;

  friend bool operator==(const Send&, const Send&) = default;
};

}  // namespace quorl
