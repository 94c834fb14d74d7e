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
// is entered on; a replacement of `time` made later on the loop or on its
// class is not seen.
bool keeps_stock_clock(PyObject* loop);

// loop.time() of a loop that keeps_stock_clock: read directly while
// time.monotonic, and asyncio's own reference to the time module, are the
// ones the check found; through the call once either is replaced.
PyResult<double> read_stock_clock(PyObject* loop);

}  // namespace quorl::py
