// Running coroutines from a test's thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "net/runtime/worker_pool.h"

namespace quorl::testing {

// How long a test waits for a coroutine before it gives up on the run.
inline constexpr std::chrono::seconds kHangLimit{30};

inline std::shared_ptr<WorkerPool> start_pool(size_t threads = 4) {
  auto pool = WorkerPool::start(threads);
  if (!pool.ok()) {
    std::fprintf(stderr, "the worker pool did not start: %s\n", pool.error().c_str());
    std::abort();
  }
  return std::move(pool).value();
}

// Runs `body` on a strand of `pool` and returns its value. A body that hangs
// ends the test run: its frame may still point into the test.
template <class T>
T run(WorkerPool& pool, asio::awaitable<T> body) {
  std::future<T> done =
      asio::co_spawn(asio::make_strand(pool.context()), std::move(body), asio::use_future);
  if (done.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "a coroutine of the test hung\n");
    std::abort();
  }
  return done.get();
}

}  // namespace quorl::testing
