#include "net/runtime/worker_pool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "net/runtime/task.h"

namespace quorl {

namespace {

// How long aborted tasks get to unwind before the threads stop anyway.
constexpr std::chrono::seconds kUnwindLimit{2};

std::atomic<uint64_t> unfinished_pools{0};

// A handler that throws ends run(); the worker goes back to its work rather
// than end the process. Tasks never get here: co_spawn catches for them.
void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

struct WorkerPool::Threads {
  explicit Threads(size_t count)
      : context(static_cast<int>(count)), work(asio::make_work_guard(context)) {
    ++unfinished_pools;
  }
  ~Threads() { --unfinished_pools; }

  // Aborts the tasks, stops the context and joins the threads; the context
  // goes with this record.
  void stop() {
    TaskRegistry& tasks = asio::use_service<TaskRegistry>(context);
    tasks.abort_all();
    tasks.wait_until_idle(kUnwindLimit);
    work.reset();
    context.stop();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

Result<std::shared_ptr<WorkerPool>, std::string> WorkerPool::start(std::optional<size_t> threads) {
  size_t count = threads.value_or(std::thread::hardware_concurrency());
  if (!threads && count == 0) count = 1;
  if (count == 0) return fail(std::string(kNoThreads));
  std::unique_ptr<Threads> pool;
  try {
    pool = std::make_unique<Threads>(count);
    pool->threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      pool->threads.emplace_back([context = &pool->context] { run_worker(*context); });
    }
  } catch (const std::system_error& error) {
    if (pool) pool->stop();
    return fail(error.code().message());
  } catch (const std::bad_alloc&) {
    if (pool) pool->stop();
    return fail(std::generic_category().message(ENOMEM));
  } catch (const std::length_error&) {
    // More threads than a vector can list.
    if (pool) pool->stop();
    return fail(std::generic_category().message(ENOMEM));
  }
  return std::shared_ptr<WorkerPool>(new WorkerPool(std::move(pool)));
}

WorkerPool::WorkerPool(std::unique_ptr<Threads> threads) : threads_(std::move(threads)) {}

WorkerPool::~WorkerPool() {
  if (!threads_->context.get_executor().running_in_this_thread()) {
    threads_->stop();
    return;
  }
  // A worker cannot join itself: a thread of its own finishes the shutdown
  // once this worker has returned to the context and seen it stop.
  Threads* threads = threads_.release();
  try {
    std::thread([threads] {
      threads->stop();
      delete threads;
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to finish on, the workers are only stopped; the
    // record stays, as joining here would wait forever.
    threads->context.stop();
    for (std::thread& thread : threads->threads) thread.detach();
  }
}

asio::io_context& WorkerPool::context() { return threads_->context; }

size_t WorkerPool::thread_count() const { return threads_->threads.size(); }

uint64_t WorkerPool::unfinished() { return unfinished_pools.load(); }

uint64_t WorkerPool::alive_tasks() const {
  return asio::use_service<TaskRegistry>(threads_->context).alive();
}

}  // namespace quorl
