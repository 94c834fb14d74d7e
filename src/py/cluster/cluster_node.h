// ClusterNode: what a system keeps of one start of its node: the worker
// pool and the lane of it that the node and every task carrying its calls
// run on, the inbox its tasks post to, the start task while
// the node starts, and the node task once it has started.
//
// A system keeps one at a time (SystemRecord::cluster_node), from the start
// of its node until the node is left, aborted or evicted. The node's leave
// part can be taken once: whoever takes it ends the node; a second leave
// finds it gone.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/base/duration.h"
#include "net/runtime/task.h"
#include "net/runtime/worker_pool.h"
#include "node/command/node_handle.h"
#include "py/bridge/inbox_waker.h"
#include "py/system/guarded.h"

namespace quorl::py {

// What ends a started node: its command sender, its task and its listener
// (absent without one), whose end the node task's end does not wait for.
struct LeavePart {
  NodeHandle handle;
  Task task;
  Duration leave_timeout;
  std::optional<Task> listener;
};

struct ClusterNode {
  ClusterNode(std::shared_ptr<WorkerPool> pool, std::shared_ptr<InboxWaker> waker)
      : pool(std::move(pool)), lane(this->pool->context()), waker(std::move(waker)) {}

  // Aborts the start task, and the node task once there is one; the task
  // of a start aborted half-way aborts what it had started itself.
  void abort() {
    if (std::optional<Task> starting = start.with([](std::optional<Task>& held) {
          return std::exchange(held, std::nullopt);
        })) {
      starting->abort();
    }
    if (std::optional<Task> node = node_task.with([](std::optional<Task>& held) {
          return std::exchange(held, std::nullopt);
        })) {
      node->abort();
    }
  }

  const std::shared_ptr<WorkerPool> pool;
  asio::io_context& lane;
  const std::shared_ptr<InboxWaker> waker;
  Guarded<std::optional<Task>> start;
  Guarded<std::optional<Task>> node_task;
  Guarded<std::optional<LeavePart>> leave;
};

}  // namespace quorl::py
