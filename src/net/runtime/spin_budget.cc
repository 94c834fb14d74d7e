#include "net/runtime/spin_budget.h"

#include <algorithm>

namespace quorl {

void SpinBudget::parked(std::chrono::nanoseconds idle) {
  if (idle <= kLimit) {
    // A little over the gap, so that the same gap next time ends in a poll.
    budget_ = std::min(kLimit, std::max(budget_, idle + idle / 4));
    return;
  }
  budget_ /= 2;
  if (budget_ < kFloor) budget_ = kZero;
}

}  // namespace quorl
