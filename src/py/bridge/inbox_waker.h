// InboxWaker: the posting end of a system's inbox: its queue and what wakes
// the loop: an eventfd that the loop watches (InboxBell), or the native end
// of the loopback pair, whose one byte wakes the loop.
//
// Shared by everything that posts to the loop (the host bridge, the tasks
// that carry a call to the node and back); freeing the last holder ends the
// inbox: it closes the native end, which the loop reads as the end of the
// stream, or marks the queue ended and rings the bell.
#pragma once

#include <memory>

#include "py/bridge/inbox_queue.h"

namespace quorl::py {

// An eventfd that the posting end rings and the loop reads; closed when
// both ends have let go of it, so neither writes to a descriptor that the
// other closed.
class InboxBell {
 public:
  // Takes over `descriptor`, a non-blocking eventfd.
  explicit InboxBell(int descriptor) : descriptor_(descriptor) {}
  ~InboxBell();

  InboxBell(const InboxBell&) = delete;
  InboxBell& operator=(const InboxBell&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  const int descriptor_;
};

class InboxWaker {
 public:
  // Takes over `native_end`, a connected non-blocking socket.
  InboxWaker(std::shared_ptr<InboxQueue> queue, int native_end);
  InboxWaker(std::shared_ptr<InboxQueue> queue, std::shared_ptr<InboxBell> bell);
  ~InboxWaker();

  InboxWaker(const InboxWaker&) = delete;
  InboxWaker& operator=(const InboxWaker&) = delete;

  // Queues the job and, when no wake byte is on its way, sends one. Any
  // thread; never waits for Python.
  void post(LoopJob job);

 private:
  // A send interrupted by a signal is sent again; a full socket buffer (or
  // eventfd count) holds unread wakes already, which wake the loop; after
  // any other error the queue is disarmed, so that the next post sends
  // again.
  void wake();

  std::shared_ptr<InboxQueue> queue_;
  int native_end_ = -1;
  std::shared_ptr<InboxBell> bell_;
};

}  // namespace quorl::py
