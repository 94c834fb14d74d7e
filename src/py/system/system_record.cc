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

int SystemRecord::visit_references(visitproc visit, void* arg) const {
  for (PyObject* member : {observer_.get(), store_.get()}) {
    if (member == nullptr) continue;
    if (int status = visit(member, arg)) return status;
  }
  return 0;
}

void SystemRecord::drop_references() {
  observer_.reset();
  store_.reset();
}

NodeId SystemRecord::local_node_identity() const {
  std::lock_guard guard(identity_lock_);
  return identity_;
}

}  // namespace quorl::py
