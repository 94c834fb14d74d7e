/*
 * Builds a node's configuration from a bind address and the header's defaults, and refuses one
 * with a repeating period of zero.
 */
#include "node/runtime/node_config.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace quorl {

NodeConfig NodeConfig::make(std::string bind) {
  NodeConfig config;
  config.bind = std::move(bind);
  return config;
}

Result<void, std::string> check_node_config(const NodeConfig& config) {
  const std::pair<std::string_view, Duration> periods[] = {
      {"heartbeat", config.membership.heartbeat},
      {"graft_after", config.membership.graft_after},
      {"shuffle_every", config.membership.shuffle_every},
      {"anti_entropy", config.membership.anti_entropy},
  };
  for (const auto& [name, period] : periods) {
    // Periods::take in the node's loop moves a due instant on by its period: adding zero leaves it
    // due at every turn, so the loop would never park.
    if (period == Duration{}) {
      return fail(fmt::format(
          "{} is 0:00:00, and a period of zero would never wait between two rounds", name));
    }
  }
  return {};
}

}  // namespace quorl
