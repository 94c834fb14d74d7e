#include "py/bridge/inbox_queue.h"

#include <utility>

namespace quorl::py {

bool InboxQueue::push(LoopJob job) {
  std::lock_guard guard(lock_);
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

}  // namespace quorl::py
