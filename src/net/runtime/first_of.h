// first_of: runs several coroutines side by side until the first of them
// completes, then cancels the others and waits for them to unwind.
//
// It is how a task gives up work when a notice comes: the dial that a
// registration or a shutdown ends, the inbound handshake that a shutdown
// ends. Work cut short this way is simply dropped, with whatever it held.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorl {

struct FirstDone {
  size_t index;              // of the operation that completed first
  std::exception_ptr error;  // what it threw, if it did
};

template <class... Operations>
asio::awaitable<FirstDone> first_of(asio::awaitable<Operations>... operations) {
  static_assert((std::is_void_v<Operations> && ...), "first_of runs operations without a value");
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(operations), asio::experimental::deferred)...);
  auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const size_t first = std::get<0>(done)[0];
  const std::array<std::exception_ptr, sizeof...(Operations)> errors = std::apply(
      [](const auto&, const auto&... thrown) {
        return std::array<std::exception_ptr, sizeof...(Operations)>{thrown...};
      },
      done);
  co_return FirstDone{first, errors[first]};
}

}  // namespace quorl
