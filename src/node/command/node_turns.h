// NodeTurns: when the node task last began a turn, as its loop sees it.
//
// A process stopped (SIGSTOP, a debugger, a suspended machine) long enough
// for the others to take it for dead runs nothing that waited for it from
// before, until its node has come back (see node/routing/held_dead.cc). The
// node learns of the stop at its first turn after it, and releases every
// activation; the loop goes on at the same moment as the node and may hand
// a body a message the node delivered before the stop, ahead of that turn or
// of the release it sends. So a body reads only while the node has begun a
// turn within the stop's length, and only if its activation started after
// the node's last come-back: an older one waits for its release. The loop's
// finding that the node has not turned binds the node, whose next turn then
// follows a stop whatever its own clock says.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/duration.h"
#include "net/runtime/clock.h"

namespace quorl {

class NodeTurns {
 public:
  // The node task begins a turn at `now`: true when it follows a stop of
  // `stop_after` or longer since the turn before, or the loop found the
  // node stopped since then.
  bool begin(SteadyInstant now, Duration stop_after);
  // Whether a body must wait before it reads at `now`: the node has begun
  // no turn for as long as a stop it takes for one. Any thread.
  bool stopped(SteadyInstant now);
  // How many turns have followed a stop; counted before such a turn is
  // seen begun. Any thread.
  uint64_t comebacks() const { return comebacks_.load(); }
  // The node task ended: no turn comes, and none is waited for.
  void end();

 private:
  static constexpr int64_t kNoTurn = INT64_MIN;
  static constexpr int64_t kFoundStopped = INT64_MIN + 1;

  // The last turn's instant in the clock's ticks, or one of the above.
  std::atomic<int64_t> last_turn_{kNoTurn};
  std::atomic<int64_t> stop_after_{INT64_MAX};
  std::atomic<uint64_t> comebacks_{0};
};

}  // namespace quorl
