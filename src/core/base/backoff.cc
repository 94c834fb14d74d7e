#include "core/base/backoff.h"

#include <algorithm>
#include <cmath>

namespace quorl {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// value / 2^shift, rounded to the nearest integer, ties to even.
u128 shift_right_to_nearest_even(u128 value, int shift) {
  if (shift >= 127) return 0;  // callers' values stay below 2^90: the quotient is below 1/2
  const u128 quotient = value >> shift;
  const u128 remainder = value - (quotient << shift);
  const u128 half = u128{1} << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) return quotient + 1;
  return quotient;
}

// `seconds` (finite, 0 <= seconds < 2^64) rounded to the nearest nanosecond,
// ties to even, computed exactly from the double's mantissa and exponent.
Duration duration_of_seconds(double seconds) {
  int exponent;
  const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction × 2^exponent
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int shift = exponent - 53;  // seconds = mantissa × 2^shift
  u128 nanos = u128{mantissa} * kNanosPerSecond;
  if (shift >= 0) {
    nanos <<= shift;
  } else {
    nanos = shift_right_to_nearest_even(nanos, -shift);
  }
  return {static_cast<uint64_t>(nanos / kNanosPerSecond),
          static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

}  // namespace

Duration grow_delay(const Backoff& backoff, Duration current) {
  const double product = current.as_seconds() * backoff.factor;
  // Written so that NaN, which fails every comparison, also gives the limit.
  if (!(product >= 0.0 && product < 0x1p64)) return backoff.limit;
  return std::min(duration_of_seconds(product), backoff.limit);
}

double restart_delay(const Backoff& backoff, uint32_t failures) {
  const double exponent = failures == 0 ? 0.0 : std::min<double>(failures - 1, 2147483647.0);
  const double delay = backoff.first.as_seconds() * std::pow(backoff.factor, exponent);
  // A timer is never handed a negative delay.
  return std::fmax(0.0, std::fmin(delay, backoff.limit.as_seconds()));
}

}  // namespace quorl
