/*
 * Suspends coroutines on the steady clock and races an operation against a deadline. The operation
 * runs inside capture, which turns its exception into a value, beside a sleep; whichever ends
 * first has the other cancelled, and the race returns once both have ended.
 */
#include "net/runtime/timer.h"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime/steady_timer.h"

namespace quorl {

asio::awaitable<void> sleep_until(SteadyInstant deadline) {
  SteadyTimer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Duration duration) {
  co_await sleep_until(deadline_after(duration));
}

namespace {

// What an operation raced against a deadline ended with.
struct Outcome {
  bool completed = false;
  std::exception_ptr error;
};

asio::awaitable<Outcome> capture(asio::awaitable<void> operation) {
  Outcome outcome;
  try {
    co_await std::move(operation);
    outcome.completed = true;
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<bool> with_deadline(SteadyInstant deadline, asio::awaitable<void> operation) {
  auto executor = co_await asio::this_coro::executor;
  auto race = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, capture(std::move(operation)), asio::experimental::deferred),
      asio::co_spawn(executor, sleep_until(deadline), asio::experimental::deferred));
  auto [order, capture_error, outcome, sleep_error] =
      co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (capture_error) std::rethrow_exception(capture_error);
  if (outcome.completed) co_return true;
  // A sleep that ended without error means the deadline passed, so the operation's exception is
  // put down to its cancellation. With a 50 ms deadline, a throw at 20 ms cancels the sleep
  // instead, and the exception goes on to the caller.
  if (!sleep_error) co_return false;
  std::rethrow_exception(outcome.error);
}

}  // namespace quorl
