#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/steady_timer.hpp>

#include "net/runtime/clock.h"
#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "net/runtime/wake_permit.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

TEST(Clock, DurationsSaturate) {
  EXPECT_EQ(to_steady(Duration{1, 5}), std::chrono::nanoseconds(1000000005));
  EXPECT_EQ(to_steady(Duration::max()), SteadyClock::duration::max());
  EXPECT_EQ(to_steady(Duration{9223372036, 854775808}), SteadyClock::duration::max());
  EXPECT_EQ(to_steady(Duration{9223372036, 854775807}), SteadyClock::duration::max());
  const SteadyInstant now = SteadyClock::now();
  EXPECT_EQ(instant_after(now, Duration{}), now);
  EXPECT_EQ(instant_after(now, Duration{86400ull * 365 * 1000, 0}), SteadyInstant::max());
  EXPECT_EQ(instant_after(now, Duration::max()), SteadyInstant::max());
}

// A timer set to the end of time waits (it does not fire at once) and can be
// aborted.
TEST(Sleep, AnEndlessSleepWaitsUntilAborted) {
  auto pool = start_pool();
  Task sleeper = spawn(pool->context(), sleep_for(Duration::max()));
  run(*pool, sleep_for(Duration::from_millis(20)));
  EXPECT_FALSE(sleeper.finished());
  sleeper.abort();
  run(*pool, sleeper.join());
}

asio::awaitable<int> value_after(Duration delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

asio::awaitable<int> fail_after(Duration delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("failed");
}

TEST(WithTimeout, GivesTheValueOrNothing) {
  auto pool = start_pool();
  EXPECT_EQ(run(*pool, with_timeout(Duration{5, 0}, value_after(Duration{}, 4))), 4);
  EXPECT_EQ(run(*pool, with_timeout(Duration::from_millis(5), value_after(Duration{5, 0}, 4))),
            std::nullopt);
  EXPECT_TRUE(run(*pool, with_timeout(Duration{5, 0}, sleep_for(Duration{}))));
  EXPECT_FALSE(run(*pool, with_timeout(Duration::from_millis(5), sleep_for(Duration{5, 0}))));
}

// An operation that fails is reported at once, not when the deadline fires.
TEST(WithTimeout, AFailureShowsBeforeTheDeadline) {
  auto pool = start_pool();
  const SteadyInstant start = SteadyClock::now();
  EXPECT_THROW(run(*pool, with_timeout(Duration{20, 0}, fail_after(Duration{}))), std::runtime_error);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(10));
}

// A value produced while the deadline fires is kept, not dropped: the permit
// the operation consumed comes back as its value.
asio::awaitable<bool> consume(WakePermit permit) {
  co_await permit.wait();
  co_return true;
}

TEST(WithTimeout, KeepsAValueThatRacedTheDeadline) {
  auto pool = start_pool();
  for (int i = 0; i < 200; ++i) {
    WakePermit permit;
    permit.notify();
    std::optional<bool> consumed = run(*pool, with_deadline(SteadyClock::now(), consume(permit)));
    const bool left = run(*pool, permit.wait_until(SteadyClock::now()));
    EXPECT_NE(consumed.has_value(), left);
  }
}

}  // namespace
}  // namespace quorl
