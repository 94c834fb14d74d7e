// Guarded<T>: a value and the lock that guards it, reached only through
// with(), which holds the lock for the one access it runs.
//
// The tables of a system share no lock, so no order between locks exists.
// A function given to with() never calls Python and never drops a Python
// reference: it moves what it takes out, and the caller releases it after.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace quorl::py {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class F>
  decltype(auto) with(F&& access) {
    std::lock_guard guard(lock_);
    return std::forward<F>(access)(value_);
  }
  template <class F>
  decltype(auto) with(F&& access) const {
    std::lock_guard guard(lock_);
    return std::forward<F>(access)(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_;
};

// A Guarded optional whose presence is also kept where a reader finds it
// without the lock: asked on every message a system sends, and changed
// only when a node starts or goes.
template <class T>
class GuardedSlot {
 public:
  template <class F>
  decltype(auto) with(F&& access) {
    std::lock_guard guard(lock_);
    // Updated after the access, before the lock is released.
    Mirror mirror{*this};
    return std::forward<F>(access)(value_);
  }
  template <class F>
  decltype(auto) with(F&& access) const {
    std::lock_guard guard(lock_);
    return std::forward<F>(access)(value_);
  }

  bool present() const { return present_.load(std::memory_order_acquire); }

 private:
  struct Mirror {
    GuardedSlot& slot;
    ~Mirror() { slot.present_.store(slot.value_.has_value(), std::memory_order_release); }
  };

  mutable std::mutex lock_;
  std::optional<T> value_;
  std::atomic<bool> present_{false};
};

}  // namespace quorl::py
