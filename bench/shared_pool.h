// The worker pool the node and pool benchmarks share: four threads, started
// once, and running a coroutine on it.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "loopback.h"
#include "net/runtime/worker_pool.h"

namespace quorl {

inline WorkerPool& workers() {
  static std::shared_ptr<WorkerPool> pool = std::move(WorkerPool::start(4)).value();
  return *pool;
}

// Runs `body` on a strand of the shared pool and returns its result.
template <class T>
T run(asio::awaitable<T> body) {
  return run_on(workers(), std::move(body));
}

}  // namespace quorl
