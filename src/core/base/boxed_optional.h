// BoxedOptional<T>: an optional value kept on the heap, as large as a
// pointer while it is empty.
//
// For a member that is usually absent and large when present, in an element
// that is queued by the thousand: a mailbox entry's reply target (none for
// a tell) would otherwise take the room of the largest target in every
// entry. It reads as std::optional does: tested as a bool, dereferenced,
// made from a value, from std::nullopt or from a std::optional.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace quorl {

template <class T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}  // NOLINT: converts as std::optional does
  BoxedOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  BoxedOptional(std::optional<T> value) {  // NOLINT
    if (value) value_ = std::make_unique<T>(std::move(*value));
  }

  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  void reset() { value_.reset(); }

  // Equal to a value when it holds an equal one.
  friend bool operator==(const BoxedOptional& box, const T& value) {
    return box.value_ && *box.value_ == value;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace quorl
