// The ends of an activation.
//
// A key is released when its body has nothing more to do, or when the
// program lets it go: its pages get a final write. It is closed when it was
// stopped or its system leaves: the message it handled is answered and its
// queued messages are routed again. It is handed over when another member
// takes it, as its system leaves or that member joins: the message in hand
// finishes, no other is read, and the queue goes back to the node, which
// passes it on ahead of everything newer. It ends at once when its start
// fails. Every end goes through finish_activation, exactly once: no timer
// of the key fires afterwards, release waiters get True, and a leaving
// system's drain learns that one more key is done.
//
// Each operation takes the Activation object.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/actor/outcome.h"
#include "node/wire/actors_message.h"
#include "py/activation/phase.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

PyStatus release_activation(PyObject* activation);
PyStatus close_activation(PyObject* activation);
// Ends a key that reads nothing more in `phase` while no body runs:
// released when the program let it go, else closed.
PyStatus end_without_run(PyObject* activation, Phase phase);
// Marks the key handing over and ends a read that waits: the body ends at
// its next read (or its writes in flight, when it ended already), a native
// key after the input in hand, a key that has not started when its round
// answers; the end closes it.
PyStatus hand_over_activation(PyObject* activation);
// Marks the key stopping and cancels its body task: the end of the run
// closes it.
PyStatus stop_activation(PyObject* activation);
// Takes the activation out of the system's table when the table holds
// this very object, and reports ActivationEnded; true when it did. With
// `untrack` the node learns of it at once; without, the caller tells it.
bool remove_activation(PyObject* activation, bool untrack = true);
PyStatus finish_activation(PyObject* activation);
// Takes the activation out of the table and routes its queued messages
// again, `start` first (the state a Start gave a key that never ran): with
// a node, the queue goes to the node with the untrack, in one command, so
// that the node sends it ahead of what it holds for the key. Answers
// waiting senders Full.
PyStatus pass_queue_on(PyObject* activation, std::optional<Command> start = std::nullopt);

using OutcomeMaker = Outcome (*)(std::string_view actor, std::string_view key);

// Ends a key that never ran: removed, its queued asks answered with the
// maker's outcome and its tells dropped with `reason` (unreported when
// absent), finished. `cause` is the exception its start failed with, which
// its asks learn (see fail_queued_messages).
PyStatus end_unstarted(PyObject* activation, OutcomeMaker outcome,
                       std::optional<std::string_view> reason, PyObject* cause = nullptr);

// Ends a key that moved to another owner before it ran: removed, the state
// a Start gave it and its queued messages routed again, finished.
PyStatus end_moved(PyObject* activation);

// Ends a key whose start failed with the pending exception, as end_unstarted
// with Unreached caused by it, and reports that failure once, as
// ActivationFailed: the exception is taken, and neither the dropped tells
// nor the loop's exception handler report it again. A KeyboardInterrupt or
// SystemExit is not reported but raised again once the key has ended.
PyStatus abandon_activation(PyObject* activation);

// A read of the run begins to wait: it ends `idle_after` from now unless a
// message comes first.
PyStatus arm_idle_timer(PyObject* activation, uint64_t run_number);

// Puts the run's idle deadline on the system's deadline clock at `at`, for
// a run that had none there.
PyStatus schedule_idle_deadline(PyObject* activation, uint64_t run_number, double at);

// The system's deadline clock reached a deadline of the run at loop time
// `now`: a read that still waits past its deadline ends; a later deadline
// of the run is put on the clock again.
PyStatus on_idle_deadline(PyObject* activation, uint64_t run_number, double now);

}  // namespace quorl::py
