/*
 * Reads the common parts out of the command and envelope variants, so callers need not ask which
 * alternative they hold. The accessors return references or pointers into their argument, which
 * must outlive them.
 */
#include "node/routing/routing_action.h"

namespace quorl {

const std::string& actor_of(const Command& request) {
  return std::visit([](const auto& command) -> const std::string& { return command.actor; },
                    request);
}

const std::string& key_of(const Command& request) {
  return std::visit([](const auto& command) -> const std::string& { return command.key; }, request);
}

const NodeId* numbered_sender(const RoutedRequest& routed) {
  const auto* deliver = std::get_if<command::Deliver>(&routed.command);
  // A `sent` of 0 means the message carries no number: such a Deliver yields null here even if it
  // names a sender, while first_sender still returns that sender.
  if (deliver == nullptr || deliver->sent == 0) return nullptr;
  return deliver->sender ? &*deliver->sender : &routed.origin;
}

const NodeId& first_sender(const RoutedRequest& routed) {
  const auto* deliver = std::get_if<command::Deliver>(&routed.command);
  return deliver != nullptr && deliver->sender ? *deliver->sender : routed.origin;
}

const RoutedRequest* request_of(const ActorsEnvelope& envelope) {
  if (const auto* routed = std::get_if<actors::Routed>(&envelope)) return &routed->request;
  if (const auto* refused = std::get_if<actors::WrongOwner>(&envelope)) return &refused->routed;
  return nullptr;
}

Outcome unreached(const Command& request) {
  return outcome::Unreached{actor_of(request), key_of(request), {}};
}

}  // namespace quorl
