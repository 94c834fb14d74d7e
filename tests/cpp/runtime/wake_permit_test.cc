/*
 * Checks that a wake permit remembers one wake, and that timeouts, clears and aborted waits leave
 * it usable. Most tests call notify() first and then wait with a deadline, so the boolean result
 * tells whether a permit was stored. The last one has a separate thread and a pool task hand wakes
 * over in lockstep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "net/runtime/wake_permit.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

TEST(WakePermit, AWakeBeforeTheWaitIsKept) {
  auto pool = start_pool();
  WakePermit permit;
  permit.notify();
  run(*pool, permit.wait());
}

TEST(WakePermit, StoresOnePermitOnly) {
  auto pool = start_pool();
  WakePermit permit;
  permit.notify();
  permit.notify();
  EXPECT_TRUE(run(*pool, permit.wait_until(deadline_after(Duration::from_millis(1)))));
  // The first wait used up the only permit, so the second notify() must have merged into it and
  // this wait runs to its deadline.
  EXPECT_FALSE(run(*pool, permit.wait_until(deadline_after(Duration::from_millis(20)))));
}

TEST(WakePermit, AWaitPastItsDeadlineLeavesTheNextPermit) {
  auto pool = start_pool();
  WakePermit permit;
  EXPECT_FALSE(run(*pool, permit.wait_until(SteadyClock::now())));
  permit.notify();
  EXPECT_TRUE(run(*pool, permit.wait_until(SteadyInstant::max())));
}

TEST(WakePermit, ClearDropsTheStoredPermitButNotALaterOne) {
  auto pool = start_pool();
  WakePermit permit;
  permit.notify();
  permit.clear();
  EXPECT_FALSE(run(*pool, permit.wait_until(deadline_after(Duration::from_millis(20)))));
  // Clearing an empty permit must leave no mark that would swallow the notify() after it.
  permit.clear();
  permit.notify();
  // A stored permit counts even though the deadline has passed by the time the wait looks.
  EXPECT_TRUE(run(*pool, permit.wait_until(SteadyClock::now())));
}

asio::awaitable<void> wait_forever(WakePermit permit) { co_await permit.wait(); }

TEST(WakePermit, AnAbortedWaiterDoesNotTakeTheNextPermit) {
  auto pool = start_pool();
  WakePermit permit;
  Task waiter = spawn(pool->context(), wait_forever(permit));
  // Gives the waiter time to park, so that the abort meets a wait in progress. Were it still
  // registered afterwards, the notify() below could go to it and be lost.
  run(*pool, sleep_for(Duration::from_millis(10)));
  waiter.abort();
  run(*pool, waiter.join());
  permit.notify();
  EXPECT_TRUE(run(*pool, permit.wait_until(SteadyClock::now())));
}

asio::awaitable<void> take_permit_wakes(WakePermit permit, int count,
                                 std::shared_ptr<std::atomic<int>> taken) {
  for (int i = 0; i < count; ++i) {
    co_await permit.wait();
    ++*taken;
  }
}

// A thread that wakes the waiter and waits for it to take each wake, racing
// the waiter's parking: a lost wake would hang the test.
TEST(WakePermit, NoWakeIsLostAcrossThreads) {
  auto pool = start_pool(4);
  WakePermit permit;
  constexpr int kRounds = 5000;
  auto taken = std::make_shared<std::atomic<int>>(0);
  Task waiter = spawn(pool->context(), take_permit_wakes(permit, kRounds, taken));
  std::thread waker([&] {
    const auto give_up = SteadyClock::now() + testing::kHangLimit;
    for (int i = 0; i < kRounds; ++i) {
      // The next wake is sent only once this one is counted, for i = 0 when taken reaches 1.
      // Unpaced wakes would merge into one permit, and the waiter would never reach kRounds.
      permit.notify();
      while (taken->load() <= i && SteadyClock::now() < give_up) std::this_thread::yield();
    }
  });
  waker.join();
  run(*pool, waiter.join());
  EXPECT_EQ(taken->load(), kRounds);
}

}  // namespace
}  // namespace quorl
