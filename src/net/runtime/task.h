// Tasks: coroutines spawned on the worker threads, each on its lane's
// executor, with a handle to abort them and to wait for their end. A lane
// has one thread, which runs its tasks one handler at a time: what a strand
// would add (a lock and a queue of its own, an extra handler for every
// resumption) buys nothing there.
//
// A task's body is an asio::awaitable<void>. Whatever it throws ends the task
// and nothing else: errors are values here, so an exception is an abort or a
// fault, and it must not end a worker thread's run. A fault is kept as the
// task's failure, for whoever watches the task. Aborting emits terminal
// cancellation on the task's lane: the operation the task awaits completes
// with operation_aborted, and every later co_await throws, so the body
// unwinds. Dropping the handle leaves the task running.
//
// Every io_context counts its live tasks (TaskRegistry), which is how a pool
// that shuts down aborts what still runs and how tests see what a component
// left behind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "net/runtime/watched_flag.h"

namespace quorl {

// Where a task runs: an io_context that one thread runs alone.
using LaneExecutor = asio::io_context::executor_type;

// The io_context behind an executor of the run time (every executor this
// layer hands out belongs to one).
asio::io_context& context_of(const asio::any_io_executor& executor);

class Task {
 public:
  // Asks the task to stop; it ends at its next suspension point. Aborting a
  // task that has ended does nothing.
  void abort() const;

  // Returns once the task has ended, however it ended.
  asio::awaitable<void> join() const;

  bool finished() const { return ended_.is_open(); }

  // Whether abort() was called on the task, by any handle.
  bool aborted() const { return end_->aborted.load(std::memory_order_acquire); }

  // Once the task has ended: the text of what its body threw when it was
  // not aborted ("what()" of a std::exception), else none.
  std::optional<std::string> failure() const;

 private:
  friend class TaskRegistry;
  struct State;
  // What a task's end leaves for its handles, which outlive its state.
  struct End {
    std::atomic<bool> aborted{false};
    std::optional<std::string> failure;  // written before `ended` opens
  };
  Task(std::weak_ptr<State> state, Latch ended, std::shared_ptr<End> end)
      : state_(std::move(state)), ended_(std::move(ended)), end_(std::move(end)) {}

  // Held weakly: the state holds the task's executor, which must not outlive
  // its io_context, while a handle may.
  std::weak_ptr<State> state_;
  Latch ended_;
  std::shared_ptr<End> end_;
};

// Runs `body` on `lane`, beside every other task of that lane (a
// connection's reader and writer, the node task). Called on one of the pool's
// threads, spawn may run the body at once, up to its first suspension, before
// it returns: never spawn while holding a lock the body takes.
Task spawn(const LaneExecutor& lane, asio::awaitable<void> body);

// Runs `body` on `context`'s executor.
Task spawn(asio::io_context& context, asio::awaitable<void> body);

// The tasks alive on one io_context.
class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& context);

  uint64_t alive() const;

  // Aborts every task alive now.
  void abort_all();

  // Waits (blocking the calling thread, which must not be one of the
  // context's) until no task is alive, at most `limit`. True when none is.
  bool wait_until_idle(SteadyClock::duration limit);

  Task spawn(const LaneExecutor& lane, asio::awaitable<void> body);

 private:
  void shutdown() override {}
  void finished(const std::shared_ptr<Task::State>& task);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::shared_ptr<Task::State>> alive_;
};

}  // namespace quorl
