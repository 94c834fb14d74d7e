// Doorbell: the waiting end of a ringing wake permit, kept by the one task
// that waits on it.
//
// The task parks on the permit's eventfd in the reactor of its own
// io_context, so a notify from another thread wakes the task's thread from
// its poll without taking the context's lock, while a notify on the task's
// own thread ends the parked read through the reactor's queue, with no
// system call. The task's io_context is run by one thread, as every lane of
// the worker pool is. Over a permit that is not ringing, a wait is the
// permit's own.
#pragma once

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

  // Ends the parked read; called on the thread the task parked on.
  void wake_here();

  WakePermit permit_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  // Whether the parked read was ended by wake_here rather than aborted.
  bool woken_here_ = false;
};

}  // namespace quorl
