// LaneIdle: work a lane of the worker pool does once it has run every
// handler that was ready, before it polls or parks.
//
// A connection's writer sends what its node queued. Woken at each change,
// it would send each change on its own: the credit the node gives back for
// an envelope it has just taken, then, a moment later on the same thread,
// the answer to that envelope, each in a system call of its own, and each
// waking the peer. A change made on the lane's own thread is deferred
// instead: the lane flushes once it has run everything that was ready,
// so that what its tasks produced in the meantime leaves together, and by
// the connection itself, without a hand-off to its writer.
//
// A lane that always has handlers ready still runs this work after every
// few dozen of them. Only the pool's lanes run it (one thread each); elsewhere
// `here()` is null and callers wake their writers as before.
#pragma once

#include <memory>
#include <vector>

namespace quorl {

class LaneIdle {
 public:
  class Work {
   public:
    virtual ~Work() = default;
    // Called once per defer, on the lane's thread, between handlers or from
    // a handler that lets its lane's writes out before a long piece of work.
    virtual void on_lane_idle() = 0;
  };

  // The lane run by this thread, when it is one of the pool's.
  static LaneIdle* here();

  // Runs `work` once the lane has nothing ready; the caller defers each
  // piece of work at most once until it runs.
  void defer(std::shared_ptr<Work> work) { due_.push_back(std::move(work)); }

  // Runs the deferred work; true when there was any.
  bool run();

  // Drops the work that waits, unrun: the lane has stopped.
  void clear() { due_.clear(); }

  // Whether work waits to run.
  bool pending() const { return !due_.empty(); }

  // Makes this lane the thread's own for the lifetime of the Scope.
  class Scope {
   public:
    explicit Scope(LaneIdle& lane);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  std::vector<std::shared_ptr<Work>> due_;
  std::vector<std::shared_ptr<Work>> running_;
};

}  // namespace quorl
