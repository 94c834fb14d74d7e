// WorkerPool: the run time's worker threads, which carry the transport, the
// node tasks and the tasks behind the Python calls.
//
// The threads start when the pool is made. Each runs an io_context of its
// own, a lane: whatever starts on a lane (a node, its connections, the tasks
// that carry its commands) stays there, so its tasks hand work to one
// another on one thread, without waking another. Lanes are handed out in
// turn, so nodes that share a pool spread over its threads. A lane polls
// for more work a short while before it parks (see SpinBudget), so that work
// coming in quick succession finds it awake. Each time a lane has run every
// handler that was ready, or a long run of them, it runs the work deferred
// to that moment (see LaneIdle): its connections' flushes. The pool
// is shared: the threads end when its last holder lets go. Then every task
// still alive is aborted and given a moment to unwind, the threads are
// joined and the io_context is destroyed. Every Asio object made on the pool
// (sockets, timers, strands) must be gone by then. Letting go of the last
// holder on one of the pool's own threads is allowed: the shutdown then
// finishes on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "core/base/result.h"

namespace quorl {

class WorkerPool {
 public:
  // The refusal of a pool without threads.
  static constexpr std::string_view kNoThreads = "threads is 0, and the transport needs at least one";

  // Starts `threads` worker threads, or one per processor core the process
  // may run on (its affinity) without a count. Fails with kNoThreads for a count of 0, or with the operating
  // system's text when a thread or the io_context cannot be made.
  static Result<std::shared_ptr<WorkerPool>, std::string> start(std::optional<size_t> threads);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The next lane in turn.
  asio::io_context& context();
  size_t thread_count() const;

  // How many tasks are alive on the pool's lanes (spawned and not yet ended).
  uint64_t alive_tasks() const;

  // How many pools of the process have threads that have not been joined
  // yet: a pool whose last holder let go on one of its own threads finishes
  // its shutdown a moment later.
  static uint64_t unfinished();

 private:
  struct Lane;
  struct Threads;
  explicit WorkerPool(std::unique_ptr<Threads> threads);

  std::unique_ptr<Threads> threads_;
};

}  // namespace quorl
