// Result<T, E>: the value of an operation that can fail, or its error.
//
// Errors are values in the core and the transport: nothing throws across a
// thread or into the interpreter. A function returns `fail(error)` to report a
// failure; callers test `ok()` and pass errors on with QUORL_TRY and
// QUORL_ASSIGN_OR_RETURN.
#pragma once

#include <cassert>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorl {

// The error half of a Result, tagged so that it converts to any Result whose
// error type it builds.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T>
struct IsFailure : std::false_type {};
template <class E>
struct IsFailure<Failure<E>> : std::true_type {};

namespace result_internal {

// The value or the error in one union. When both are trivially copyable the
// storage is too, so that a Result passes in registers like a plain struct.
template <class T, class E,
          bool = std::is_trivially_copyable_v<T> && std::is_trivially_copyable_v<E>>
struct Storage {
  template <class... Args>
  explicit Storage(std::in_place_index_t<0>, Args&&... args)
      : value(std::forward<Args>(args)...), ok(true) {}
  template <class... Args>
  explicit Storage(std::in_place_index_t<1>, Args&&... args)
      : error(std::forward<Args>(args)...), ok(false) {}

  union {
    T value;
    E error;
  };
  bool ok;
};

template <class T, class E>
struct Storage<T, E, false> {
  template <class... Args>
  explicit Storage(std::in_place_index_t<0>, Args&&... args)
      : value(std::forward<Args>(args)...), ok(true) {}
  template <class... Args>
  explicit Storage(std::in_place_index_t<1>, Args&&... args)
      : error(std::forward<Args>(args)...), ok(false) {}

  Storage(const Storage& other) : ok(other.ok) {
    if (ok) {
      new (&value) T(other.value);
    } else {
      new (&error) E(other.error);
    }
  }
  Storage(Storage&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                    std::is_nothrow_move_constructible_v<E>)
      : ok(other.ok) {
    if (ok) {
      new (&value) T(std::move(other.value));
    } else {
      new (&error) E(std::move(other.error));
    }
  }
  Storage& operator=(const Storage& other) {
    if (this != &other) {
      destroy();
      new (this) Storage(other);
    }
    return *this;
  }
  Storage& operator=(Storage&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                               std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      destroy();
      new (this) Storage(std::move(other));
    }
    return *this;
  }
  ~Storage() { destroy(); }

  void destroy() {
    if (ok) {
      value.~T();
    } else {
      error.~E();
    }
  }

  union {
    T value;
    E error;
  };
  bool ok;
};

}  // namespace result_internal

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, Result> &&
                                 !IsFailure<std::remove_cvref_t<U>>::value,
                             int> = 0>
  Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class E2>
  Result(Failure<E2> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return storage_.ok; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return storage_.value; }
  const T& value() const& { assert(ok()); return storage_.value; }
  T&& value() && { assert(ok()); return std::move(storage_.value); }

  E& error() & { assert(!ok()); return storage_.error; }
  const E& error() const& { assert(!ok()); return storage_.error; }
  E&& error() && { assert(!ok()); return std::move(storage_.error); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  result_internal::Storage<T, E> storage_;
};

// A Result with no value: success, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2>
  Result(Failure<E2> failure) : error_(std::move(failure.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace quorl

#define QUORL_CONCAT_INNER(a, b) a##b
#define QUORL_CONCAT(a, b) QUORL_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define QUORL_TRY(expr)                                       \
  do {                                                        \
    auto&& quorl_try_result = (expr);                         \
    if (!quorl_try_result.ok())                               \
      return ::quorl::fail(std::move(quorl_try_result).error()); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define QUORL_ASSIGN_OR_RETURN(lhs, expr) \
  QUORL_ASSIGN_OR_RETURN_IMPL(QUORL_CONCAT(quorl_result_, __LINE__), lhs, expr)
#define QUORL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return ::quorl::fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
