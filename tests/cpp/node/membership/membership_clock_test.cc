/*
 * Checks the conversion between steady-clock instants and seconds counted from a start instant, in
 * both directions. The first two tests take seconds_at and instant_at one at a time at their
 * edges; the third feeds the result of one into the other.
 */
#include "node/membership/membership_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const SteadyInstant kStart{seconds(1000)};

TEST(MembershipClock, SecondsSinceTheStartAndNeverBelowZero) {
  const MembershipClock clock(kStart);
  EXPECT_EQ(clock.seconds_at(kStart - seconds(5)), 0.0);
  EXPECT_EQ(clock.seconds_at(kStart), 0.0);
  EXPECT_EQ(clock.seconds_at(kStart + milliseconds(1500)), 1.5);
  // A double near 86400 has a spacing of about 1.5e-11, so one nanosecond after a full day must
  // still show.
  EXPECT_EQ(clock.seconds_at(kStart + seconds(86400) + nanoseconds(1)), 86400.000000001);
}

TEST(MembershipClock, DeadlinesSaturateAndNaNNeverComesDue) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SteadyInstant never = SteadyInstant::max();
  const struct {
    SteadyInstant start;
    double seconds;
    SteadyInstant expected;
  } cases[] = {
      {kStart, 2.25, kStart + milliseconds(2250)},
      {kStart, 0.0, kStart},
      {kStart, -3.0, kStart},
      {kStart, -inf, kStart},
      {kStart, nan, never},
      {kStart, inf, never},
      {kStart, 1e300, never},
      {kStart, Duration::max().as_seconds(), never},
      {kStart, 9.3e9, never},  // past the clock's 292 years
      {never - seconds(1), 2.0, never},
      {never - nanoseconds(1), 1e-9, never},
  };
  // The last two rows start so close to the largest instant that the plain sum would overflow; it
  // has to clamp there.
  for (const auto& c : cases) {
    EXPECT_EQ(MembershipClock(c.start).instant_at(c.seconds), c.expected) << c.seconds;
  }
}

TEST(MembershipClock, AnInstantSurvivesTheRoundTripToTheMicrosecond) {
  const MembershipClock clock(kStart);
  for (const nanoseconds elapsed : {nanoseconds(0), nanoseconds(123456789), nanoseconds(seconds(3600 * 24 * 365))}) {
    const SteadyInstant back = clock.instant_at(clock.seconds_at(kStart + elapsed));
    // At a year, 31536000 s, neighbouring doubles lie about 4 ns apart, so exact equality cannot
    // be asked for.
    EXPECT_LE(std::chrono::abs(back - (kStart + elapsed)), std::chrono::microseconds(1));
  }
}

}  // namespace
}  // namespace quorl
