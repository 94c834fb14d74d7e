#include "py/system/system_record.h"

#include "net/runtime/worker_pool.h"

namespace quorl::py {

SystemRecord::SystemRecord(SystemOptions options, NodeId identity, PyRef observer, PyRef store,
                           std::shared_ptr<WorkerPool> runtime)
    : options_(std::move(options)),
      observer_(std::move(observer)),
      store_(std::move(store)),
      runtime_(std::move(runtime)),
      identity_(std::move(identity)) {}

SystemRecord::~SystemRecord() = default;

NodeId SystemRecord::local_node_identity() const {
  std::lock_guard guard(identity_lock_);
  return identity_;
}

}  // namespace quorl::py
