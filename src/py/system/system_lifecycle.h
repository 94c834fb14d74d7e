// Entering and leaving an ActorSystem on its loop.
//
// Entering binds the system to the running loop; a system without
// `cluster=` starts nothing else: no thread, no socket. A clean exit drains:
// each activation reads what is queued for it and ends, for at most
// `leave_timeout`, after which the ones still running are stopped; an exit
// by an exception stops them all at once. Either way the system is then
// marked stopped and its pending asks fail.
#pragma once

#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// The Awaited `__aenter__` returns, resolving to `self`. A system with a
// `cluster=` object cannot start in this build: NotImplementedError.
PyResult<PyRef> enter_system(const std::shared_ptr<SystemRecord>& system, PyObject* self,
                             PyObject* cluster);

// The Awaited `__aexit__` returns; `aborted` when the block ended with an
// exception.
PyResult<PyRef> exit_system(const std::shared_ptr<SystemRecord>& system, bool aborted);

// Stops every activation at once; failures are dropped.
void stop_all_activations(SystemRecord& system);

}  // namespace quorl::py
