// The time of an asyncio loop that keeps asyncio's own clock, read without
// a call into Python.
//
// BaseEventLoop.time is `return time.monotonic()`, a Python frame for what
// is one read of CLOCK_MONOTONIC: the asks and waiting reads of a system
// read their loop's time often. A loop keeps that clock while its class's
// `time` is BaseEventLoop.time, it has no `time` of its own, asyncio's
// base_events module reads the `time` module, and that module's
// `monotonic` is its own builtin. Each is checked on every read, so a
// clock replaced at any time (a test's frozen or virtual clock, a loop of
// another kind) is called as before.
#pragma once

#include <optional>

#include "py/binding/py_result.h"

namespace quorl::py {

// time.monotonic() when `loop` keeps asyncio's own clock; none when it
// does not, and the caller calls loop.time().
PyResult<std::optional<double>> stock_loop_time(PyObject* loop);

}  // namespace quorl::py
