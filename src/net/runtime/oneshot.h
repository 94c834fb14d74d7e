// Oneshot: a channel for one value, whose receiver tells a value from
// "closed without a value" (the sender was dropped unsent).
//
// The sender may live on any thread; one coroutine waits on the receiver.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "net/runtime/wake_permit.h"

namespace quorl {

namespace oneshot_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_gone = false;
  WakePermit permit;
};

}  // namespace oneshot_detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands the value over; false (the value is dropped) once the receiver is
  // gone.
  bool send(T value) && {
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    lock.unlock();
    state->permit.notify();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
    }
    state->permit.notify();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped = std::move(state_->value);
  }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> wait() { return receive(state_); }

 private:
  static asio::awaitable<std::optional<T>> receive(std::shared_ptr<oneshot_detail::State<T>> state) {
    for (;;) {
      std::optional<T> value;
      bool closed = false;
      {
        std::lock_guard lock(state->mutex);
        value = std::exchange(state->value, std::nullopt);
        closed = state->sender_done;
      }
      if (value || closed) co_return value;
      co_await state->permit.wait();
    }
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorl
