// The clock of the run time and the saturating conversions from Duration
// to it.
//
// The clock is Linux's CLOCK_BOOTTIME: steady, as the monotonic clock is,
// but it also counts the time the machine was suspended. A node measures
// its leases on it, and a lease must not outlast its term on a machine
// that slept (a laptop's sleep, a host that pauses its virtual machines):
// on resuming, the node finds every lease it held run out, as after a
// stopped process.
//
// A Duration can span far more than the clock's 292 years of nanoseconds, so
// every conversion and every instant + duration saturates at the clock's
// largest value instead of wrapping into the past.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/base/duration.h"

namespace quorl {

struct SteadyClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using SteadyInstant = SteadyClock::time_point;

// The duration as the clock's own unit, at most SteadyClock::duration::max().
SteadyClock::duration to_steady(Duration duration);

// `instant` + `duration`, at most SteadyInstant::max().
SteadyInstant instant_after(SteadyInstant instant, Duration duration);

// The deadline `duration` from now.
inline SteadyInstant deadline_after(Duration duration) {
  return instant_after(SteadyClock::now(), duration);
}

// Microseconds since 1970 on the wall clock, 0 before 1970: unlike the
// clock above, one that the members of a cluster, and the runs of a program
// one after another, share.
int64_t wall_clock_micros();

}  // namespace quorl
