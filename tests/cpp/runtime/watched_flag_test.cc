/*
 * Checks that tasks waiting on a flag or latch resume when it takes the value they wait for, and
 * at once if it already has it. The objects are passed to the coroutines by value, and the copies
 * share one state, so a change made on the test thread reaches them.
 */
#include <gtest/gtest.h>

#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "net/runtime/watched_flag.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

asio::awaitable<void> wait_for(WatchedFlag flag, bool value) { co_await flag.wait_for(value); }

TEST(WatchedFlag, WakesEveryWaiterForTheNewValue) {
  auto pool = start_pool();
  WatchedFlag flag;
  std::vector<Task> for_true;
  for (int i = 0; i < 3; ++i) for_true.push_back(spawn(pool->context(), wait_for(flag, true)));
  Task for_false_again = spawn(pool->context(), wait_for(flag, false));
  run(*pool, for_false_again.join());  // already false: at once
  // Lets the three tasks park first, so that set() has to wake them all rather than be seen on
  // arrival.
  run(*pool, sleep_for(Duration::from_millis(10)));
  for (const Task& task : for_true) EXPECT_FALSE(task.finished());
  flag.set(true);
  for (const Task& task : for_true) run(*pool, task.join());
  EXPECT_TRUE(flag.get());
}

TEST(WatchedFlag, GoesBothWays) {
  auto pool = start_pool();
  WatchedFlag flag(true);
  Task for_false = spawn(pool->context(), wait_for(flag, false));
  flag.set(true);  // no change: nobody wakes
  run(*pool, sleep_for(Duration::from_millis(10)));
  EXPECT_FALSE(for_false.finished());
  flag.set(false);
  run(*pool, for_false.join());
}

TEST(Latch, AWaitAfterTheOpeningReturnsAtOnce) {
  auto pool = start_pool();
  Latch latch;
  // The latch is a parameter, not a capture: the lambda object is gone after this statement, while
  // the coroutine frame keeps its own copy of a parameter.
  Task early = spawn(pool->context(), [](Latch latch) -> asio::awaitable<void> {
    co_await latch.wait();
  }(latch));
  latch.open();
  latch.open();
  run(*pool, early.join());
  run(*pool, latch.wait());
  EXPECT_TRUE(latch.is_open());
}

}  // namespace
}  // namespace quorl
