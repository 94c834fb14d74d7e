// Alarm: notifies a wake permit at an instant, for a task that waits on its
// permit alone.
//
// The timer stays armed across the task's waits and moves only to an
// earlier instant: a task that a message wakes long before its next
// deadline neither cancels nor re-arms a timer for it, which would cost a
// timer operation per message. Asked for a later instant, the alarm still
// rings at the earlier one; the task then finds nothing due and asks again.
#pragma once

#include <optional>

#include <asio/any_io_executor.hpp>

#include "net/runtime/clock.h"
#include "net/runtime/steady_timer.h"
#include "net/runtime/wake_permit.h"

namespace quorl {

class Alarm {
 public:
  // Uses `executor` only for its timer: call ring_by from one strand.
  Alarm(const asio::any_io_executor& executor, WakePermit permit);

  // The permit is notified at `instant` or before.
  void ring_by(SteadyInstant instant);

 private:
  SteadyTimer timer_;
  WakePermit permit_;
  std::optional<SteadyInstant> armed_;  // the instant of the pending wait
};

}  // namespace quorl
