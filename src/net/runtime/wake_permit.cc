#include "net/runtime/wake_permit.h"

namespace quorl {

WakePermit::WakePermit() : state_(std::make_shared<State>()) {}

void WakePermit::notify() const {
  if (state_->permit.load(std::memory_order_acquire)) return;
  std::unique_lock lock(state_->mutex);
  std::optional<WaitQueue::Wake> waiter = state_->waiters.pop_front();
  if (!waiter) {
    state_->permit.store(true, std::memory_order_release);
    return;
  }
  lock.unlock();
  (*waiter)(std::error_code{});
}

void WakePermit::clear() const {
  if (!state_->permit.load(std::memory_order_acquire)) return;
  std::lock_guard lock(state_->mutex);
  state_->permit.store(false, std::memory_order_release);
}

asio::awaitable<void> WakePermit::wait() const {
  // Not a coroutine member: the parked frame must hold the state, not `this`.
  return [](asio::awaitable<bool> parked) -> asio::awaitable<void> {
    co_await std::move(parked);
  }(park_until(std::nullopt));
}

asio::awaitable<bool> WakePermit::wait_until(SteadyInstant deadline) const {
  return park_until(deadline);
}

asio::awaitable<bool> WakePermit::park_until(std::optional<SteadyInstant> deadline) const {
  State* state = state_.get();
  return park(
      state_, &state->mutex, &state->waiters,
      [state] { return state->permit.exchange(false, std::memory_order_acq_rel); }, deadline);
}

}  // namespace quorl
