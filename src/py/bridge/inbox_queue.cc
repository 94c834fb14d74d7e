#include "py/bridge/inbox_queue.h"

#include <utility>

namespace quorl::py {

bool InboxQueue::push(LoopJob job) {
  std::lock_guard guard(lock_);
  // The job is dropped with the parameter, once the lock is released.
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  return !std::exchange(armed_, true);
}

std::vector<LoopJob> InboxQueue::take() {
  std::vector<LoopJob> taken;
  std::lock_guard guard(lock_);
  armed_ = false;
  taken.swap(jobs_);
  return taken;
}

void InboxQueue::disarm() {
  std::lock_guard guard(lock_);
  armed_ = false;
}

void InboxQueue::end() {
  std::lock_guard guard(lock_);
  ended_ = true;
}

bool InboxQueue::ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

void InboxQueue::close() {
  // Declared before the guard: the jobs are dropped once the lock is
  // released.
  std::vector<LoopJob> dropped;
  std::lock_guard guard(lock_);
  closed_ = true;
  dropped.swap(jobs_);
}

}  // namespace quorl::py
