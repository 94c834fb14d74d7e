// Duration: a span of time as whole seconds and nanoseconds.
//
// Durations from options reach far beyond std::chrono::nanoseconds (a Python
// timedelta spans about 8.6e13 seconds), so they keep this form; conversions
// to doubles and clocks saturate.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace quorl {

struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below 1000000000

  static constexpr Duration from_millis(uint64_t millis) {
    return {millis / 1000, static_cast<uint32_t>(millis % 1000 * 1000000)};
  }
  static constexpr Duration from_nanos(uint64_t nanos) {
    return {nanos / 1000000000, static_cast<uint32_t>(nanos % 1000000000)};
  }
  static constexpr Duration max() {
    return {std::numeric_limits<uint64_t>::max(), 999999999};
  }

  double as_seconds() const { return static_cast<double>(seconds) + nanos / 1e9; }
  // The whole span in nanoseconds; the largest uint64_t when it does not fit.
  constexpr uint64_t as_nanos() const {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (seconds > (kMax - nanos) / 1'000'000'000) return kMax;
    return seconds * 1'000'000'000 + nanos;
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace quorl
