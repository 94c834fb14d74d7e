// The methods of ActorSystem that reach its keys: `ref`, which makes the
// ref of an entity and starts its key, and `release`, which lets a key go.
#pragma once

#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// The ref of the entity (actor, key); `initial` and `at` may be NULL.
PyResult<PyRef> make_ref(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                         PyObject* key, PyObject* initial, PyObject* at);

// The Awaited of whether the key had an activation here, resolved once it
// has ended.
PyResult<PyRef> release_key(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                            PyObject* key);

// RuntimeError "the system has stopped" once it has.
PyStatus check_not_stopped(const SystemRecord& system);

}  // namespace quorl::py
