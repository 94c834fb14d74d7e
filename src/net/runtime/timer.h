// Sleeps and time-outs for coroutines, with saturating deadlines.
#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/duration.h"
#include "net/runtime/clock.h"

namespace quorl {

asio::awaitable<void> sleep_until(SteadyInstant deadline);
asio::awaitable<void> sleep_for(Duration duration);

namespace timer_detail {

// What an operation raced against a deadline ended with.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> operation) {
  Outcome<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(operation));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

}  // namespace timer_detail

// Runs `operation` until `deadline`: its value, or nullopt when the deadline
// came first (the operation is then cancelled). A value the operation
// produced is never dropped, even when the deadline fired at the same time;
// an exception it throws is thrown on. The operation should report
// cancellation by throwing, as Asio operations awaited with use_awaitable
// do.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(SteadyInstant deadline, asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  auto race = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, timer_detail::capture(std::move(operation)),
                     asio::experimental::deferred),
      asio::co_spawn(executor, sleep_until(deadline), asio::experimental::deferred));
  auto [order, capture_error, outcome, sleep_error] =
      co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sleep_error;
  if (capture_error) std::rethrow_exception(capture_error);
  if (outcome.value) co_return std::move(outcome.value);
  if (!sleep_error) co_return std::nullopt;
  std::rethrow_exception(outcome.error);
}

// The same for an operation without a value: true when it completed.
asio::awaitable<bool> with_deadline(SteadyInstant deadline, asio::awaitable<void> operation);

template <class T>
asio::awaitable<std::optional<T>> with_timeout(Duration limit, asio::awaitable<T> operation) {
  return with_deadline(deadline_after(limit), std::move(operation));
}

inline asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> operation) {
  return with_deadline(deadline_after(limit), std::move(operation));
}

}  // namespace quorl
