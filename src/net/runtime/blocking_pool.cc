/*
 * Runs queued jobs on threads that are started as the queue outgrows the idle ones. Submitters and
 * workers share the queue, the idle count and the stopping flag under one mutex, which a worker
 * releases while its job runs. Shutdown sets the flag, wakes the workers and joins them, so it
 * waits for running jobs.
 */
#include "net/runtime/blocking_pool.h"

#include <system_error>

namespace quorl {

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(MoveOnlyFunction<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // A notified worker counts as idle until it holds the lock again, so the queue's length is
  // compared: two jobs with one idle thread start another.
  if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread could start: the job waits for one that already runs, or,
      // with none, is dropped, which its caller sees as an abort.
      if (threads_.empty()) {
        MoveOnlyFunction<void()> dropped = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        return;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
}

void BlockingPool::shutdown() {
  // Destroyed on return, after the joins and without the mutex held.
  std::deque<MoveOnlyFunction<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    MoveOnlyFunction<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = {};
    lock.lock();
  }
}

}  // namespace quorl
