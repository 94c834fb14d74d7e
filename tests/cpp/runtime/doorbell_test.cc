// The Doorbell: a task waiting on a ringing permit, woken by other threads
// through its eventfd.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime/doorbell.h"
#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "net/runtime/wake_permit.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

// Takes `count` wakes through a Doorbell, counting each.
asio::awaitable<void> take_rings(WakePermit permit, int count,
                                 std::shared_ptr<std::atomic<int>> taken) {
  Doorbell doorbell(co_await asio::this_coro::executor, std::move(permit));
  for (int i = 0; i < count; ++i) {
    co_await doorbell.wait();
    ++*taken;
  }
}

// The same, waiting on the permit itself rather than through a Doorbell.
asio::awaitable<void> take_wakes(WakePermit permit, int count,
                                 std::shared_ptr<std::atomic<int>> taken) {
  for (int i = 0; i < count; ++i) {
    co_await permit.wait();
    ++*taken;
  }
}

// A thread outside the pool wakes the waiter and waits for it to take each
// wake, racing the waiter's parking; then the same with a burst of wakes
// that may pile up. A lost wake would hang the test. Over a plain permit the
// Doorbell waits as the permit does; a coroutine may also wait on a ringing
// permit itself, which its notify must then look for.
TEST(Doorbell, NoWakeFromAnotherThreadIsLost) {
  enum class Waiter { kRingingDoorbell, kPlainDoorbell, kCoroutineOnRinging };
  for (const Waiter kind :
       {Waiter::kRingingDoorbell, Waiter::kPlainDoorbell, Waiter::kCoroutineOnRinging}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto pool = start_pool(2);
    WakePermit permit = kind == Waiter::kPlainDoorbell ? WakePermit() : WakePermit::ringing();
    constexpr int kRounds = 5000;
    auto taken = std::make_shared<std::atomic<int>>(0);
    Task waiter = spawn(pool->context(),
                        kind == Waiter::kCoroutineOnRinging
                            ? take_wakes(permit, kRounds + 1, taken)
                            : take_rings(permit, kRounds + 1, taken));
    std::thread waker([&] {
      const auto give_up = SteadyClock::now() + testing::kHangLimit;
      for (int i = 0; i < kRounds; ++i) {
        permit.notify();
        while (taken->load() <= i && SteadyClock::now() < give_up) std::this_thread::yield();
      }
      for (int i = 0; i < 1000; ++i) permit.notify();
    });
    waker.join();
    run(*pool, waiter.join());
    EXPECT_EQ(taken->load(), kRounds + 1);
  }
}

TEST(Doorbell, AWakeBeforeTheWaitIsKeptAndAnAbortedWaitEnds) {
  auto pool = start_pool(1);
  WakePermit permit = WakePermit::ringing();
  permit.notify();
  auto taken = std::make_shared<std::atomic<int>>(0);
  run(*pool, take_rings(permit, 1, taken));
  EXPECT_EQ(taken->load(), 1);

  Task waiter = spawn(pool->context(), take_rings(permit, 1, taken));
  run(*pool, sleep_for(Duration::from_millis(10)));
  waiter.abort();
  run(*pool, waiter.join());
  EXPECT_EQ(taken->load(), 1);
  // The permit still works after the aborted wait.
  permit.notify();
  run(*pool, take_rings(permit, 1, taken));
  EXPECT_EQ(taken->load(), 2);
}

// Wakes the waiter from its own lane, each time once the waiter took every
// wake before it, for `rounds` wakes or until `budget` has passed, unless
// the waiter has ended; returns the rounds it ran. A wake that the waiter
// does not take within half the hang limit fails the test, which then goes
// on to the abort.
asio::awaitable<int> wake_in_place(WakePermit permit, int rounds,
                                   std::chrono::steady_clock::duration budget, Task waiter,
                                   std::shared_ptr<std::atomic<int>> taken) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + budget;
  int round = 0;
  for (; round < rounds && !waiter.finished() && Clock::now() < end; ++round) {
    const int before = taken->load();
    permit.notify();
    const auto give_up = Clock::now() + testing::kHangLimit / 2;
    while (taken->load() == before && !waiter.finished()) {
      if (Clock::now() >= give_up) {
        ADD_FAILURE() << "the waiter took no wake for " << (testing::kHangLimit / 2).count()
                      << " s after " << round << " rounds";
        co_return round;
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_return round;
}

// A task on the waiter's own lane wakes it in place, without the eventfd,
// while a thread outside rings it through the eventfd: no wake in place is
// lost (the lane would wait for it forever), none is taken for an abort
// (the waiter would end early), and an abort after them still ends the
// wait. The rounds stop after a few seconds, however slowly a loaded
// machine runs them under a sanitizer.
TEST(Doorbell, WakesInPlaceAndFromAnotherThreadMixWithoutLossAndAnAbortStillEnds) {
  auto pool = start_pool(1);
  WakePermit permit = WakePermit::ringing();
  auto taken = std::make_shared<std::atomic<int>>(0);
  Task waiter = spawn(pool->context(), take_rings(permit, INT_MAX, taken));
  std::atomic<bool> done{false};
  // The ringer pauses between rings: one that gives the permit again before
  // the waiter parks (as under a slow sanitizer) has the waiter take its
  // wakes in a loop that never parks, and the lane never runs the wakes in
  // place.
  std::thread ringer([&] {
    while (!done.load()) {
      permit.notify();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const int rounds = run(*pool, wake_in_place(permit, 20000, std::chrono::seconds(5), waiter, taken));
  done.store(true);
  ringer.join();
  EXPECT_GT(rounds, 0);
  EXPECT_FALSE(waiter.finished());
  waiter.abort();
  run(*pool, waiter.join());
  EXPECT_FALSE(waiter.failure());
  EXPECT_GE(taken->load(), rounds);
}

// A thread outside the pool wakes the waiter after pauses from none to
// well past the lane's polling budget, each once the waiter took the wake
// before: wakes that find the lane polling, and so go by the permit alone
// (a lost one would hang the test), mix with wakes that race the lane
// going to block, and with wakes through the eventfd of a blocked lane.
TEST(Doorbell, NoWakeIsLostWhileTheLaneGoesFromPollingToBlocking) {
  auto pool = start_pool(2);
  WakePermit permit = WakePermit::ringing();
  constexpr int kRounds = 3000;
  auto taken = std::make_shared<std::atomic<int>>(0);
  Task waiter = spawn(pool->context(), take_rings(permit, kRounds, taken));
  std::thread waker([&] {
    const auto give_up = SteadyClock::now() + testing::kHangLimit;
    for (int i = 0; i < kRounds; ++i) {
      const auto pause = std::chrono::microseconds(i % 300);
      for (const auto until = SteadyClock::now() + pause; SteadyClock::now() < until;) {
      }
      permit.notify();
      while (taken->load() <= i && SteadyClock::now() < give_up) std::this_thread::yield();
    }
  });
  waker.join();
  run(*pool, waiter.join());
  EXPECT_EQ(taken->load(), kRounds);
}

// A coroutine may still wait on a ringing permit itself.
TEST(Doorbell, ARingingPermitWakesAPlainWaiter) {
  auto pool = start_pool(1);
  WakePermit permit = WakePermit::ringing();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    permit.notify();
  });
  EXPECT_TRUE(run(*pool, permit.wait_until(SteadyInstant::max())));
  waker.join();
}

}  // namespace
}  // namespace quorl
