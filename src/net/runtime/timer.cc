#include "net/runtime/timer.h"

#include <asio/steady_timer.hpp>

namespace quorl {

asio::awaitable<void> sleep_until(SteadyInstant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Duration duration) {
  co_await sleep_until(deadline_after(duration));
}

asio::awaitable<bool> with_deadline(SteadyInstant deadline, asio::awaitable<void> operation) {
  auto completed = [](asio::awaitable<void> operation) -> asio::awaitable<bool> {
    co_await std::move(operation);
    co_return true;
  };
  std::optional<bool> done = co_await with_deadline(deadline, completed(std::move(operation)));
  co_return done.has_value();
}

}  // namespace quorl
