// RouteTarget and RoutingAction: where a key's messages go, and the one step
// the node takes with a message.
#pragma once

#include <string>
#include <variant>

#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "core/actor/outcome.h"
#include "node/wire/actors_message.h"

namespace quorl {

namespace route {
// This node owns the key now.
struct Here {};
// No owner can be used yet: the node has not joined, or the key is placed
// here but not yet held here.
struct NotYet {};
// No member may own the key now; `reason` says why. `origin_gone` when the
// request's origin leaves or has left: a request handed back to it
// may reach no one.
struct NoOwner {
  std::string reason;
  bool origin_gone = false;
};
// Another node owns the key. `handed_over` when this node hands its keys
// over to that node, a member that joins or the successor of this leaving
// one: what this node sends it goes ahead of its handover marks, which the
// owner waits for before it reads the key.
// `cut_off` when this node leaves and cannot reach that node: what it would
// pass on goes back to its sender instead, which reaches the owner itself.
struct Remote {
  NodeId node;
  bool handed_over = false;
  bool cut_off = false;
};
}  // namespace route

using RouteTarget = std::variant<route::Here, route::NotYet, route::NoOwner, route::Remote>;

namespace action {
// Send an "actors" envelope to `to` (this node itself too).
struct Send {
  ActorsEnvelope envelope;
  NodeId to;
};
// Hand the request to this node's loop.
struct DeliverHere {
  Command request;
};
// Park the request under its key, due after `delay`; `ahead` of what its
// key holds parked otherwise (see ParkedMessages).
struct Park {
  RoutedRequest routed;
  Duration delay;
  bool ahead = false;
};
// Unpark the matching messages and tell the loop.
struct CancelHere {
  actors::Cancel cancel;
};
// Report the request as failed: an ask gets `outcome` (an Unreached one
// carrying `reason`), a tell becomes a MessageDropped event with `reason`,
// a start is dropped.
struct Fail {
  Command request;
  std::string reason;
  Outcome outcome;
};
}  // namespace action

using RoutingAction =
    std::variant<action::Send, action::DeliverHere, action::Park, action::CancelHere, action::Fail>;

// The actor and key a request is for.
const std::string& actor_of(const Command& request);
const std::string& key_of(const Command& request);

// The node that numbered a request's message, when it is a numbered
// Deliver: its sender, else the request's origin; none otherwise.
const NodeId* numbered_sender(const RoutedRequest& routed);

// The node that first sent a request: its message's sender, else its origin.
const NodeId& first_sender(const RoutedRequest& routed);

// The request an envelope carries: none for a Cancel.
const RoutedRequest* request_of(const ActorsEnvelope& envelope);

// The outcome an ask gets when its message may not have been processed.
Outcome unreached(const Command& request);

}  // namespace quorl
