/*
 * Works out redial delays in 128-bit nanoseconds, wide enough that doubling or scaling any
 * Duration cannot wrap before duration_of clamps the result.
 */
#include "net/redial.h"

#include <algorithm>

#include "core/base/xorshift.h"

namespace quorl {
namespace {

using Nanos = unsigned __int128;

constexpr uint64_t kNanosPerSecond = 1000000000;

Nanos nanos_of(Duration duration) { return Nanos{duration.seconds} * kNanosPerSecond + duration.nanos; }

Duration duration_of(Nanos nanos) {
  const Nanos seconds = nanos / kNanosPerSecond;
  if (seconds > Duration::max().seconds) return Duration::max();
  return {static_cast<uint64_t>(seconds), static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

}  // namespace

Duration next_redial_delay(std::optional<Duration> previous, const Limits& limits) {
  if (!previous) return limits.redial_first;
  return std::min(duration_of(nanos_of(*previous) * 2), limits.redial_limit);
}

uint32_t jitter_permille(uint64_t random) {
  Xorshift64 generator = Xorshift64::seeded(random);
  // The remainder is 0 to 500, so 250 gives 1000, the unchanged delay.
  return 750 + static_cast<uint32_t>(generator.next() % 501);
}

Duration scale_duration(Duration delay, uint32_t permille) {
  // Multiplying first keeps the precision: 3 ns at 750 gives 2250 / 1000, so 2 ns.
  return duration_of(nanos_of(delay) * permille / 1000);
}

}  // namespace quorl
