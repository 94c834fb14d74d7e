// Doorbell: the waiting end of a ringing wake permit, kept by the one task
// that waits on it.
//
// A read of the permit's eventfd stays queued in the reactor of the task's
// own io_context while the task waits, so a notify from another thread
// wakes the task's thread from its poll without taking the context's lock.
// A notify on the task's own thread wakes the task in place, through the
// thread's own queue, and leaves the read queued: a task woken on its
// thread again and again makes no system call for it, and neither does one
// from another thread while the lane polls (LaneWatch). The task's
// io_context is run by one thread, as every lane of the worker pool is.
// Over a permit that is not ringing, a wait is the permit's own.
#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "net/runtime/wake_permit.h"

namespace quorl {

class Doorbell {
 public:
  // Registers the permit's eventfd with the reactor behind `executor`, the
  // executor of the task that waits.
  Doorbell(const asio::any_io_executor& executor, WakePermit permit);
  // Leaves the eventfd open: the permit's copies own it.
  ~Doorbell();

  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Returns once the permit is given, consuming it.
  asio::awaitable<void> wait();

 private:
  friend class WakePermit;
  friend class LaneWatch;

  // Ends the parked read; called on the thread the task parked on.
  void wake_here();

  // What the queued read shares with the Doorbell: it may complete after
  // the Doorbell is gone.
  struct Shared;

  // Queues the read of the eventfd unless it is queued already.
  void arm();

  // Has the lane watch the permit, when the lane polls (see LaneWatch).
  void watch_here();

  // Suspends the task until wake_here, a ring or a cancellation.
  asio::awaitable<void> park_here();

  WakePermit permit_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  std::shared_ptr<Shared> shared_;
  bool watched_ = false;
};

}  // namespace quorl
