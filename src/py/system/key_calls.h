// The methods of ActorSystem that reach its keys: `ref`, which makes the
// ref of an entity and starts its key, `placement`, which tells where it
// is, `release`, which lets a key go, and the test hooks that look into
// keys and their asks.
#pragma once

#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// The ref of the entity (actor, key); `initial` and `at` may be NULL.
PyResult<PyRef> make_ref(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                         PyObject* key, PyObject* initial, PyObject* at);

// The Awaited of where the key a ref of `actor` goes to is: its owner and
// the nodes that keep it.
PyResult<PyRef> placement_of(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                             PyObject* key, PyObject* at);

// The Awaited of whether the key had an activation here, resolved once it
// has ended.
PyResult<PyRef> release_key(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                            PyObject* key);

// How many messages wait in the mailbox of the key; None without an
// activation.
PyResult<PyRef> queued_count(SystemRecord& system, PyObject* actor, PyObject* key);

// The bodies an ask made now would name as waiting for it, "actor/key"
// each, the asking one last.
PyResult<PyRef> chain_texts(SystemRecord& system);

// Cancels at the key the request answered at `reply_to`, as if its asker's
// cancellation reached the key now.
PyResult<PyRef> cancel_hook(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                            PyObject* key, PyObject* reply_to);

// RuntimeError "the system has stopped" once it has.
PyStatus check_not_stopped(const SystemRecord& system);

// RuntimeError "Event loop is closed" once the loop the system was entered
// on has closed without the system's exit (asyncio.run returned with the
// system entered), as the loop's own calls raise: known from an earlier
// call, or, with `ask_loop`, asked of the loop (cheaply when called on it);
// "the system has not started" without a loop. A system without a node
// finds the loop closed as it delivers through it, and
// remember_closed_loop keeps that for its later calls; one with a node
// hands its messages to the node, so it asks the loop on each of them.
PyStatus check_loop_open(SystemRecord& system, bool ask_loop = true);
// After a call that failed: whether the loop has closed is kept for the
// later calls, the call's exception left as it is.
void remember_closed_loop(SystemRecord& system);

}  // namespace quorl::py
