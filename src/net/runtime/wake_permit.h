// WakePermit: a wake-one notification that stores one permit.
//
// notify() wakes the coroutine waiting on the permit, or, when none waits,
// stores the permit (at most one), so a wake that comes before the wait is
// not lost: the next wait consumes it and returns at once.
//
// It is also how a task waits on several sources: the sources (channels
// built on this permit, flags the task polls) notify one permit; the task
// waits on it until its next timer is due (wait_until), then takes one ready
// source per turn. Racing several receives with `||` instead can lose a value
// that completed while it was being cancelled; wait_until cannot: its answer
// says whether the permit was consumed.
//
// Copies share one permit. Any thread may notify; one coroutine at a time
// should wait (several are woken one per notify, in order).
//
// A ringing permit is for a task that other threads wake often (the node
// task, which the loop's commands wake): the task waits on it through a
// Doorbell, and a notify that finds the Doorbell parked writes the permit's
// eventfd, which wakes the task's thread from its own poll. Waking it by
// posting to its io_context instead takes the context's lock and interrupts
// its poll while holding the lock, so the woken thread first blocks on that
// lock: two thread switches in place of one. A notify on the thread where
// the Doorbell's task is parked (a connection's reader handing the node task
// an envelope on their shared lane) wakes the task through the reactor's
// queue of that thread instead, with no system call; so does a notify from
// another thread while the task's lane is awake and polls (see LaneWatch).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/awaitable.hpp>

#include "net/runtime/clock.h"
#include "net/runtime/wait_queue.h"

namespace quorl {

class Doorbell;
class LaneWatch;

class WakePermit {
 public:
  WakePermit();

  // A ringing permit; a plain one where no eventfd can be had.
  static WakePermit ringing();

  void notify() const;

  // Drops a stored permit. For a task that is about to poll every one of
  // its sources: that poll sees whatever the dropped permit announced, and a
  // wake that comes after this call is kept. It saves the task a turn that
  // would find nothing, after it took items sent while it was busy.
  void clear() const;

  // Returns once the permit is given, consuming it.
  asio::awaitable<void> wait() const;

  // True when the permit was given (and is consumed), false when `deadline`
  // came first (the permit is untouched).
  asio::awaitable<bool> wait_until(SteadyInstant deadline) const;

 private:
  friend class Doorbell;
  friend class LaneWatch;

  struct State {
    State() = default;
    explicit State(int bell) : bell(bell) {}
    ~State();

    std::mutex mutex;
    // Set only while no waiter is parked, and changed under the mutex; read
    // without it, so that a notify finding the permit stored already returns
    // at once. A ringing permit's notify and its Doorbell also set and take
    // it without the mutex.
    std::atomic<bool> permit{false};
    WaitQueue waiters;
    // A ringing permit's eventfd, else -1.
    const int bell = -1;
    // Whether a Doorbell waits on the eventfd.
    std::atomic<bool> parked{false};
    // Set for good once a coroutine has waited on the permit itself: until
    // then a ringing permit's notify has no waiter to look for, and takes no
    // lock.
    std::atomic<bool> coroutine_waited{false};
    // The thread the Doorbell last parked on, and the Doorbell, which only
    // that thread touches: a notify there wakes it in place.
    std::atomic<std::thread::id> parked_on{};
    Doorbell* doorbell = nullptr;
    // Whether the lane the Doorbell parks on is awake and looks at the
    // permit itself: a notify from another thread then only stores it.
    std::atomic<bool> watched{false};
  };

  explicit WakePermit(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void ring() const;

  asio::awaitable<bool> park_until(std::optional<SteadyInstant> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace quorl
