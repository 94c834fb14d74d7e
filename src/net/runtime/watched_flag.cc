#include "net/runtime/watched_flag.h"

#include <vector>

namespace quorl {

WatchedFlag::WatchedFlag(bool initial) : state_(std::make_shared<State>()) {
  state_->value = initial;
}

bool WatchedFlag::get() const { return state_->value.load(std::memory_order_acquire); }

void WatchedFlag::set(bool value) const {
  std::unique_lock lock(state_->mutex);
  if (state_->value.load(std::memory_order_relaxed) == value) return;
  state_->value.store(value, std::memory_order_release);
  std::vector<WaitQueue::Wake> woken = state_->waiting_for[value].take_all();
  lock.unlock();
  for (WaitQueue::Wake& wake : woken) wake(std::error_code{});
}

namespace {

// A coroutine of its own, so that the parked frame holds the state and not
// the WatchedFlag it was called on.
template <class State>
asio::awaitable<void> wait_on(std::shared_ptr<State> state, bool value) {
  State* raw = state.get();
  auto holds = [raw, value] { return raw->value.load(std::memory_order_relaxed) == value; };
  co_await park(std::move(state), &raw->mutex, &raw->waiting_for[value], holds);
}

}  // namespace

asio::awaitable<void> WatchedFlag::wait_for(bool value) const { return wait_on(state_, value); }

}  // namespace quorl
