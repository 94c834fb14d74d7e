// Entering and leaving an ActorSystem on its loop.
//
// Entering binds the system to the running loop; a system without
// `cluster=` starts nothing else: no thread, no socket. A clean exit of a
// system without a node drains: each activation reads what is queued for
// it and ends; a member of a cluster hands each key over to the member
// that takes it, its queue with it, and the outcomes of the work beside
// its bodies follow it. Either lasts `leave_timeout` at most, after which
// the activations still running are stopped (and a member's work beside
// them cut, reported dropped); an exit by an exception stops them all at
// once. Either way the system is then marked stopped, its pending asks
// fail and the work still beside its bodies is cancelled.
#pragma once

#include <memory>

#include "node/runtime/node_config.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// The Awaited `__aenter__` returns, resolving to `self`; with a `cluster=`
// object, once its node has joined. RuntimeError "the system has stopped"
// once the system has begun to stop: a system is entered once. A
// cancellation thrown into it once it resolved, before the task that awaits
// it took `self`, exits the system as a block that raised does.
PyResult<PyRef> enter_system(const std::shared_ptr<SystemRecord>& system, PyObject* self,
                             PyObject* cluster);

// The Awaited a Client's `__aenter__` returns, resolving to `self` once its
// node, started from a copy of `config` and never a member, has received a
// member table from a seed. `address_map` may be NULL or None: no map.
PyResult<PyRef> enter_client(const std::shared_ptr<SystemRecord>& system, PyObject* self,
                             const NodeConfig& config, PyObject* address_map);

// The Awaited `__aexit__` returns; `aborted` when the block ended with an
// exception.
PyResult<PyRef> exit_system(const std::shared_ptr<SystemRecord>& system, bool aborted);

// Marks the system stopped: its pending asks fail, and `exit_future`
// resolves unless it is done.
PyStatus mark_stopped(SystemRecord& system, PyObject* exit_future);

// Resolves the future a clean exit waits on (SystemRecord::drained_future)
// once its keys are done: no activation is left, nor, where its node hands
// the keys over, work beside a body that is yet to tell its key what came
// of it.
PyStatus settle_drain(SystemRecord& system);

// Stops every activation at once; failures are dropped.
void stop_all_activations(SystemRecord& system);

}  // namespace quorl::py
