// MembershipClock: the membership's time, seconds since the node task
// started as a double, against the monotonic instants of the run time.
//
// Membership time is only ever compared and added to in doubles; when it
// must become an instant again (a deadline for a timer) the conversion
// saturates: no duration, however long, overflows into the past, and a
// NaN never becomes a deadline that fires.
#pragma once

#include "net/runtime/clock.h"

namespace quorl {

class MembershipClock {
 public:
  explicit MembershipClock(SteadyInstant start) : start_(start) {}

  SteadyInstant start() const { return start_; }

  // The seconds from the start to `instant`; 0 for an instant before it.
  double seconds_at(SteadyInstant instant) const;

  // The instant `seconds` after the start: the start itself for a negative
  // time, SteadyInstant::max() (never due) for NaN, an infinite time or one
  // beyond the clock's range.
  SteadyInstant instant_at(double seconds) const;

 private:
  SteadyInstant start_;
};

}  // namespace quorl
