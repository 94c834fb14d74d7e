// Awaited: one loop future, driven through the coroutine protocol.
//
// What the module's coroutine-like methods return (`__aenter__` and the
// others): `await` on it steps the future's own `__await__` iterator, so the
// asyncio task waits on the future itself and gets its result, exception or
// cancellation. collections.abc.Coroutine counts it as a coroutine.
#pragma once

#include "py/binding/native_type.h"
#include "py/binding/py_ref.h"

namespace quorl::py {

extern TypeCell awaited_type;

// A new Awaited over `future` (any object with __await__ and cancel).
PyResult<PyRef> create_awaited_object(PyRef future);

}  // namespace quorl::py
