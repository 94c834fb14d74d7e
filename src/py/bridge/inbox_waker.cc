#include "py/bridge/inbox_waker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorl::py {

InboxWaker::InboxWaker(std::shared_ptr<InboxQueue> queue, int native_end)
    : queue_(std::move(queue)), native_end_(native_end) {}

InboxWaker::~InboxWaker() { ::close(native_end_); }

void InboxWaker::post(LoopJob job) {
  if (queue_->push(std::move(job))) wake();
}

void InboxWaker::wake() {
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
