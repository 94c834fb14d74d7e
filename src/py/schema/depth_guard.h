// DepthGuard: one level of a recursive walk over something from outside (an
// annotation compiled, a value written, a payload read), counted while the
// level lasts, so that the walk can refuse to go deeper than its bound
// instead of overflowing the stack.
//
// Each walk counts on a counter of its thread, not of the one call: a hook
// that starts the walk again from inside it (an Opaque decode that decodes)
// continues the count instead of starting a new one.
//
//   thread_local int write_depth = 0;
//   DepthGuard guard(write_depth);
//   if (guard.beyond(kMaxValueDepth)) return too_deep();
#pragma once

namespace quorl::py {

class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }

  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

  // Whether this level lies more than `bound` levels deep.
  bool beyond(int bound) const { return depth_ > bound; }

 private:
  int& depth_;
};

}  // namespace quorl::py
