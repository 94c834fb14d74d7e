// InboxQueue: the jobs posted to one system's loop, in posting order, and
// whether a wake byte is on its way to the loop.
//
// The lock is held only to append one job or to take the whole list, never
// while a job runs or a socket call is made. The first post after a drain
// finds the queue unarmed, arms it and sends the one wake byte; later posts
// append only, so a burst of posts costs one wake and one drain.
//
// Once the loop will run the queue no more (it closed), the queue is closed:
// its jobs and every job posted later are dropped unrun, which releases
// what they hold. A job that holds the node whose tasks post to this very
// queue would otherwise keep the node, its threads and the queue alive for
// the rest of the process.
#pragma once

#include <mutex>
#include <vector>

#include "py/bridge/loop_job.h"

namespace quorl::py {

class InboxQueue {
 public:
  // Appends the job and arms the queue; true when it was not armed, so that
  // the caller sends the wake byte. A closed queue drops the job, after
  // its lock is released, and answers false.
  bool push(LoopJob job);

  // Every queued job, in posting order; the next post wakes the loop again.
  std::vector<LoopJob> take();

  // After a wake byte that could not be sent: the next post tries again.
  void disarm();

  // Drops every queued job, unrun, and every job posted from now on.
  void close();

  // The posting end has gone: no job comes after those queued now.
  void end();
  bool ended() const;

 private:
  mutable std::mutex lock_;
  std::vector<LoopJob> jobs_;
  bool armed_ = false;
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace quorl::py
