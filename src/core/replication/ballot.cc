/*
 * Compares epochs and stamps field by field, a later field counting only when the earlier ones
 * tie.
 */
#include "core/replication/ballot.h"

namespace quorl {

std::strong_ordering compare_epochs(const Epoch& a, const Epoch& b) {
  if (const auto c = a.round <=> b.round; c != 0) return c;
  return compare_incarnations(a.node.incarnation, b.node.incarnation);
}

bool Stamp::lt(const Stamp& other) const {
  if (const auto c = compare_epochs(epoch, other.epoch); c != 0) return c < 0;
  return epoch.node.address == other.epoch.node.address && version < other.version;
}

bool older_by_store_order(const Stamp& a, const Stamp& b) {
  // Epochs differing only in address tie here, so version 3 is older than 4 where lt says false.
  if (const auto c = compare_epochs(a.epoch, b.epoch); c != 0) return c < 0;
  return a.version < b.version;
}

}  // namespace quorl
