#include "node/routing/routing_action.h"

namespace quorl {

const std::string& actor_of(const Command& request) {
  return std::visit([](const auto& command) -> const std::string& { return command.actor; },
                    request);
}

const std::string& key_of(const Command& request) {
  return std::visit([](const auto& command) -> const std::string& { return command.key; }, request);
}

Outcome unreached(const Command& request) {
  return outcome::Unreached{actor_of(request), key_of(request)};
}

}  // namespace quorl
