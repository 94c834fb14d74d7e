/*
 * Checks that blocking jobs run on threads apart from the pool's workers, and that the coroutine
 * awaiting a job resumes on a worker. Tests hold a job back with a promise and release it when
 * they have seen what goes on meanwhile. A pool of one worker makes any blocking of that worker
 * visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/runtime/blocking_pool.h"
#include "net/runtime/os_random.h"
#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

asio::awaitable<bool> runs_elsewhere() {
  const auto worker = std::this_thread::get_id();
  const auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
  // The second comparison relies on the pool having a single worker.
  co_return job_thread != worker && std::this_thread::get_id() == worker;
}

TEST(BlockingPool, RunsJobsOffTheWorkersAndResumesOnThem) {
  auto pool = start_pool(1);
  EXPECT_TRUE(run(*pool, runs_elsewhere()));
}

asio::awaitable<int> wait_on_job(std::shared_future<void> release) {
  auto job = [release] {
    release.wait();
    return 1;
  };
  co_return co_await run_blocking(std::move(job));
}

// Blocked jobs take threads of their own: a second job runs while the first
// blocks, and the workers stay free.
TEST(BlockingPool, BlockedJobsDoNotHoldUpOthers) {
  auto pool = start_pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future is passed as a parameter, which the coroutine copies into its frame; a capture
  // would die with the temporary lambda.
  Task blocked = spawn(pool->context(), [](std::shared_future<void> released) -> asio::awaitable<void> {
    co_await wait_on_job(released);
  }(released));
  EXPECT_EQ(run(*pool, run_blocking([] { return 2; })), 2);
  EXPECT_FALSE(blocked.finished());
  release.set_value();
  run(*pool, blocked.join());
}

// An abort does not wait for the job it was waiting on.
TEST(BlockingPool, AnAbortedCallerReturnsWhileItsJobRuns) {
  auto pool = start_pool(1);
  std::promise<void> release;
  Task waiting = spawn(pool->context(), [](std::shared_future<void> released) -> asio::awaitable<void> {
    co_await wait_on_job(released);
  }(release.get_future().share()));
  run(*pool, sleep_for(Duration::from_millis(10)));
  waiting.abort();
  run(*pool, waiting.join());
  // The job is released only after the join, so the join cannot have depended on it.
  release.set_value();
}

TEST(OsRandom, DrawsDifferentValues) {
  EXPECT_NE(random_u64(), random_u64());
  EXPECT_NE(random_incarnation(), random_incarnation());
}

}  // namespace
}  // namespace quorl
