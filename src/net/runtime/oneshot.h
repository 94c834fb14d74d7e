// Oneshot: a channel for one value, whose receiver tells a value from
// "closed without a value" (the sender was dropped unsent).
//
// The sender may live on any thread; one coroutine waits on the receiver.
// The two ends share one record, made once: the value, whether the sender
// is gone, and the waiting coroutine's completion, kept in place. A send or
// a wait takes its lock once, and neither allocates, as an answer to every
// command of a node passes here. A sender may also be made over a channel
// (tests read their answers from one).
#pragma once

#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime/channel.h"

namespace quorl {

namespace oneshot_detail {

using Parked = asio::detail::awaitable_handler<asio::any_io_executor, std::error_code>;

// Resumes a parked receiver on its own executor, never inside the caller.
inline void resume(Parked handler, std::error_code error) {
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  const asio::any_io_executor executor = asio::get_associated_executor(handler);
  asio::defer(executor, [handler = std::move(handler), slot, error]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(error);
  });
}

template <class T>
struct State {
  std::mutex mutex;  // guards what follows
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<Parked> parked;

  // Under the lock: the parked receiver, taken out.
  std::optional<Parked> take_parked() {
    if (!parked) return std::nullopt;
    std::optional<Parked> taken(std::in_place, std::move(*parked));
    parked.reset();
    return taken;
  }
};

}  // namespace oneshot_detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  explicit OneshotSender(Sender<T> sender) : channel_(std::move(sender)) {}

  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands the value over; false (the value is dropped) once the receiver is
  // gone.
  bool send(T value) && {
    if (channel_) return send_over_channel(std::move(value));
    std::shared_ptr<oneshot_detail::State<T>> state = std::move(state_);
    if (!state) return false;
    bool taken = false;
    std::optional<oneshot_detail::Parked> parked = [&] {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      // Else `value` is dropped outside the lock.
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        taken = true;
      }
      return state->take_parked();
    }();
    if (parked) oneshot_detail::resume(std::move(*parked), {});
    return taken;
  }

 private:
  // GCC 12 misreads the release of the moved value here as freeing memory
  // not from the heap.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  bool send_over_channel(T value) {
    // The channel closes as the only sender goes, right behind its value.
    const Sender<T> sender = std::move(*channel_);
    channel_.reset();
    return sender.send(std::move(value));
  }
#pragma GCC diagnostic pop

  // Drops the sender unsent: the receiver sees the channel closed.
  void close() {
    std::shared_ptr<oneshot_detail::State<T>> state = std::move(state_);
    if (!state) return;
    std::optional<oneshot_detail::Parked> parked = [&] {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      return state->take_parked();
    }();
    if (parked) oneshot_detail::resume(std::move(*parked), {});
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
  std::optional<Sender<T>> channel_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}

  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { leave(); }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> wait() { return receive(state_); }

 private:
  static asio::awaitable<std::optional<T>> receive(std::shared_ptr<oneshot_detail::State<T>> state) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          std::optional<T> value = std::move(state->value);
          state->value.reset();
          co_return value;
        }
        if (state->sender_gone) co_return std::nullopt;
      }
      co_await park(state);
    }
  }

  // Returns once the sender sent or went; throws when cancelled.
  static asio::awaitable<void> park(std::shared_ptr<oneshot_detail::State<T>> state) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [state = std::move(state)](auto handler) {
          static_assert(std::is_same_v<decltype(handler), oneshot_detail::Parked>);
          std::unique_lock lock(state->mutex);
          if (state->value || state->sender_gone) {
            lock.unlock();
            oneshot_detail::resume(std::move(handler), {});
            return;
          }
          asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
          state->parked.emplace(std::move(handler));
          if (slot.is_connected()) {
            // Delivered on the waiter's strand; the sender may have taken
            // the completion meanwhile.
            slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type type) {
              const auto state = weak.lock();
              if (!state || type == asio::cancellation_type::none) return;
              std::optional<oneshot_detail::Parked> parked = [&] {
                std::lock_guard lock(state->mutex);
                return state->take_parked();
              }();
              if (parked) oneshot_detail::resume(std::move(*parked), asio::error::operation_aborted);
            });
          }
        },
        asio::use_awaitable);
  }

  // The value, if any, is dropped outside the lock.
  void leave() {
    std::shared_ptr<oneshot_detail::State<T>> state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      dropped = std::move(state->value);
      state->value.reset();
    }
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(std::move(state))};
}

}  // namespace quorl
