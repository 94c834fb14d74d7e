#include "node/command/node_turns.h"

namespace quorl {
namespace {

int64_t ticks_of(SteadyInstant instant) { return instant.time_since_epoch().count(); }

// Whether `now` comes `stop_after` ticks or more after `last`, both instants.
bool came_after_stop(int64_t last, int64_t now, int64_t stop_after) {
  return now >= last && static_cast<uint64_t>(now) - static_cast<uint64_t>(last) >=
                            static_cast<uint64_t>(stop_after);
}

}  // namespace

bool NodeTurns::begin(SteadyInstant now, Duration stop_after) {
  const int64_t stop = to_steady(stop_after).count();
  stop_after_.store(stop, std::memory_order_relaxed);
  int64_t last = last_turn_.load();
  if (last != kFoundStopped && (last == kNoTurn || !came_after_stop(last, ticks_of(now), stop)) &&
      last_turn_.compare_exchange_strong(last, ticks_of(now))) {
    return false;
  }
  // The count moves first: a read that sees this turn begun sees the
  // activations from before the stop as such.
  comebacks_.fetch_add(1);
  last_turn_.store(ticks_of(now));
  return true;
}

bool NodeTurns::stopped(SteadyInstant now) {
  int64_t last = last_turn_.load();
  for (;;) {
    if (last == kFoundStopped) return true;
    if (last == kNoTurn ||
        !came_after_stop(last, ticks_of(now), stop_after_.load(std::memory_order_relaxed))) {
      return false;
    }
    // The node's next turn must take the stop as found, unless it began one
    // meanwhile: then the stop is over.
    if (last_turn_.compare_exchange_weak(last, kFoundStopped)) return true;
  }
}

void NodeTurns::end() { last_turn_.store(kNoTurn); }

}  // namespace quorl
