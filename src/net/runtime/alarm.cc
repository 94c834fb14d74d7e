#include "net/runtime/alarm.h"

#include <system_error>
#include <utility>

namespace quorl {

Alarm::Alarm(const asio::any_io_executor& executor, WakePermit permit)
    : timer_(executor), permit_(std::move(permit)) {}

void Alarm::ring_by(SteadyInstant instant) {
  // An instant that has passed means the wait completed, or its completion
  // is queued: the timer is free to arm again. A completion still queued
  // then rings once more, and a spare wake costs the task one empty turn.
  if (armed_ && *armed_ <= instant && *armed_ > SteadyClock::now()) return;
  armed_ = instant;
  timer_.expires_at(instant);
  timer_.async_wait([permit = permit_](std::error_code error) {
    if (!error) permit.notify();
  });
}

}  // namespace quorl
