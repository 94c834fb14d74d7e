// The monotonic clock of the run time and the saturating conversions from
// Duration to it.
//
// A Duration can span far more than the clock's 292 years of nanoseconds, so
// every conversion and every instant + duration saturates at the clock's
// largest value instead of wrapping into the past.
#pragma once

#include <chrono>

#include "core/base/duration.h"

namespace quorl {

using SteadyClock = std::chrono::steady_clock;
using SteadyInstant = SteadyClock::time_point;

// The duration as the clock's own unit, at most SteadyClock::duration::max().
SteadyClock::duration to_steady(Duration duration);

// `instant` + `duration`, at most SteadyInstant::max().
SteadyInstant instant_after(SteadyInstant instant, Duration duration);

// The deadline `duration` from now.
inline SteadyInstant deadline_after(Duration duration) {
  return instant_after(SteadyClock::now(), duration);
}

}  // namespace quorl
