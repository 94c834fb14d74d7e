// Oneshot: a channel for one value, whose receiver tells a value from
// "closed without a value" (the sender was dropped unsent).
//
// The sender may live on any thread; one coroutine waits on the receiver.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "net/runtime/channel.h"

namespace quorl {

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}

  // Hands the value over; false (the value is dropped) once the receiver is
  // gone.
  bool send(T value) && {
    // The channel closes as the only sender goes, right behind its value.
    const Sender<T> sender = std::move(*sender_);
    sender_.reset();
    return sender.send(std::move(value));
  }

 private:
  std::optional<Sender<T>> sender_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> wait() { return receiver_.recv(); }

 private:
  Receiver<T> receiver_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto [sender, receiver] = make_channel<T>();
  return {OneshotSender<T>(std::move(sender)), OneshotReceiver<T>(std::move(receiver))};
}

}  // namespace quorl
