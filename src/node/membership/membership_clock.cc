#include "node/membership/membership_clock.h"

#include <chrono>
#include <cmath>

namespace quorl {

double MembershipClock::seconds_at(SteadyInstant instant) const {
  if (instant <= start_) return 0.0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - start_);
  const auto seconds = elapsed.count() / 1000000000;
  const auto nanos = elapsed.count() % 1000000000;
  return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
}

SteadyInstant MembershipClock::instant_at(double seconds) const {
  if (std::isnan(seconds)) return SteadyInstant::max();
  if (seconds <= 0) return start_;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyInstant::max() - start_);
  // Compared in doubles first, so that the conversion to an integer count
  // cannot overflow (infinity lands here too); then exactly, since the
  // double of the room may round above it.
  if (seconds * 1e9 >= static_cast<double>(room.count())) return SteadyInstant::max();
  const auto step = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(seconds * 1e9));
  if (step >= room) return SteadyInstant::max();
  return start_ + step;
}

}  // namespace quorl
