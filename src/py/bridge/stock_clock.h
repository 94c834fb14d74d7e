// StockClock: asyncio's own loop clock, read without a call into Python.
//
// asyncio's BaseEventLoop.time() returns time.monotonic(), which on Linux
// reads CLOCK_MONOTONIC. For a loop that keeps that method (neither its
// class nor the loop itself replaces `time`), reading the clock here gives
// the very float the call would give, at a small part of its cost: the
// deadlines made from it compare exactly with the times the loop reads.
#pragma once

#include "py/binding/py_result.h"

namespace quorl::py {

// Whether `loop.time` is asyncio's own method bound to `loop`, and
// time.monotonic reads CLOCK_MONOTONIC. Asked once for each loop a system
// is entered on.
bool keeps_stock_clock(PyObject* loop);

// loop.time() of a loop that keeps_stock_clock: read directly while
// time.monotonic, asyncio's own reference to the time module and the
// loop's `time` are the ones the check found; through the call once any of
// them is replaced, also after the system was entered (on the loop, or by
// another class for it), so that deadlines are filed by the clock the loop
// fires its timers by.
PyResult<double> read_stock_clock(PyObject* loop);

}  // namespace quorl::py
