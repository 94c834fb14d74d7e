#include "net/runtime/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include "net/runtime/lane_idle.h"
#include "net/runtime/lane_watch.h"
#include "net/runtime/spin_budget.h"
#include "net/runtime/task.h"

namespace quorl {

namespace {

// How long aborted tasks get to unwind before the threads stop anyway.
constexpr std::chrono::seconds kUnwindLimit{2};

std::atomic<uint64_t> unfinished_pools{0};

// Pauses of the processor between two polls of a lane that waits for work,
// and between two looks at the permits of its parked Doorbells within them.
constexpr int kRelaxesPerPoll = 64;
constexpr int kRelaxesPerLook = 8;

// The most handlers a lane runs between two runs of its idle work: a lane
// that always has work ready still flushes its connections.
constexpr size_t kHandlersBetweenIdle = 64;

// Runs the handlers that are ready, up to kHandlersBetweenIdle; how many ran.
// A lane that watches its tasks' permits wakes the notified ones after each
// handler: a wake that waited for the whole run of handlers would come
// later than the eventfd's, which the reactor hands over between them.
size_t run_ready(asio::io_context& context, LaneWatch* watch = nullptr) {
  size_t ran = 0;
  while (ran < kHandlersBetweenIdle && context.poll_one() > 0) {
    ++ran;
    if (watch != nullptr) watch->wake_notified();
  }
  return ran;
}

// Runs the lane until it stops. After each piece of work the lane polls for
// more, within its spin budget, before it parks in the reactor's wait. Each
// time it finds nothing ready, it first runs its idle work. While it is
// awake it wakes the tasks that other threads notified (see LaneWatch).
// `one_core`: the process may run on one core only, so the loop's thread,
// which makes the lane's next command, cannot run while the lane holds it.
void run_lane(asio::io_context& context, SpinBudget& budget, LaneIdle& idle, LaneWatch& watch,
              bool one_core) {
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  for (;;) {
    watch.wake_notified();
    if (const size_t ran = run_ready(context, &watch); ran > 0) {
      if (ran == kHandlersBetweenIdle) idle.run();
      last_work = Clock::now();
      continue;
    }
    if (idle.run()) {
      last_work = Clock::now();
      continue;
    }
    if (context.stopped()) return;
    if (Clock::now() - last_work < budget.current()) {
      // Pauses between polls, as each poll is a system call and takes the
      // lane's lock: up to a few microseconds, as processors differ. Then
      // the core goes to any thread waiting for it: on cores shared with
      // the loop's thread or another process, the thread that makes the
      // next piece of work may be that one, and a lane that kept polling
      // would hold it off until the budget ran out. A command that another
      // thread gives a Doorbell parked here ends the pauses at once: it
      // waited out the rest of them and the yield, a few microseconds on
      // the way of every ask. On one core the pauses would only keep the
      // loop's thread from making that command: the lane yields at once.
      if (one_core) {
        sched_yield();
        continue;
      }
      bool notified = false;
      for (int i = 1; i <= kRelaxesPerPoll && !notified; ++i) {
        relax_while_polling();
        if (i % kRelaxesPerLook == 0) notified = watch.any_notified();
      }
      if (!notified) sched_yield();
      continue;
    }
    if (!watch.may_block()) continue;
    const size_t ran = context.run_one();
    watch.awake();
    if (ran == 0) return;
    const auto woken = Clock::now();
    budget.parked(woken - last_work);
    last_work = woken;
  }
}

// A handler that throws ends the run; the worker goes back to its work rather
// than end the process. Tasks never get here: co_spawn catches for them.
void run_worker(asio::io_context& context, bool one_core) {
  SpinBudget budget;
  LaneIdle idle;
  const LaneIdle::Scope scope(idle);
  LaneWatch watch;
  const LaneWatch::Scope watching(watch);
  for (;;) {
    try {
      run_lane(context, budget, idle, watch, one_core);
      // What is left is dropped with the lane, before its io_context.
      idle.clear();
      return;
    } catch (...) {
    }
  }
}

// The processor cores this process may run on; 1 when none can be told.
size_t usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
    return static_cast<size_t>(CPU_COUNT(&cores));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// One thread and the io_context it runs alone.
struct WorkerPool::Lane {
  // The hint lets Asio run handlers posted from the lane's own thread without
  // waking anyone; other threads still post under its lock.
  Lane() : context(1), work(asio::make_work_guard(context)) {
    // A timer's service starts the lane's reactor now, with its descriptors,
    // rather than at the first timer or socket, when descriptors may be
    // short.
    asio::steady_timer starts_the_reactor(context);
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

struct WorkerPool::Threads {
  explicit Threads(size_t count) {
    lanes.reserve(count);
    for (size_t i = 0; i < count; ++i) lanes.push_back(std::make_unique<Lane>());
    ++unfinished_pools;
  }
  ~Threads() { --unfinished_pools; }

  // Aborts the tasks, stops the lanes and joins the threads; the lanes go
  // with this record.
  void stop() {
    for (auto& lane : lanes) asio::use_service<TaskRegistry>(lane->context).abort_all();
    const auto give_up = std::chrono::steady_clock::now() + kUnwindLimit;
    for (auto& lane : lanes) {
      const auto left = std::max(give_up - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      asio::use_service<TaskRegistry>(lane->context).wait_until_idle(left);
    }
    for (auto& lane : lanes) {
      lane->work.reset();
      lane->context.stop();
    }
    for (auto& lane : lanes) {
      if (lane->thread.joinable()) lane->thread.join();
    }
  }

  bool running_on_a_lane() const {
    for (const auto& lane : lanes) {
      if (lane->context.get_executor().running_in_this_thread()) return true;
    }
    return false;
  }

  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<size_t> next{0};
};

Result<std::shared_ptr<WorkerPool>, std::string> WorkerPool::start(std::optional<size_t> threads) {
  const size_t cores = usable_cores();
  const size_t count = threads.value_or(cores);
  if (count == 0) return fail(std::string(kNoThreads));
  const bool one_core = cores == 1;
  std::unique_ptr<Threads> pool;
  try {
    pool = std::make_unique<Threads>(count);
    for (auto& lane : pool->lanes) {
      lane->thread =
          std::thread([context = &lane->context, one_core] { run_worker(*context, one_core); });
    }
  } catch (const std::system_error& error) {
    if (pool) pool->stop();
    return fail(error.code().message());
  } catch (const std::bad_alloc&) {
    if (pool) pool->stop();
    return fail(std::generic_category().message(ENOMEM));
  } catch (const std::length_error&) {
    // More threads than a vector can list.
    if (pool) pool->stop();
    return fail(std::generic_category().message(ENOMEM));
  }
  return std::shared_ptr<WorkerPool>(new WorkerPool(std::move(pool)));
}

WorkerPool::WorkerPool(std::unique_ptr<Threads> threads) : threads_(std::move(threads)) {}

WorkerPool::~WorkerPool() {
  if (!threads_->running_on_a_lane()) {
    threads_->stop();
    return;
  }
  // A worker cannot join itself: a thread of its own finishes the shutdown
  // once this worker has returned to the context and seen it stop.
  Threads* threads = threads_.release();
  try {
    std::thread([threads] {
      threads->stop();
      delete threads;
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to finish on, the workers are only stopped; the
    // record stays, as joining here would wait forever.
    for (auto& lane : threads->lanes) {
      lane->context.stop();
      lane->thread.detach();
    }
  }
}

asio::io_context& WorkerPool::context() {
  const size_t turn = threads_->next.fetch_add(1, std::memory_order_relaxed);
  return threads_->lanes[turn % threads_->lanes.size()]->context;
}

size_t WorkerPool::thread_count() const { return threads_->lanes.size(); }

uint64_t WorkerPool::unfinished() { return unfinished_pools.load(); }

uint64_t WorkerPool::alive_tasks() const {
  uint64_t alive = 0;
  for (const auto& lane : threads_->lanes) {
    alive += asio::use_service<TaskRegistry>(lane->context).alive();
  }
  return alive;
}

}  // namespace quorl
