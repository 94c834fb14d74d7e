#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// What a child in a time namespace exits with when the machine does not
// let it make one.
constexpr int kNoTimeNamespace = 77;

// In a process whose boot clock runs 1000 s ahead of its monotonic clock, as
// after the machine was suspended that long: 0 when the clock reads the
// boot clock. Runs in a child of the test, and only async-signal-safe calls.
int clock_after_a_suspend() {
  if (unshare(CLONE_NEWTIME) != 0) return kNoTimeNamespace;
  // The offsets hold for the children that enter the namespace.
  const int offsets = open("/proc/self/timens_offsets", O_WRONLY);
  if (offsets < 0) return kNoTimeNamespace;
  const char kOffset[] = "boottime 1000 0";
  const bool written = write(offsets, kOffset, sizeof kOffset - 1) == static_cast<ssize_t>(sizeof kOffset - 1);
  close(offsets);
  if (!written) return kNoTimeNamespace;
  const pid_t inside = fork();
  if (inside < 0) return kNoTimeNamespace;
  if (inside == 0) {
    timespec monotonic{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    const auto ahead = SteadyClock::now().time_since_epoch() -
                       (std::chrono::seconds(monotonic.tv_sec) + std::chrono::nanoseconds(monotonic.tv_nsec));
    _exit(ahead >= std::chrono::seconds(999) && ahead < std::chrono::seconds(1001) ? 0 : 1);
  }
  int status = 0;
  if (waitpid(inside, &status, 0) != inside || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}

// The clock counts the time the machine was suspended, which the monotonic
// clock leaves out: a lease measured on it runs out during a suspend.
TEST(Clock, CountsTheTimeTheMachineWasSuspended) {
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) _exit(clock_after_a_suspend());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoTimeNamespace) GTEST_SKIP() << "this machine makes no time namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the clock did not count the suspend";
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
