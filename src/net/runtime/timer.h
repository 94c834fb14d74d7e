// Sleeps and time-outs for coroutines, with saturating deadlines.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/base/duration.h"
#include "net/runtime/clock.h"

namespace quorl {

asio::awaitable<void> sleep_until(SteadyInstant deadline);
asio::awaitable<void> sleep_for(Duration duration);

// Runs `operation` until `deadline`: true when it completed, false when the
// deadline came first (the operation is then cancelled). An operation that
// completed counts, even when the deadline fired at the same time; an
// exception it throws is thrown on. The operation should report
// cancellation by throwing, as Asio operations awaited with use_awaitable
// do.
asio::awaitable<bool> with_deadline(SteadyInstant deadline, asio::awaitable<void> operation);

// The same for an operation with a value: its value, or nullopt when the
// deadline came first. A value the operation produced is never dropped.
// The race itself is the one above, compiled once, whatever the value.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(SteadyInstant deadline, asio::awaitable<T> operation) {
  std::optional<T> value;
  auto keep = [](asio::awaitable<T> operation, std::optional<T>& value) -> asio::awaitable<void> {
    value.emplace(co_await std::move(operation));
  };
  if (!co_await with_deadline(deadline, keep(std::move(operation), value))) co_return std::nullopt;
  co_return value;
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(Duration limit, asio::awaitable<T> operation) {
  return with_deadline(deadline_after(limit), std::move(operation));
}

inline asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> operation) {
  return with_deadline(deadline_after(limit), std::move(operation));
}

}  // namespace quorl
