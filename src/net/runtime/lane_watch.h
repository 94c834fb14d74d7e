// LaneWatch: the Doorbells parked on a lane that polls, whose permits the
// lane looks at itself while it is awake.
//
// A notify from another thread wakes a parked Doorbell by writing its
// eventfd: a system call for the notifier (the loop's thread, once per
// command it sends), and for the lane a poll that returns the eventfd, a
// read of it and a new read queued. While the lane is awake, running
// handlers or polling for more, it looks at the permits of the Doorbells
// parked on it after each round of handlers instead, and such a notify only
// stores the permit. Before the lane blocks in its reactor it marks them
// unwatched and looks once more: a notify either stored its permit before
// that look, or finds the Doorbell unwatched and writes the eventfd.
//
// Only the pool's polling lanes have one (one thread each); elsewhere
// `here()` is null and every notify from another thread writes the eventfd.
#pragma once

#include <vector>

#include "net/runtime/wake_permit.h"

namespace quorl {

class LaneWatch {
 public:
  // The watch of the lane run by this thread, when it is a polling lane of
  // the pool.
  static LaneWatch* here();

  // Watches the permit of a Doorbell that parks on this lane from now on.
  // On the lane's thread, while it is awake.
  void add(const WakePermit& permit);

  // Wakes each watched Doorbell parked on this thread whose permit was
  // given. Between two rounds of handlers.
  void wake_notified();

  // Before the lane blocks: unwatches the Doorbells, then wakes those whose
  // permit was given meanwhile; false when it woke one, and the lane
  // should not block.
  bool may_block();

  // Whether a watched Doorbell parked on this thread has its permit given.
  bool any_notified() const;

  // The lane is awake again: its notifies go by the permit alone.
  void awake();

  // Makes this watch the thread's own for the lifetime of the Scope.
  class Scope {
   public:
    explicit Scope(LaneWatch& watch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  // Whether the permit's Doorbell is parked on this thread and the permit
  // was given: a wake that is the lane's to make.
  static bool notified_here(const WakePermit& permit);

  std::vector<WakePermit> permits_;
};

}  // namespace quorl
