#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/backoff.h"

namespace quorl {
namespace {

constexpr Duration millis(uint64_t count) { return Duration::from_millis(count); }

TEST(GrowDelay, MultipliesUpToTheLimit) {
  const Backoff defaults{millis(100), millis(10'000), 2.0};
  EXPECT_EQ(grow_delay(defaults, millis(100)), millis(200));
  EXPECT_EQ(grow_delay(defaults, millis(8'000)), millis(10'000));
  EXPECT_EQ(grow_delay(defaults, millis(5'000)), millis(10'000));
  EXPECT_EQ(grow_delay(defaults, Duration{}), Duration{});
  EXPECT_EQ(grow_delay({millis(10), millis(1'000), 2.0}, millis(10)), millis(20));
  // At 1e9 seconds a double holds no nanoseconds: the delay is taken as a double.
  EXPECT_EQ(grow_delay({millis(10), Duration{5'000'000'000, 0}, 1.5}, Duration{1'000'000'000, 1}),
            (Duration{1'500'000'000, 0}));
}

TEST(GrowDelay, ProductsOutsideADurationGiveTheLimit) {
  const Duration limit = millis(10'000);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::pair<double, Duration> cases[] = {
      {-1.0, millis(1'000)},             // negative
      {nan, millis(1'000)},              // not a number
      {infinity, Duration{}},            // 0 × inf is not a number
      {infinity, millis(1)},             // too large
      {0x1p64, Duration{1, 0}},          // 2^64 seconds: too large
      {2.0, Duration::max()},            // too large
  };
  for (const auto& [factor, current] : cases) {
    EXPECT_EQ(grow_delay({millis(100), limit, factor}, current), limit) << factor;
  }
  // Below 2^64 seconds the product converts; then the limit applies.
  const Duration huge_limit = Duration::max();
  EXPECT_EQ(grow_delay({millis(100), huge_limit, 0x1p63}, Duration{1, 0}),
            (Duration{uint64_t{1} << 63, 0}));
}

TEST(GrowDelay, RoundsToTheNearestNanosecondTiesToEven) {
  const Backoff unlimited{Duration{}, Duration::max(), 1.0};
  // 2^-10 s is 976562.5 ns exactly: the tie goes to the even 976562.
  Backoff halving = unlimited;
  halving.factor = 0x1p-10;
  EXPECT_EQ(grow_delay(halving, Duration{1, 0}), (Duration{0, 976'562}));
  // 3 × 2^-11 s is 1464843.75 ns: rounds up.
  halving.factor = 3 * 0x1p-11;
  EXPECT_EQ(grow_delay(halving, Duration{1, 0}), (Duration{0, 1'464'844}));
  // 0.1 s × 3 is 0.30000000000000004 s: 300000000 ns.
  Backoff triple = unlimited;
  triple.factor = 3.0;
  EXPECT_EQ(grow_delay(triple, millis(100)), millis(300));
  // A tiny product is 0; one just under a second carries into the seconds.
  Backoff tiny = unlimited;
  tiny.factor = 1e-300;
  EXPECT_EQ(grow_delay(tiny, Duration{1, 0}), Duration{});
  Backoff almost = unlimited;
  almost.factor = 0.9999999999;
  EXPECT_EQ(grow_delay(almost, Duration{1, 0}), (Duration{1, 0}));
}

TEST(RestartDelay, DoublesFromFirstUpToTheLimit) {
  const Backoff defaults{millis(100), millis(10'000), 2.0};
  const std::pair<uint32_t, double> cases[] = {
      {1, 0.1}, {2, 0.2}, {3, 0.4}, {7, 6.4}, {8, 10.0}, {4294967295u, 10.0},
  };
  for (const auto& [failures, delay] : cases) {
    EXPECT_DOUBLE_EQ(restart_delay(defaults, failures), delay) << failures;
  }
  EXPECT_DOUBLE_EQ(restart_delay({millis(100), millis(10'000), 1.0}, 50), 0.1);
  EXPECT_DOUBLE_EQ(restart_delay({millis(100), millis(50), 2.0}, 1), 0.05);
  // Not a number: the limit; never a negative delay.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_DOUBLE_EQ(restart_delay({millis(100), millis(3'000), nan}, 2), 3.0);
  EXPECT_DOUBLE_EQ(restart_delay({millis(100), millis(3'000), -2.0}, 2), 0.0);
}

}  // namespace
}  // namespace quorl
