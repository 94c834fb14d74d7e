// Running coroutines from a test's thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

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

template <class Future>
void wait_or_stop(const Future& done) {
  if (done.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "a coroutine of the test hung\n");
    std::abort();
  }
}

// Runs `body` on a strand of `pool` until it ends, or throws what it
// throws. A body that hangs ends the test run: its frame may still point
// into the test.
inline void run_to_end(WorkerPool& pool, asio::awaitable<void> body) {
  std::future<void> done =
      asio::co_spawn(asio::make_strand(pool.context()), std::move(body), asio::use_future);
  wait_or_stop(done);
  done.get();
}

// The same for a body with a value, which it returns. The spawning is
// run_to_end's, compiled once whatever the value.
template <class T>
T run(WorkerPool& pool, asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    run_to_end(pool, std::move(body));
  } else {
    std::optional<T> value;
    run_to_end(pool, [](asio::awaitable<T> body, std::optional<T>& value) -> asio::awaitable<void> {
      value.emplace(co_await std::move(body));
    }(std::move(body), value));
    return std::move(*value);
  }
}

// Polls `holds()` from the test's thread until it is true, at most
// kHangLimit; returns whether it held.
template <class Condition>
bool eventually_true(Condition holds) {
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorl::testing
