// Ready: an awaitable whose value is there already.
//
// What an inbox read gives when a message waits for it: awaiting it gives
// the message at once, without the loop future, the future's iterator and
// the loop turn a done future would cost. Awaiting it again gives the same
// value.
#pragma once

#include "py/binding/py_result.h"

namespace quorl::py {

PyResult<PyRef> create_ready_object(PyRef value);

// A Ready of `value`: the one `held` keeps, refilled, when nothing else
// holds it any more (its await is over), else a new one that `held` then
// keeps. A reader that gives one value after another makes one Ready.
PyResult<PyRef> refill_ready_object(PyRef& held, PyRef value);

}  // namespace quorl::py
