#include "node/routing/unanswered_ask.h"

#include <fmt/format.h>

namespace quorl {

std::string unreachable_reason(const NodeId& owner) {
  return fmt::format("the node it was sent to, {}, is dead or cannot be reached", log_name(owner));
}

std::string left_reason(const NodeId& owner) {
  return fmt::format("the node it was sent to, {}, has left the cluster, and no word came of where it passed it on",
                     log_name(owner));
}

std::optional<std::string> why_unanswered(const NodeId& owner, const std::vector<MemberRow>& rows) {
  const NodeId* successor = nullptr;
  for (const MemberRow& row : rows) {
    if (row.node == owner) {
      if (row.status != MemberStatus::dead) return std::nullopt;
      return unreachable_reason(owner);
    }
    // A leaving incarnation at the address is one the owner may have
    // followed, in a view that lags: a process starts again alive.
    if (row.status != MemberStatus::dead && row.status != MemberStatus::leaving && owner.address &&
        row.node.address == owner.address) {
      successor = &row.node;
    }
  }
  if (successor == nullptr) return std::nullopt;
  return fmt::format("the node it was sent to, {}, has ended: {} runs at its address now",
                     log_name(owner), log_name(*successor));
}

}  // namespace quorl
