/*
 * Checks that civil_from_days and days_from_civil undo each other, with day 0 at 1970-01-01, on
 * hand-picked dates and on each day of the years 1 to 9999.
 */
#include "core/base/civil_time.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(CivilTimeTest, KnownDates) {
  const struct {
    int64_t days, year, month, day;
  } cases[] = {
      {0, 1970, 1, 1},     {-1, 1969, 12, 31},     {19783, 2024, 3, 1},
      {11016, 2000, 2, 29}, {-719162, 1, 1, 1},    {2932896, 9999, 12, 31},
      {-25508, 1900, 3, 1}, {-25509, 1900, 2, 28},
  };
  for (const auto& c : cases) {
    const CivilDate date = civil_from_days(c.days);
    EXPECT_EQ(date.year, c.year) << c.days;
    EXPECT_EQ(date.month, c.month) << c.days;
    EXPECT_EQ(date.day, c.day) << c.days;
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
  }
}

TEST(CivilTimeTest, EveryDayOfTheSupportedYearsRoundTrips) {
  int64_t previous_day = 0;
  for (int64_t days = -719162; days <= 2932896; ++days) {
    const CivilDate date = civil_from_days(days);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
    // The round trip alone would also pass for two functions that share a mistake, so successive
    // dates must advance by one day or restart at 1. previous_day starts at 0 to let the first
    // date pass.
    ASSERT_TRUE(date.day == previous_day + 1 || date.day == 1) << days;
    previous_day = date.day;
  }
}

}  // namespace
}  // namespace quorl
