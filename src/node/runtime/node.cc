#include "node/runtime/node.h"

#include <utility>

#include "node/routing/owner_target.h"
#include "node/runtime/no_transfers.h"

namespace quorl {

Duration settle_grace_of(Duration dead_after) {
  return {dead_after.seconds / 2,
          static_cast<uint32_t>(dead_after.seconds % 2 * 500000000 + dead_after.nanos / 2)};
}

Node::Node(NodeHandle handle, std::shared_ptr<HostBridge> host,
           std::unique_ptr<Membership> membership, PlacementView placement,
           const std::vector<TypeSettings>& types, Duration settle_grace,
           Duration write_timeout)
    : handle_(std::move(handle)),
      host_(std::move(host)),
      membership_(std::move(membership)),
      placement_(std::move(placement)),
      settle_grace_(settle_grace),
      write_timeout_(write_timeout),
      retry_(handle_.node()) {
  for (const TypeSettings& settings : types) {
    hosted_[settings.name] = settings.replicas;
    type_settings_[settings.name] = settings;
  }
}

std::optional<NodeId> Node::current_owner(std::string_view actor, std::string_view key) const {
  return owner_target(placement_owner(placement_, actor, key, hosted_, no_transfers()), key,
                      self(), membership_->joined(), quorate_);
}

std::optional<SteadyInstant> Node::next_deadline() const {
  std::optional<SteadyInstant> next = parked_.next_check();
  if (quorate_ && unsettled_since_) {
    const SteadyInstant settle = instant_after(*unsettled_since_, settle_grace_);
    if (!next || settle < *next) next = settle;
  }
  return next;
}

void Node::tick(const NodeContext& transport) {
  const std::optional<SteadyInstant> check = parked_.next_check();
  if (check && *check <= SteadyClock::now()) flush_parked(transport);
}

}  // namespace quorl
