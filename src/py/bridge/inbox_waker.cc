/*
 * Posts jobs to the queue and wakes the loop through the eventfd or the socket, but only when the
 * queue says that no wake is pending.
 */
#include "py/bridge/inbox_waker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorl::py {

InboxBell::~InboxBell() { ::close(descriptor_); }

InboxWaker::InboxWaker(std::shared_ptr<InboxQueue> queue, int native_end)
    : queue_(std::move(queue)), native_end_(native_end) {}

InboxWaker::InboxWaker(std::shared_ptr<InboxQueue> queue, std::shared_ptr<InboxBell> bell)
    : queue_(std::move(queue)), bell_(std::move(bell)) {}

InboxWaker::~InboxWaker() {
  if (!bell_) {
    ::close(native_end_);
    return;
  }
  // Marked before the ring: the reader checks ended() when it wakes, and this is the last ring it
  // gets. In the other order it could wake, see a queue not yet ended, and stay registered for
  // good. The count written adds to rings not yet read.
  queue_->end();
  const uint64_t one = 1;
  while (::write(bell_->descriptor(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void InboxWaker::post(LoopJob job) {
  if (queue_->push(std::move(job))) wake();
}

void InboxWaker::wake() {
  if (bell_) {
    const uint64_t one = 1;
    for (;;) {
      if (::write(bell_->descriptor(), &one, sizeof one) == sizeof one) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) queue_->disarm();
      return;
    }
  }
  const char byte = 0;
  for (;;) {
    const ssize_t sent = ::send(native_end_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == 1) return;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    queue_->disarm();
    return;
  }
}

}  // namespace quorl::py
