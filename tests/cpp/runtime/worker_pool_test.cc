#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "net/runtime/lane_idle.h"
#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "net/runtime/worker_pool.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

TEST(WorkerPool, RefusesZeroThreads) {
  auto pool = WorkerPool::start(0);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error(), "threads is 0, and the transport needs at least one");
}

TEST(WorkerPool, WithoutACountStartsOneThreadPerCoreItMayRunOn) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  auto defaulted = WorkerPool::start(std::nullopt);
  ASSERT_TRUE(defaulted.ok());
  EXPECT_EQ(defaulted.value()->thread_count(), static_cast<size_t>(CPU_COUNT(&cores)));
}

// Each lane runs on one thread of its own, whatever is posted to it, and the
// lanes are handed out in turn.
TEST(WorkerPool, EachLaneRunsOnOneThreadOfItsOwn) {
  auto pool = start_pool(3);
  std::mutex mutex;
  std::vector<std::set<std::thread::id>> seen(6);
  std::atomic<int> left = 600;
  std::promise<void> all_done;
  for (size_t lane = 0; lane < seen.size(); ++lane) {
    asio::io_context& context = pool->context();
    for (int i = 0; i < 100; ++i) {
      asio::post(context, [&, lane] {
        {
          std::lock_guard lock(mutex);
          seen[lane].insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (--left == 0) all_done.set_value();
      });
    }
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::set<std::thread::id> threads;
  for (size_t lane = 0; lane < seen.size(); ++lane) {
    ASSERT_EQ(seen[lane].size(), 1u) << "lane " << lane;
    threads.insert(*seen[lane].begin());
    EXPECT_EQ(seen[lane], seen[lane % 3]) << "lane " << lane;
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

// Records the order of a lane's handlers and its idle work.
struct IdleRecorder : LaneIdle::Work {
  void on_lane_idle() override {
    order->push_back("idle");
    done->set_value();
  }
  std::vector<std::string>* order;
  std::promise<void>* done;
};

// Work deferred to the lane's idle moment runs on the lane's thread once the
// handlers that were ready, and those they posted, have run; a thread
// outside the pool has no lane. Whether the lane polls (several cores) or
// parks (one core), alike.
TEST(WorkerPool, IdleWorkRunsOnceNothingElseIsReady) {
  EXPECT_EQ(LaneIdle::here(), nullptr);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  for (const bool one_core : {false, true}) {
    SCOPED_TRACE(one_core);
    if (one_core) {
      // The pool's threads inherit this thread's single core.
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &all)) {
          CPU_SET(core, &one);
          break;
        }
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    auto pool = start_pool(1);
    if (one_core) {
      ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    }
    asio::io_context& lane = pool->context();
    std::vector<std::string> order;
    std::promise<void> done;
    auto recorder = std::make_shared<IdleRecorder>();
    recorder->order = &order;
    recorder->done = &done;
    asio::post(lane, [&] {
      LaneIdle* idle = LaneIdle::here();
      EXPECT_NE(idle, nullptr);
      order.push_back("first");
      if (idle != nullptr) idle->defer(recorder);
      asio::post(lane, [&] {
        order.push_back("posted");
        asio::post(lane, [&] { order.push_back("posted again"); });
      });
    });
    ASSERT_EQ(done.get_future().wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "posted", "posted again", "idle"}));
  }
}

// A handler that throws, whether the lane is polling or parked when it comes,
// leaves the lane running the handlers behind it.
TEST(WorkerPool, AHandlerThatThrowsLeavesItsLaneRunning) {
  auto pool = start_pool(1);
  asio::io_context& context = pool->context();
  for (int round = 0; round < 2; ++round) {
    std::promise<void> ran;
    asio::post(context, [] { throw std::runtime_error("a handler fails"); });
    asio::post(context, [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Long past the polling budget: the second round finds the lane parked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The last holder may let go on one of the pool's own threads; the pool's
// tasks are aborted and nothing waits forever.
constexpr Duration kOneHour{3600, 0};

// Waits until spawn has returned on the test's thread (its strand object must
// be gone before the pool ends), then lets go of the last holder.
asio::awaitable<void> let_go_then_sleep(std::shared_ptr<WorkerPool> last,
                                        std::shared_future<void> spawned) {
  spawned.wait();
  last.reset();
  co_await sleep_for(kOneHour);
}

TEST(WorkerPool, EndsWhenTheLastHolderLetsGoOnAWorker) {
  const uint64_t unfinished_before = WorkerPool::unfinished();
  auto pool = start_pool(1);
  std::promise<void> spawned;
  asio::io_context& context = pool->context();
  spawn(context, let_go_then_sleep(std::move(pool), spawned.get_future().share()));
  spawned.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (WorkerPool::unfinished() > unfinished_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(WorkerPool::unfinished(), unfinished_before);
}

// Counts the frames that unwound.
struct CountEnd {
  std::shared_ptr<std::atomic<int>> ended;
  ~CountEnd() { ++*ended; }
};

asio::awaitable<void> sleep_an_hour(std::shared_ptr<std::atomic<int>> ended) {
  CountEnd count{std::move(ended)};
  co_await sleep_for(kOneHour);
}

TEST(WorkerPool, AbortsItsTasksOnEveryLaneWhenItEnds) {
  auto pool = start_pool(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 5; ++i) spawn(pool->context(), sleep_an_hour(ended));
  EXPECT_EQ(pool->alive_tasks(), 5u);
  pool.reset();
  EXPECT_EQ(ended->load(), 5);
}

}  // namespace
}  // namespace quorl
