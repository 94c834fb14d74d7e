// Guarded<T>: a value and the lock that guards it, reached only through
// with(), which holds the lock for the one access it runs.
//
// The tables of a system share no lock, so no order between locks exists.
// A function given to with() never calls Python and never drops a Python
// reference: it moves what it takes out, and the caller releases it after.
#pragma once

#include <mutex>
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

}  // namespace quorl::py
