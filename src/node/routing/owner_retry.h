// OwnerRetry: turns where a key routes, or an actors envelope that arrived,
// into the node's next step with the request.
//
// Nodes may disagree for a while about who owns a key. A node that does not
// own a request's key hands it back to its origin as WrongOwner; the origin
// parks it and routes it again after 10 ms, doubling up to 1 s, as long as
// the delays add up within the type's write timeout, and fails it after.
// Once the node leaves, a request that reaches it as owner fails.
#pragma once

#include <cstdint>

#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "node/routing/routing_action.h"

namespace quorl {

inline constexpr const char* kShuttingDown = "the node is shutting down";
// The start of the reason a leaving node gives for a message that no member
// is left to take: its program stops the cluster, which is no fault, and the
// default observer logs such a drop at INFO.
inline constexpr const char* kNoMemberLeft =
    "the node is shutting down and no member is left to take the message";
inline constexpr const char* kOwnersDisagree =
    "the nodes did not agree on the owner of the key within the write timeout";

class OwnerRetry {
 public:
  explicit OwnerRetry(NodeId node) : node_(std::move(node)) {}

  // The retry delay after the `attempt`-th WrongOwner: 10 ms × 2^(attempt−1),
  // at most 1 s.
  static Duration delay_after(uint32_t attempt);

  RoutingAction deliver_here(Command request) const;
  // A request of this node's key, from this node or another.
  RoutingAction deliver_routed(RoutedRequest routed) const;
  // A request this node routes.
  RoutingAction wrap(RoutedRequest routed, const RouteTarget& target) const;
  // An envelope this node received.
  RoutingAction on_envelope(ActorsEnvelope envelope, const RouteTarget& target,
                            Duration write_timeout) const;

  void shut_down() { shutting_down_ = true; }
  bool shutting_down() const { return shutting_down_; }

 private:
  NodeId node_;
  bool shutting_down_ = false;
};

}  // namespace quorl
