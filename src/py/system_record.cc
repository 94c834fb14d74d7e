/*
 * Builds a record by moving its arguments in, and hands out the identity as a copy made under its
 * lock.
 */
#include "py/system_record.h"

namespace quorl::py {

SystemRecord::SystemRecord(SystemOptions options, NodeId identity, PyRef observer, PyRef store)
    : options_(std::move(options)),
      observer_(std::move(observer)),
      store_(std::move(store)),
      identity_(std::move(identity)) {}

NodeId SystemRecord::local_node_identity() const {
  std::lock_guard guard(identity_lock_);
  return identity_;
}

}  // namespace quorl::py
