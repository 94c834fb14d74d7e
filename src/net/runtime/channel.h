// Channel: an unbounded multi-producer, single-consumer queue.
//
// send() never waits; it fails (and drops the item) once the receiver is
// gone. recv() yields the items in order, and nullopt once every sender is
// gone and the queue is empty. The receiver may share its WakePermit with
// other sources: a task that waits on several polls each with try_recv after
// the permit wakes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/placement/ring_queue.h"
#include "net/runtime/wake_permit.h"

namespace quorl {

namespace channel_detail {

template <class T>
struct State {
  explicit State(WakePermit permit) : permit(std::move(permit)) {}

  std::mutex mutex;
  // A ring, so that a steady flow of items allocates nothing: a deque of
  // large items takes a block from the sender's thread every few items and
  // gives it back on the receiver's, where the two threads then meet in the
  // allocator.
  RingQueue<T> items;
  // The count of `items` and of the senders, changed under the mutex and
  // read without it too: a receiver that finds the queue empty, or a
  // sender left, takes no lock. An item sent after such a look notifies
  // the permit, so the receiver looks again.
  std::atomic<size_t> queued{0};
  std::atomic<size_t> senders{1};
  bool receiver_gone = false;
  WakePermit permit;
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = state_->senders.fetch_sub(1, std::memory_order_release) == 1;
    }
    if (last) state_->permit.notify();
  }

  // Queues the item; false, dropping it, once the receiver is gone.
  bool send(T item) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(item));
      state_->queued.store(state_->items.size(), std::memory_order_release);
    }
    state_->permit.notify();
    return true;
  }

  // Queues every item, in order, at the cost of one send; false, dropping
  // them, once the receiver is gone.
  template <class Items>
  bool send_all(Items&& items) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      for (auto& item : items) state_->items.push_back(std::move(item));
      state_->queued.store(state_->items.size(), std::memory_order_release);
    }
    state_->permit.notify();
    return true;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    RingQueue<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    std::swap(dropped, state_->items);
    state_->queued.store(0, std::memory_order_release);
  }

  // The next item, or nullopt when the queue is empty (closed or not).
  std::optional<T> try_recv() {
    if (state_->queued.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(state_->items.pop_front());
    state_->queued.store(state_->items.size(), std::memory_order_release);
    return item;
  }

  // Moves every queued item, in order, into `batch`, which must be empty, at
  // the cost of one lock. A consumer that takes a burst item by item holds
  // the lock the senders need once per item, and a sender on another thread
  // then waits in the kernel for it. The two queues trade places, rings and
  // all, so that the senders fill again the room the receiver emptied.
  void take_all(RingQueue<T>& batch) {
    if (state_->queued.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(state_->mutex);
    std::swap(batch, state_->items);
    state_->queued.store(state_->items.size(), std::memory_order_release);
  }

  // True once every sender is gone and the queue is empty.
  bool closed() const {
    if (state_->senders.load(std::memory_order_acquire) != 0) return false;
    std::lock_guard lock(state_->mutex);
    return state_->senders.load(std::memory_order_relaxed) == 0 && state_->items.empty();
  }

  // The next item, or nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() { return receive(state_); }

 private:
  static asio::awaitable<std::optional<T>> receive(std::shared_ptr<channel_detail::State<T>> state) {
    for (;;) {
      std::optional<T> item;
      bool closed = false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          item.emplace(state->items.pop_front());
          state->queued.store(state->items.size(), std::memory_order_release);
        } else {
          closed = state->senders.load(std::memory_order_relaxed) == 0;
        }
      }
      if (item || closed) co_return item;
      co_await state->permit.wait();
    }
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel whose sends and closing notify `permit`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(WakePermit permit = WakePermit()) {
  auto state = std::make_shared<channel_detail::State<T>>(std::move(permit));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorl
