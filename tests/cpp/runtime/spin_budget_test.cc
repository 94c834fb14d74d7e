/*
 * Checks how a lane's polling budget adapts to its idle times. Each table row gives a series of
 * idle times and the budget expected after the last one.
 */
#include "net/runtime/spin_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quorl {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The budget after a series of parks, each woken the given time after the
// lane's last piece of work.
TEST(SpinBudget, FollowsTheGapsBetweenPiecesOfWork) {
  struct Case {
    const char* what;
    std::vector<nanoseconds> parks;
    // Several rows are written in terms of kLimit and follow a change to it, but the zero and the
    // 50 µs are fixed. Halving alone would not reach that zero: seven halvings of even 50 µs leave
    // about 390 ns.
    nanoseconds budget;
  };
  const std::vector<Case> cases = {
      {"a fresh lane polls up to the limit", {}, SpinBudget::kLimit},
      {"one long idle halves it", {milliseconds(1)}, SpinBudget::kLimit / 2},
      {"a lane whose work comes seldom stops polling",
       std::vector<nanoseconds>(7, milliseconds(50)), nanoseconds::zero()},
      {"a short gap after that covers itself with a margin",
       {milliseconds(50), milliseconds(50), milliseconds(50), milliseconds(50), milliseconds(50),
        milliseconds(50), milliseconds(50), microseconds(40)},
       microseconds(50)},
      {"a gap within the limit never shrinks it",
       {milliseconds(1), microseconds(10)}, SpinBudget::kLimit / 2},
      {"it never passes the limit", {SpinBudget::kLimit, microseconds(90)}, SpinBudget::kLimit},
  };
  for (const Case& c : cases) {
    // A new budget per row, so every series starts from the limit.
    SpinBudget budget;
    for (nanoseconds idle : c.parks) budget.parked(idle);
    EXPECT_EQ(budget.current(), c.budget) << c.what;
  }
}

}  // namespace
}  // namespace quorl
