/*
 * Runs small coroutines as tasks on a worker pool and checks how they end: by finishing, by an
 * abort or by an exception. The test thread spawns a task, steers it through a latch or abort(),
 * waits for it by running join() on the pool, and only then reads the outcome. Shared counters and
 * flags show how far a coroutine got.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "net/runtime/watched_flag.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

// Far longer than a test may take, so a task sleeping this long ends only through its abort.
constexpr Duration kHour{3600, 0};

asio::awaitable<void> sleep_then_set(Duration sleep, std::shared_ptr<std::atomic<bool>> reached) {
  co_await sleep_for(sleep);
  *reached = true;
}

TEST(Task, JoinWaitsForTheEnd) {
  auto pool = start_pool();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  Task task = spawn(pool->context(), sleep_then_set(Duration::from_millis(20), reached));
  run(*pool, task.join());
  EXPECT_TRUE(*reached);
  EXPECT_TRUE(task.finished());
  // A join after the end returns at once.
  run(*pool, task.join());
}

TEST(Task, AbortEndsAWaitingTaskAtItsSuspensionPoint) {
  auto pool = start_pool();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  Task task = spawn(pool->context(), sleep_then_set(kHour, reached));
  // The task counts as alive as soon as spawn returns, whether or not its coroutine has begun.
  EXPECT_EQ(pool->alive_tasks(), 1u);
  task.abort();
  run(*pool, task.join());
  EXPECT_FALSE(*reached);
  EXPECT_EQ(pool->alive_tasks(), 0u);
  task.abort();  // an ended task ignores it
}

asio::awaitable<void> wait_then_throw(Latch go) {
  co_await go.wait();
  throw std::runtime_error("a fault in a task");
}

asio::awaitable<void> wait_on(Latch latch) { co_await latch.wait(); }

// A task that throws ends alone: the workers keep running the other tasks.
TEST(Task, AnExceptionEndsOnlyItsTask) {
  // With a single worker, an exception that escaped the failing task would also stop the thread
  // the waiting one needs.
  auto pool = start_pool(1);
  Latch go;
  Latch other;
  Task failing = spawn(pool->context(), wait_then_throw(go));
  Task waiting = spawn(pool->context(), wait_on(other));
  // The closed latch holds the task before its throw, so this check cannot race with it.
  EXPECT_FALSE(failing.failure());
  go.open();
  run(*pool, failing.join());
  EXPECT_EQ(failing.failure(), "a fault in a task");
  EXPECT_FALSE(waiting.finished());
  other.open();
  run(*pool, waiting.join());
  EXPECT_FALSE(waiting.failure());
}

// What an aborted task throws as it unwinds is no failure of its own.
TEST(Task, AnAbortedTaskHasNoFailure) {
  auto pool = start_pool();
  Task task = spawn(pool->context(), sleep_then_set(kHour, std::make_shared<std::atomic<bool>>()));
  // Copies refer to the same task: the abort through one shows in the other.
  Task copy = task;
  copy.abort();
  run(*pool, task.join());
  EXPECT_TRUE(task.aborted());
  EXPECT_FALSE(task.failure());
}

asio::awaitable<void> count_turns(std::shared_ptr<int> turns, int count) {
  for (int i = 0; i < count; ++i) {
    ++*turns;  // not atomic: the shared lane serialises the two tasks
    // Suspending after each increment gives the other task its turns in between.
    co_await sleep_for(Duration{0, 1000});
  }
}

TEST(Task, TasksOnOneLaneNeverRunAtOnce) {
  auto pool = start_pool(4);
  auto turns = std::make_shared<int>(0);
  // One executor is taken and used for both spawns, since a second call to context() may hand out
  // another lane. On two lanes the plain increments could collide and the sum fall short of 500 +
  // 500.
  const LaneExecutor lane = pool->context().get_executor();
  Task first = spawn(lane, count_turns(turns, 500));
  Task second = spawn(lane, count_turns(turns, 500));
  run(*pool, first.join());
  run(*pool, second.join());
  EXPECT_EQ(*turns, 1000);
}

}  // namespace
}  // namespace quorl
