// StockCallSoon: asyncio's own loop.call_soon, done without its calls into
// Python.
//
// BaseEventLoop.call_soon checks that the loop is open, checks the thread
// and the callback in debug mode, and appends a Handle to the loop's ready
// queue through `_call_soon`: three Python frames around the Handle, whose
// __init__ takes two more. For a loop that keeps those methods and
// get_debug (neither its class nor the loop itself replaces them), is open
// and not in debug mode, the same Handle goes onto the same queue here: the
// loop runs it when it would have run the call's. The Handle's slots are
// filled as the __init__ of the Python versions this knows fills them; any
// other __init__ is called.
#pragma once

#include "py/binding/py_result.h"

namespace quorl::py {

// loop.call_soon(callback, argument, context=context) (context null: none
// given), done here when the loop is such a loop: true then; false, having
// done nothing, when the call must go through the loop.
PyResult<bool> call_soon_directly(PyObject* loop, PyObject* callback, PyObject* argument,
                                  PyObject* context);

}  // namespace quorl::py
