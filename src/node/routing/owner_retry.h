// OwnerRetry: turns where a key routes, or an actors envelope that arrived,
// into the node's next step with the request.
//
// Nodes may disagree for a while about who owns a key. A node that does not
// own a request's key, or sees no owner for it (it is the smaller side of a
// partition), hands it back to its origin as WrongOwner; the origin
// parks it and routes it again after 10 ms, doubling up to 1 s, as long as
// the delays add up within the type's write timeout, and fails it after. A
// request the transport could not deliver is retried the same way.
// A node that hands its keys over to the owner (see route::Remote) passes a
// request that waited on it on to the owner instead: handed back, it would
// reach the owner after the sender's later messages, which the sender sent
// the owner straight and the owner reads once the handover ends. A request
// that arrives then still goes back to its sender, which learns the new
// owner from it and orders it with its later messages itself.
// Once the node leaves, a request that reaches it as owner fails. A request
// whose key has no owner, from an origin that leaves or has left, fails
// here with the reason, as this node's own does: handed back, it could reach
// an origin that has stopped, and be lost without a word.
#pragma once

#include <cstdint>
#include <string>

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

  // Each takes the request it is handed: its texts and bytes move once,
  // into the action.
  RoutingAction deliver_here(Command&& request) const;
  // A request of this node's key, from this node or another.
  RoutingAction deliver_routed(RoutedRequest&& routed) const;
  // A request this node routes.
  RoutingAction wrap(RoutedRequest&& routed, const RouteTarget& target) const;
  // A request or a cancel this node received (the node takes the marks of
  // a handover itself).
  RoutingAction on_envelope(ActorsEnvelope&& envelope, const RouteTarget& target,
                            Duration write_timeout) const;

  // A request of this node's that the transport dropped undelivered for
  // `to` goes back to routing as one handed back does, after the same
  // delays within the write timeout; then it fails, as `to` could not be
  // reached.
  RoutingAction undelivered(RoutedRequest&& routed, const NodeId& to, Duration write_timeout) const;

  void shut_down() { shutting_down_ = true; }
  bool shutting_down() const { return shutting_down_; }

 private:
  // Parks the request for its next attempt while the delays fit within the
  // write timeout, else fails it with `reason`.
  static RoutingAction retry_or_fail(RoutedRequest&& routed, Duration write_timeout, std::string reason);
  // Whether this node passes another origin's request that waited here on
  // to `owner` rather than hand it back.
  bool passes_on_to(const RoutedRequest& routed, const route::Remote& owner) const;
  // The request as this node passes it on.
  RoutedRequest passed_on(RoutedRequest&& routed) const;

  NodeId node_;
  bool shutting_down_ = false;
};

}  // namespace quorl
