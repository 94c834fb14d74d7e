// Calls on asyncio's loops, futures, tasks and timer handles, made by
// method names interned once for the process.
//
// Everything the activations ask of asyncio goes through these: they are
// the loop thread's hottest calls, and each is one vectorcall. A future may
// also be a Waiter (waiter.h), which answers them without a call.
#pragma once

#include "py/binding/py_result.h"
#include "py/bridge/callback.h"

namespace quorl::py {

// future.done(), future.cancelled()
PyResult<bool> future_done(PyObject* future);
PyResult<bool> future_cancelled(PyObject* future);
// future.result(): the result, or the failure with its exception raised.
PyResult<PyRef> future_result(PyObject* future);
// task.exception(): the exception, or None.
PyResult<PyRef> future_exception(PyObject* future);
PyStatus set_future_result(PyObject* future, PyObject* value);
PyStatus set_future_exception(PyObject* future, PyObject* exception);
// Completes `future` with `value` unless it is done.
PyStatus resolve_unless_done(PyObject* future, PyObject* value);
// future.__await__(): the iterator that awaits it.
PyResult<PyRef> future_await(PyObject* future);
// cancel() of a future, a task or a timer handle.
PyStatus cancel_handle(PyObject* handle);

// loop.create_future(), loop.create_task(coroutine), loop.time(),
// loop.is_closed()
PyResult<PyRef> create_future(PyObject* loop);
PyResult<PyRef> create_task(PyObject* loop, PyObject* coroutine);
PyResult<double> loop_clock(PyObject* loop);
PyResult<bool> loop_closed(PyObject* loop);
// The loop running in this thread, asked of asyncio's C code; empty, with
// no error set, when none runs.
PyRef loop_running_here();
// loop.call_soon(Callback(job)), loop.call_later(delay, Callback(job)): the
// timer handle of the latter.
PyStatus call_soon(PyObject* loop, LoopClosure job);
PyResult<PyRef> call_later(PyObject* loop, double delay, LoopClosure job);
// loop.call_at(when, Callback(job)): its timer handle.
PyResult<PyRef> call_at(PyObject* loop, double when, LoopClosure job);

// A new StopAsyncIteration, for a read that ends.
PyResult<PyRef> new_stop_iteration();

}  // namespace quorl::py
