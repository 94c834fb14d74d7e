// Phase: how far an activation is from its end, in one value.
//
// A key runs until something ends it, and the end asked for first holds
// unless a firmer one comes: the program's release ends the key after its
// run, its system's drain once it has read what is queued, a hand-over
// once the message in hand is done, a stop cancels the body, and the
// finish is final. What the rest of the loop asks of a key on its way out
// (does a read end, does a message go straight to it, how does its run
// end) is answered here, from the phase alone.
#pragma once

#include <cstdint>

namespace quorl::py {

enum class Phase : uint8_t {
  // The key runs: it loads, reads, restarts and fires its schedules.
  kRunning,
  // ActorSystem.release: it ends after this run, and its queue goes to its
  // next activation.
  kReleasing,
  // Its system leaves and no other member takes it: it reads what is
  // queued, then closes.
  kClosing,
  // Another member takes it: it finishes the message in hand, reads no
  // other, and closes, its queue going back to the node.
  kHandingOver,
  // stop_activation: its body is cancelled and not restarted; it closes.
  kStopping,
  // finish_activation ran: no run starts, no timer fires.
  kFinished,
};

// Moves `phase` to `next` when `next` ends the key more firmly: a hand-over
// overrides a release or a drain, a stop a hand-over, and the finish
// everything. A release and a drain do not override each other: a key
// released while its system leaves ends its reads at once, as released,
// and one that drains already is not released. True when it moved.
bool enter_phase(Phase& phase, Phase next);

// What a read of the key's inbox gets: every message, as they come; only
// what is queued, then the end; or the end at once.
enum class Reads { kAll, kQueued, kNone };
Reads reads_in(Phase phase);

// What the end of a run of the body makes of the key: a restart or the
// next run, a release, or a close.
enum class RunEnd { kGoOn, kRelease, kClose };
RunEnd run_end_in(Phase phase);

// Whether the node may hand the key a message straight from this loop's
// own senders (delivery/direct_route.h), and its schedules fire.
bool takes_direct(Phase phase);
bool fires_schedules(Phase phase);

// Whether a body that ends with writes in flight waits for them before its
// run ends: a key that goes on, is released or is handed over keeps what
// its last message wrote; one that drains or stops closes at once.
bool finishes_writes_in_flight(Phase phase);

}  // namespace quorl::py
