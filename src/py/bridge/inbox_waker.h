// InboxWaker: the posting end of a system's inbox: its queue and the native
// end of the loopback pair, whose one byte wakes the loop.
//
// Shared by everything that posts to the loop (the host bridge, the tasks
// that carry a call to the node and back); freeing the last holder closes
// the native end, which the loop reads as the end of the inbox.
#pragma once

#include <memory>

#include "py/bridge/inbox_queue.h"

namespace quorl::py {

class InboxWaker {
 public:
  // Takes over `native_end`, a connected non-blocking socket.
  InboxWaker(std::shared_ptr<InboxQueue> queue, int native_end);
  ~InboxWaker();

  InboxWaker(const InboxWaker&) = delete;
  InboxWaker& operator=(const InboxWaker&) = delete;

  // Queues the job and, when no wake byte is on its way, sends one. Any
  // thread; never waits for Python.
  void post(LoopJob job);

 private:
  // A send interrupted by a signal is sent again; a full socket buffer
  // holds unread bytes already, which wake the loop; after any other error
  // the queue is disarmed, so that the next post sends again.
  void wake();

  std::shared_ptr<InboxQueue> queue_;
  int native_end_;
};

}  // namespace quorl::py
