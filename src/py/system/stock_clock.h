// The time of an asyncio loop that keeps asyncio's own clock, read without
// a call into Python.
//
// BaseEventLoop.time is `return time.monotonic()`: a Python frame for one
// read of CLOCK_MONOTONIC, which every ask of a system without a node and
// every read that waits for a message makes. A loop keeps that clock while
// its `time` is BaseEventLoop.time bound to it (neither its class nor the
// loop itself has another), asyncio's base_events module reads the `time`
// module, and that module's `monotonic` is its own builtin. Each is checked on every read, so a clock replaced at any time
// (a test's frozen or virtual clock, a loop of another kind) is called as
// before.
#pragma once

#include "py/binding/py_result.h"

namespace quorl::py {

// loop.time(): CLOCK_MONOTONIC as time.monotonic() gives it when `loop`
// keeps asyncio's own clock, else the call.
PyResult<double> read_loop_time(PyObject* loop);

}  // namespace quorl::py
