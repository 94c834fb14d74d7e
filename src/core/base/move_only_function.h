// MoveOnlyFunction: a type-erased callable that may own move-only state,
// such as a completion handler or a one-shot sender (std::function needs
// copyable targets, and std::move_only_function is C++23).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorl {

template <class Signature>
class MoveOnlyFunction;

template <class R, class... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() = default;

  template <class F,
            std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyFunction> &&
                                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>,
                             int> = 0>
  MoveOnlyFunction(F&& callable)
      : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(callable))) {}

  MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;

  explicit operator bool() const { return callable_ != nullptr; }

  R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args&&... args) = 0;
  };

  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& callable) : callable(std::forward<G>(callable)) {}
    R call(Args&&... args) override { return std::invoke(callable, std::forward<Args>(args)...); }
    F callable;
  };

  std::unique_ptr<Concept> callable_;
};

}  // namespace quorl
