#include "node/routing/owner_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/overloaded.h"
#include "node/routing/unanswered_ask.h"

namespace quorl {
namespace {

constexpr uint64_t kFirstDelayNanos = 10'000'000;
constexpr uint64_t kLongestDelayNanos = 1'000'000'000;

uint64_t delay_nanos(uint32_t attempt) {
  uint64_t delay = kFirstDelayNanos;
  for (uint32_t n = 1; n < attempt && delay < kLongestDelayNanos; ++n) delay *= 2;
  return std::min(delay, kLongestDelayNanos);
}

// Whether the delays of the first `attempt` retries add up within `limit`:
// 10 ms × (2^n − 1) for the seven growing ones, then 1 s for each further.
bool retries_fit(uint32_t attempt, Duration limit) {
  constexpr uint32_t kGrowing = 7;
  const uint32_t growing = std::min(attempt, kGrowing);
  const unsigned __int128 total =
      kFirstDelayNanos * ((uint64_t{1} << growing) - 1) +
      static_cast<unsigned __int128>(attempt - growing) * kLongestDelayNanos;
  return total <= limit.as_nanos();
}

// The sends below are built where they stay, the request moved into them
// once: a Send built first and moved into the action would move its texts,
// bytes and node ids twice more.

RoutingAction send_routed(RoutedRequest&& routed, const NodeId& to) {
  RoutingAction sending(std::in_place_type<action::Send>);
  auto& send = std::get<action::Send>(sending);
  send.envelope.emplace<actors::Routed>().request = std::move(routed);
  send.to = to;
  return sending;
}

// Hands the request back to its origin.
RoutingAction send_back(RoutedRequest&& routed) {
  RoutingAction sending(std::in_place_type<action::Send>);
  auto& send = std::get<action::Send>(sending);
  const RoutedRequest& held = send.envelope.emplace<actors::WrongOwner>().routed = std::move(routed);
  send.to = held.origin;
  return sending;
}

}  // namespace

Duration OwnerRetry::delay_after(uint32_t attempt) {
  return Duration::from_nanos(delay_nanos(attempt));
}

RoutingAction OwnerRetry::deliver_here(Command&& request) const {
  if (shutting_down_) {
    Outcome failure = unreached(request);
    return action::Fail{std::move(request), kShuttingDown, std::move(failure)};
  }
  return action::DeliverHere{std::move(request)};
}

RoutingAction OwnerRetry::deliver_routed(RoutedRequest&& routed) const {
  // The loop tells this node's messages from other nodes' by their sender.
  auto* deliver = std::get_if<command::Deliver>(&routed.command);
  if (deliver && !deliver->sender && routed.origin != node_) deliver->sender = routed.origin;
  return deliver_here(std::move(routed.command));
}

bool OwnerRetry::passes_on_to(const RoutedRequest& routed, const route::Remote& owner) const {
  // The owner's own request goes back to it as a WrongOwner, which it
  // retries after a delay: two members that each take the other for the
  // key's owner, and each for one it hands its keys over to, would
  // otherwise pass it between them without pause until their views agree.
  if (owner.cut_off) return false;
  return shutting_down_ || (owner.handed_over && routed.origin != owner.node);
}

RoutedRequest OwnerRetry::passed_on(RoutedRequest&& routed) const {
  auto* deliver = std::get_if<command::Deliver>(&routed.command);
  if (deliver && !deliver->sender) deliver->sender = routed.origin;
  routed.origin = node_;
  routed.attempt = 1;
  return routed;
}

RoutingAction OwnerRetry::wrap(RoutedRequest&& routed, const RouteTarget& target) const {
  return std::visit(
      Overloaded{
          [&](const route::NotYet&) -> RoutingAction {
            return action::Park{std::move(routed), Duration{}};
          },
          [&](const route::Remote& remote) -> RoutingAction {
            if (routed.origin != node_ && passes_on_to(routed, remote)) {
              return send_routed(passed_on(std::move(routed)), remote.node);
            }
            if (routed.origin != node_) return send_back(std::move(routed));
            return send_routed(std::move(routed), remote.node);
          },
          [&](const route::NoOwner& none) -> RoutingAction {
            // Another origin's request that waited here goes back to it, as
            // one that arrives now does: a member whose view has a majority
            // may own the key, and the origin routes it again within the
            // write timeout, keeping its sender's later messages behind it.
            // An origin that leaves may have stopped by the time it came
            // back: this node holds the request, and fails it as it fails
            // its own.
            if (routed.origin != node_ && !shutting_down_ && !none.origin_gone) return send_back(std::move(routed));
            Outcome failure = unreached(routed.command);
            return action::Fail{std::move(routed.command), none.reason, std::move(failure)};
          },
          [&](const route::Here&) -> RoutingAction {
            if (shutting_down_) {
              Outcome failure = unreached(routed.command);
              return action::Fail{std::move(routed.command), kShuttingDown, std::move(failure)};
            }
            // Through the node's own inbound channel, like a request from
            // another node.
            return send_routed(std::move(routed), node_);
          },
      },
      target);
}

RoutingAction OwnerRetry::on_envelope(ActorsEnvelope&& envelope, const RouteTarget& target,
                                      Duration write_timeout) const {
  if (auto* routed = std::get_if<actors::Routed>(&envelope)) {
    if (std::holds_alternative<route::Here>(target)) return deliver_routed(std::move(routed->request));
    if (std::holds_alternative<route::NotYet>(target)) return action::Park{std::move(routed->request), Duration{}};
    if (const auto* remote = std::get_if<route::Remote>(&target); remote && shutting_down_ && !remote->cut_off) {
      return send_routed(passed_on(std::move(routed->request)), remote->node);
    }
    if (const auto* none = std::get_if<route::NoOwner>(&target); none && none->origin_gone) {
      Outcome failure = unreached(routed->request.command);
      return action::Fail{std::move(routed->request.command), none->reason, std::move(failure)};
    }
    return send_back(std::move(routed->request));
  }
  if (auto* refused = std::get_if<actors::WrongOwner>(&envelope)) {
    return retry_or_fail(std::move(refused->routed), write_timeout, kOwnersDisagree);
  }
  return action::CancelHere{std::get<actors::Cancel>(std::move(envelope))};
}

RoutingAction OwnerRetry::undelivered(RoutedRequest&& routed, const NodeId& to, Duration write_timeout) const {
  return retry_or_fail(std::move(routed), write_timeout, unreachable_reason(to));
}

RoutingAction OwnerRetry::retry_or_fail(RoutedRequest&& routed, Duration write_timeout, std::string reason) {
  const uint32_t attempt = routed.attempt;
  if (!retries_fit(attempt, write_timeout)) {
    Outcome failure = unreached(routed.command);
    return action::Fail{std::move(routed.command), std::move(reason), std::move(failure)};
  }
  if (routed.attempt < std::numeric_limits<uint32_t>::max()) ++routed.attempt;
  return action::Park{std::move(routed), delay_after(attempt)};
}

}  // namespace quorl
