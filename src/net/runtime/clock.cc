/*
 * Reads the system clocks and converts Durations to clock steps, clamping wherever the signed
 * nanosecond count would overflow.
 */
#include "net/runtime/clock.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

#include "core/base/saturating.h"

namespace quorl {

SteadyClock::time_point SteadyClock::now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return time_point(duration(static_cast<rep>(now.tv_sec) * 1'000'000'000 + now.tv_nsec));
}

SteadyClock::duration to_steady(Duration duration) {
  using Nanos = std::chrono::nanoseconds;
  static_assert(std::is_same_v<SteadyClock::duration, Nanos>);
  constexpr uint64_t kMax = static_cast<uint64_t>(Nanos::max().count());
  // Saturating in uint64_t is not enough for the signed result: 10^10 seconds make 10^19 ns, which
  // fits uint64_t but exceeds kMax, about 9.22 * 10^18, and is clamped below.
  const uint64_t nanos = sat_add(sat_mul(duration.seconds, 1000000000), duration.nanos);
  return Nanos(static_cast<Nanos::rep>(nanos > kMax ? kMax : nanos));
}

SteadyInstant instant_after(SteadyInstant instant, Duration duration) {
  const SteadyClock::duration step = to_steady(duration);
  // Compares with the room left, because adding first could already overflow.
  if (step > SteadyInstant::max() - instant) return SteadyInstant::max();
  return instant + step;
}

int64_t wall_clock_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

}  // namespace quorl
