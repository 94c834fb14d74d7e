// Callback: a native closure the loop calls once.
//
// Handed to asyncio as a done-callback or a call_soon / call_later callback.
// The first call runs the closure with the tuple of positional arguments the
// loop passes; later calls do nothing and return None. A callback dropped
// before its call drops the closure unrun.
#pragma once

#include "core/base/move_only_function.h"
#include "py/binding/native_type.h"
#include "py/binding/py_ref.h"

namespace quorl::py {

using LoopClosure = MoveOnlyFunction<PyStatus(PyObject* args)>;

// A new Callback over `closure`.
PyResult<PyRef> create_callback_object(LoopClosure closure);

}  // namespace quorl::py
