#include "net/runtime/wake_permit.h"

#include "net/runtime/doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorl {

WakePermit::State::~State() {
  if (bell >= 0) ::close(bell);
}

WakePermit::WakePermit() : state_(std::make_shared<State>()) {}

WakePermit WakePermit::ringing() {
  const int bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bell < 0) return WakePermit();
  return WakePermit(std::make_shared<State>(bell));
}

void WakePermit::ring() const {
  const uint64_t one = 1;
  // Only an overflowing count refuses the write, and a count that high
  // keeps the eventfd readable anyway.
  while (::write(state_->bell, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakePermit::notify() const {
  if (state_->bell >= 0) {
    // The permit is stored before the parked flag is read, and the Doorbell
    // sets the flag before it looks for the permit: one of them sees the
    // other.
    if (state_->permit.exchange(true, std::memory_order_seq_cst)) return;
    if (state_->parked.load(std::memory_order_seq_cst)) {
      // Parked on this very thread, the task is suspended, not running: its
      // thread can wake it without writing the eventfd. Lanes have one
      // thread each, so no other thread resumes it meanwhile.
      if (state_->parked_on.load(std::memory_order_seq_cst) == std::this_thread::get_id()) {
        state_->doorbell->wake_here();
      } else if (!state_->watched.load(std::memory_order_seq_cst)) {
        // The permit is stored before the flag is read, and the lane clears
        // the flag before it looks at the permit a last time and blocks.
        ring();
      }
      return;
    }
    // A coroutine may wait on the permit itself rather than a Doorbell. One
    // that set the flag before this notify stored the permit is seen here;
    // one that set it later finds the permit when it looks, before parking.
    if (!state_->coroutine_waited.load(std::memory_order_seq_cst)) return;
    std::unique_lock lock(state_->mutex);
    std::optional<WaitQueue::Wake> waiter = state_->waiters.pop_front();
    if (!waiter) return;
    state_->permit.store(false, std::memory_order_release);
    lock.unlock();
    (*waiter)(std::error_code{});
    return;
  }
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
      [state] {
        state->coroutine_waited.store(true, std::memory_order_seq_cst);
        return state->permit.exchange(false, std::memory_order_seq_cst);
      },
      deadline);
}

}  // namespace quorl
