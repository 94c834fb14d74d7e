// WaitQueue and park: how the primitives of the run time suspend coroutines.
//
// Each primitive (wake permit, watched flag) keeps its state under a mutex of
// its own. A coroutine that has to wait parks in the primitive's WaitQueue
// under that mutex; whoever changes the state takes waiters out under the
// mutex and wakes them after unlocking. A woken coroutine resumes on its own
// executor, never inside the waker's call, so wakes may come from any thread.
// The wake is deferred: when the waker runs on one of the pool's threads,
// the woken coroutine runs on that thread right after the waker's turn,
// instead of another thread being woken for it. A node task that sends and
// then waits hands its connection's writer over without a thread switch.
//
// A parked coroutine that is cancelled (any cancellation type: a task abort,
// or the loser of a parallel wait) leaves the queue and resumes with
// operation_aborted. Cancellation is delivered on the coroutine's strand, as
// Asio delivers it; only the waker runs elsewhere.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/base/move_only_function.h"
#include "net/runtime/clock.h"
#include "net/runtime/steady_timer.h"

namespace quorl {

// Not locked itself: the owning primitive's mutex guards it.
class WaitQueue {
 public:
  // Resumes the waiter: no error when woken, timed_out at its deadline,
  // operation_aborted when cancelled.
  using Wake = MoveOnlyFunction<void(std::error_code)>;

  uint64_t push(Wake wake) {
    const uint64_t id = next_id_++;
    waiters_.emplace_back(id, std::move(wake));
    return id;
  }

  // The waiter `id`, when it is still parked.
  std::optional<Wake> remove(uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        Wake wake = std::move(it->second);
        waiters_.erase(it);
        return wake;
      }
    }
    return std::nullopt;
  }

  std::optional<Wake> pop_front() {
    if (waiters_.empty()) return std::nullopt;
    Wake wake = std::move(waiters_.front().second);
    waiters_.pop_front();
    return wake;
  }

  std::vector<Wake> take_all() {
    std::vector<Wake> all;
    all.reserve(waiters_.size());
    for (auto& [id, wake] : waiters_) all.push_back(std::move(wake));
    waiters_.clear();
    return all;
  }

  bool empty() const { return waiters_.empty(); }

 private:
  std::deque<std::pair<uint64_t, WaitQueue::Wake>> waiters_;
  uint64_t next_id_ = 0;
};

// Waits until `ready()` holds or the queue wakes the caller: true then, false
// when `deadline` passes first. `ready` runs under `*mutex`, once, before
// parking: it may consume what it finds (a permit). `owner` keeps the mutex
// and the queue alive while the coroutine is parked.
template <class Ready>
asio::awaitable<bool> park(std::shared_ptr<void> owner, std::mutex* mutex, WaitQueue* queue,
                           Ready ready, std::optional<SteadyInstant> deadline = std::nullopt) {
  auto initiate = [owner = std::move(owner), mutex, queue, ready = std::move(ready),
                   deadline](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(*mutex);
    if (ready()) {
      lock.unlock();
      asio::defer(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(std::error_code{}, true);
      });
      return;
    }
    std::shared_ptr<SteadyTimer> timer;
    if (deadline) timer = std::make_shared<SteadyTimer>(executor, *deadline);
    const uint64_t id = queue->push(
        [handler = std::move(handler), executor, slot, timer](std::error_code error) mutable {
          asio::defer(executor, [handler = std::move(handler), slot, timer, error]() mutable {
            if (timer) timer->cancel();
            if (slot.is_connected()) slot.clear();
            std::move(handler)(error == asio::error::timed_out ? std::error_code{} : error,
                               !error);
          });
        });
    auto take_out = [owner, mutex, queue, id](std::error_code why) {
      std::unique_lock lock(*mutex);
      std::optional<WaitQueue::Wake> wake = queue->remove(id);
      lock.unlock();
      if (wake) (*wake)(why);
    };
    if (slot.is_connected()) {
      slot.assign([take_out](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) take_out(asio::error::operation_aborted);
      });
    }
    if (timer) {
      timer->async_wait(asio::bind_executor(executor, [take_out](std::error_code error) {
        if (!error) take_out(asio::error::timed_out);
      }));
    }
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, bool)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace quorl
