#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "net/runtime/alarm.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

SteadyInstant soon() { return deadline_after(Duration::from_millis(10)); }

SteadyInstant within_patience() {
  return SteadyClock::now() + testing::kHangLimit;
}

// An earlier instant moves the alarm, a later one does not delay it, it
// arms again once it has rung, and a wait it gave up rings nothing.
asio::awaitable<void> ring_by_the_earliest(WakePermit permit) {
  Alarm alarm(co_await asio::this_coro::executor, permit);
  const SteadyInstant late = deadline_after(Duration{3600, 0});
  alarm.ring_by(late);
  alarm.ring_by(soon());
  EXPECT_TRUE(co_await permit.wait_until(within_patience()));
  alarm.ring_by(soon());
  alarm.ring_by(late);
  EXPECT_TRUE(co_await permit.wait_until(within_patience()));
  alarm.ring_by(soon());
  EXPECT_TRUE(co_await permit.wait_until(within_patience()));
  EXPECT_FALSE(co_await permit.wait_until(deadline_after(Duration::from_millis(30))));
}

TEST(Alarm, RingsByTheEarliestInstantAskedFor) {
  auto pool = start_pool();
  run(*pool, ring_by_the_earliest(WakePermit()));
}

}  // namespace
}  // namespace quorl
