// WatchedFlag: a boolean that coroutines can wait on.
//
// set() changes the value and wakes every coroutine waiting for the new one;
// a wait for the value the flag already has returns at once. Copies share one
// flag; any thread may set or read it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "net/runtime/wait_queue.h"

namespace quorl {

class WatchedFlag {
 public:
  explicit WatchedFlag(bool initial = false);

  bool get() const;
  void set(bool value) const;

  // Returns once the flag holds `value`.
  asio::awaitable<void> wait_for(bool value) const;

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> value;   // changed under the mutex, read without it
    WaitQueue waiting_for[2];  // indexed by the value waited for
  };

  std::shared_ptr<State> state_;
};

// Latch: a wake-all notification that stays open. A wait that starts after
// open() returns at once, which is what shutdown notices need.
class Latch {
 public:
  void open() const { flag_.set(true); }
  bool is_open() const { return flag_.get(); }
  asio::awaitable<void> wait() const { return flag_.wait_for(true); }

 private:
  WatchedFlag flag_;
};

}  // namespace quorl
