// BlockingPool: threads for blocking work (name resolution, file reading),
// so that it never stalls a worker thread.
//
// One pool per io_context, made on first use, as an Asio service: it ends
// with its io_context, after finishing the jobs that already run and
// dropping the ones still queued. Threads start as jobs need them, up to
// kMaxThreads, and stay until the pool ends.
//
// run_blocking(job) runs `job` there and resumes the calling coroutine with
// its result on the coroutine's own executor. An abort of the caller returns
// at once; the job still runs to its end and its result is dropped. Jobs
// report failures in their result and do not throw.
//
// g++ 12 destroys a lambda (or any aggregate) that is a temporary of an
// expression holding co_await twice: name the job first, then
// `co_await run_blocking(std::move(job))`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/this_coro.hpp>

#include "core/base/move_only_function.h"
#include "net/runtime/oneshot.h"
#include "net/runtime/task.h"

namespace quorl {

class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr size_t kMaxThreads = 16;

  explicit BlockingPool(asio::execution_context& context);
  ~BlockingPool() override;

  // Queues `job`. A job the pool drops unrun (at shutdown, or when no thread
  // can be started) is destroyed without being called.
  void submit(MoveOnlyFunction<void()> job);

 private:
  void shutdown() override;
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MoveOnlyFunction<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Job job) {
  using Value = std::invoke_result_t<Job&>;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto channel = make_oneshot<Value>();
  asio::use_service<BlockingPool>(context_of(executor))
      .submit([job = std::move(job), sender = std::move(channel.first)]() mutable {
        std::move(sender).send(job());
      });
  std::optional<Value> value = co_await channel.second.wait();
  if (!value) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*value);
}

}  // namespace quorl
