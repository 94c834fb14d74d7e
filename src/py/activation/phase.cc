/*
 * Ranks the phases an activation passes through by how firmly they end it, and answers from the
 * phase alone what the activation may still do. Each answer depends on its argument and nothing
 * else; the one change, in `enter_phase`, is made in the caller's own variable, so guarding it is
 * the caller's part.
 */
#include "py/activation/phase.h"

namespace quorl::py {
namespace {

// How firmly a phase ends the key; a phase gives way only to a firmer one.
int firmness(Phase phase) {
  switch (phase) {
    case Phase::kRunning:
      return 0;
    case Phase::kReleasing:
    case Phase::kClosing:
      return 1;
    case Phase::kHandingOver:
      return 2;
    case Phase::kStopping:
      return 3;
    case Phase::kFinished:
      return 4;
  }
  return 4;
}

}  // namespace

bool enter_phase(Phase& phase, Phase next) {
  // Equal ranks are refused too: from kReleasing (1), kClosing (1) gives false while kHandingOver
  // (2) moves the phase, and nothing follows kFinished (4).
  if (firmness(next) <= firmness(phase)) return false;
  phase = next;
  return true;
}

Reads reads_in(Phase phase) {
  switch (phase) {
    case Phase::kRunning:
      return Reads::kAll;
    case Phase::kClosing:
      return Reads::kQueued;
    case Phase::kReleasing:
    case Phase::kHandingOver:
    case Phase::kStopping:
    case Phase::kFinished:
      return Reads::kNone;
  }
  return Reads::kNone;
}

RunEnd run_end_in(Phase phase) {
  switch (phase) {
    case Phase::kRunning:
      return RunEnd::kGoOn;
    case Phase::kReleasing:
      return RunEnd::kRelease;
    case Phase::kClosing:
    case Phase::kHandingOver:
    case Phase::kStopping:
    case Phase::kFinished:
      return RunEnd::kClose;
  }
  return RunEnd::kClose;
}

bool takes_direct(Phase phase) { return phase == Phase::kRunning; }

bool fires_schedules(Phase phase) { return phase == Phase::kRunning; }

bool finishes_writes_in_flight(Phase phase) {
  return phase == Phase::kRunning || phase == Phase::kReleasing || phase == Phase::kHandingOver;
}

}  // namespace quorl::py
