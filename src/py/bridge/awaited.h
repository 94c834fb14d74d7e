// Awaited: one loop future, driven through the coroutine protocol.
//
// What the module's coroutine-like methods return (`__aenter__` and the
// others): `await` on it steps the future's own `__await__` iterator, so the
// asyncio task waits on the future itself and gets its result, exception or
// cancellation. collections.abc.Coroutine counts it as a coroutine.
//
// Whatever is thrown into it (a task's cancellation, also when the task was
// cancelled before it first stepped and so never waited on the future)
// cancels the future. The Awaited of an ask also knows its system and
// request id: when the task awaiting it is cancelled (or anything else is
// thrown into it, or it is closed), the ask is taken out of the pending
// answers and cancelled at its key.
//
// An entry's Awaited undoes what its future gave when a cancellation is
// thrown in after the future completed with a result but before the task
// that awaits it stepped again: the task raises the cancellation and never
// takes the result, so nothing else would undo it.
//
// Like a coroutine, it runs once: after it returned or raised, a step or a
// throw raises RuntimeError("cannot reuse already awaited coroutine").
//
// The Awaited of an ask is its own waiter
// (waiter.h): `await` yields the Awaited itself, and the task waits on it
// as on a future, through the few names a task looks up on a future it does
// not know. Those names are there only while a task waits on it. Such an
// Awaited is used again, ask after ask, once nothing else refers to it: a
// task waits on it without a second object, and an ask allocates none.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/move_only_function.h"
#include "py/binding/native_type.h"
#include "py/binding/py_ref.h"

namespace quorl::py {

class SystemRecord;

extern TypeCell awaited_type;

// A new Awaited over `future` (any object with __await__ and cancel).
PyResult<PyRef> create_awaited_object(PyRef future);

// The same, whose `undo` runs when something is thrown into it after
// `future` completed with a result.
using UndoResult = MoveOnlyFunction<PyStatus()>;
PyResult<PyRef> create_awaited_object(PyRef future, UndoResult undo);

// The Awaited of the ask `request_id` of `system`, answered on the loop
// through loop_calls.h as a future: pending, its own waiter, taken
// from the system's pool. Loop thread only.
PyResult<PyRef> take_ask_awaited(const std::shared_ptr<SystemRecord>& system, PyObject* loop,
                                 uint64_t request_id);

// The wait state of an Awaited that is its own waiter; null for any other
// object.
struct WaitState;
WaitState* own_wait_state(PyObject* object);

}  // namespace quorl::py
