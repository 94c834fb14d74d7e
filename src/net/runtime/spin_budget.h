// SpinBudget: how long a lane keeps polling for work before it parks in its
// reactor's wait.
//
// Parking costs a context switch, and when the next piece of work comes from
// another thread (a command from the loop) or another process (the answer on
// a socket) it costs that wake's latency too: tens of microseconds across
// cores on a busy machine. A lane whose work comes in quick succession saves
// both by polling a while after each piece of work. The budget follows the
// waits: a park that ended within the limit raises the budget to cover such a
// gap next time, and a longer one halves it, so a lane whose work comes
// seldom soon parks at once and burns nothing. A polling lane yields its core
// between polls, so that it takes no time from a thread that is ready to run
// there: in a process on one core, the loop's thread that makes the lane's
// next piece of work runs whenever it is ready, and the poll that follows
// finds that work without a wake-up: on a virtual machine, waking a core that
// went idle takes longer than the rest of an ask's way through the process.
#pragma once

#include <chrono>

namespace quorl {

class SpinBudget {
 public:
  // The longest a lane polls before it parks.
  static constexpr std::chrono::nanoseconds kLimit = std::chrono::microseconds(100);
  // A budget below this is not worth a poll: the lane parks at once.
  static constexpr std::chrono::nanoseconds kFloor = std::chrono::microseconds(2);

  // A budget that starts at the limit.
  SpinBudget() : budget_(kLimit) {}

  // How long to poll after the last piece of work.
  std::chrono::nanoseconds current() const { return budget_; }

  // The lane parked and was woken `idle` after its last piece of work.
  void parked(std::chrono::nanoseconds idle);

 private:
  static constexpr std::chrono::nanoseconds kZero{0};

  std::chrono::nanoseconds budget_;
};

// Tells the processor that the thread is polling, so that it spends less
// power and leaves its core's resources to a sibling thread.
inline void relax_while_polling() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace quorl
