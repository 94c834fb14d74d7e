/*
 * Calls the methods of asyncio loops and futures from native code, using interned names and
 * vectorcall to keep each call cheap. The functions on futures first ask whether the object is a
 * Waiter and answer natively if so; otherwise they go through call0 or call1. Loop functions that
 * take a closure wrap it in a callback object first. Failures come back with the Python exception
 * pending, except in loop_running_here, which clears them.
 */
#include "py/bridge/loop_calls.h"

#include "py/binding/conversions.h"
#include "py/bridge/waiter.h"

namespace quorl::py {
namespace {

// The interned str of a method name, made on first use; the module loads in
// the main interpreter only.
struct MethodName {
  const char* text;
  // A reference owned for the rest of the process; get() lends it out, so callers must not release
  // it.
  PyObject* name = nullptr;

  // A failed interning leaves `name` null, so the next call tries again.
  PyResult<PyObject*> get() {
    if (name == nullptr) {
      name = PyUnicode_InternFromString(text);
      if (name == nullptr) return raised();
    }
    return name;
  }
};

MethodName kDone{"done"};
MethodName kCancelled{"cancelled"};
MethodName kResult{"result"};
MethodName kException{"exception"};
MethodName kSetResult{"set_result"};
MethodName kSetException{"set_exception"};
MethodName kCancel{"cancel"};
MethodName kAwait{"__await__"};
MethodName kCreateFuture{"create_future"};
MethodName kCreateTask{"create_task"};
MethodName kTime{"time"};
MethodName kIsClosed{"is_closed"};
MethodName kCallSoon{"call_soon"};
MethodName kCallLater{"call_later"};
MethodName kCallAt{"call_at"};

// The array holds the object itself as first argument, so the count is 1 for a method without
// arguments. The offset flag lets the callee overwrite that slot for the time of the call, which
// is harmless in a local array.
PyResult<PyRef> call0(PyObject* object, MethodName& method) {
  QUORL_ASSIGN_OR_RETURN(PyObject * name, method.get());
  PyObject* args[] = {object};
  return checked(PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyResult<PyRef> call1(PyObject* object, MethodName& method, PyObject* argument) {
  QUORL_ASSIGN_OR_RETURN(PyObject * name, method.get());
  PyObject* args[] = {object, argument};
  return checked(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Takes the whole result of a call, so that call0 can be nested in it; a failed call passes
// through with its exception still pending.
PyResult<bool> truth_of(PyResult<PyRef> answer) {
  if (!answer.ok()) return raised();
  const int truth = PyObject_IsTrue(answer.value().get());
  if (truth < 0) return raised();
  return truth == 1;
}

// loop.method(time, Callback(job))
PyResult<PyRef> call_timed(PyObject* loop, MethodName& method, double time, LoopClosure job) {
  // `time` is passed on as it is, and the method decides its meaning: 0.5 is a delay for
  // call_later but a point on the loop's clock for call_at. The result is the loop's timer handle,
  // which cancel_handle accepts.
  QUORL_ASSIGN_OR_RETURN(PyObject * name, method.get());
  QUORL_ASSIGN_OR_RETURN(PyRef callback, create_callback_object(std::move(job)));
  QUORL_ASSIGN_OR_RETURN(PyRef seconds, checked(PyFloat_FromDouble(time)));
  PyObject* args[] = {loop, seconds.get(), callback.get()};
  return checked(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

// A Waiter (waiter.h) answers each of these itself, without a call into
// Python.
PyResult<bool> future_done(PyObject* future) {
  if (is_waiter(future)) return waiter_done(future);
  return truth_of(call0(future, kDone));
}

PyResult<bool> future_cancelled(PyObject* future) {
  if (is_waiter(future)) return waiter_cancelled(future);
  return truth_of(call0(future, kCancelled));
}

PyResult<PyRef> future_result(PyObject* future) {
  if (is_waiter(future)) return waiter_result(future);
  return call0(future, kResult);
}

PyResult<PyRef> future_exception(PyObject* future) {
  if (is_waiter(future)) return waiter_exception(future);
  return call0(future, kException);
}

PyStatus set_future_result(PyObject* future, PyObject* value) {
  if (is_waiter(future)) return set_waiter_result(future, value);
  QUORL_TRY(call1(future, kSetResult, value));
  return {};
}

PyStatus set_future_exception(PyObject* future, PyObject* exception) {
  if (is_waiter(future)) return set_waiter_exception(future, exception);
  QUORL_TRY(call1(future, kSetException, exception));
  return {};
}

// A value that comes after the future was completed or cancelled is dropped without an error;
// set_future_result alone would raise on a done asyncio future.
PyStatus resolve_unless_done(PyObject* future, PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(future));
  if (done) return {};
  return set_future_result(future, value);
}

// Gives the iterator that an await steps through. A Waiter serves as its own, so it comes back
// with a new reference.
PyResult<PyRef> future_await(PyObject* future) {
  if (is_waiter(future)) return PyRef::borrow(future);
  return call0(future, kAwait);
}

// Takes anything with a cancel() method, such as a future, a task or a timer handle; what cancel()
// answers is dropped.
PyStatus cancel_handle(PyObject* handle) {
  if (is_waiter(handle)) return cancel_waiter(handle);
  QUORL_TRY(call0(handle, kCancel));
  return {};
}

PyResult<PyRef> create_future(PyObject* loop) { return call0(loop, kCreateFuture); }

PyResult<PyRef> create_task(PyObject* loop, PyObject* coroutine) {
  return call1(loop, kCreateTask, coroutine);
}

PyResult<bool> loop_closed(PyObject* loop) { return truth_of(call0(loop, kIsClosed)); }

// Gives an empty reference when no loop runs in this thread, and leaves no exception pending,
// unlike running_loop(). The function is looked up once and kept; a failed import is tried again
// on the next call.
PyRef loop_running_here() {
  static PyObject* get_running_loop = nullptr;
  if (get_running_loop == nullptr) {
    PyResult<PyRef> found = import_attribute("asyncio", "get_running_loop");
    if (!found.ok()) {
      PyErr_Clear();
      return PyRef();
    }
    get_running_loop = std::move(found).value().release();
  }
  PyRef running = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!running) PyErr_Clear();
  return running;
}

PyResult<double> loop_clock(PyObject* loop) {
  QUORL_ASSIGN_OR_RETURN(PyRef now, call0(loop, kTime));
  const double seconds = PyFloat_AsDouble(now.get());
  // -1.0 is both a possible time and the error mark of PyFloat_AsDouble, so only a pending
  // exception makes it a failure.
  if (seconds == -1.0 && PyErr_Occurred()) return raised();
  return seconds;
}

// The handle that the loop returns is dropped, so a job given here cannot be cancelled by the
// caller.
PyStatus call_soon(PyObject* loop, LoopClosure job) {
  QUORL_ASSIGN_OR_RETURN(PyRef callback, create_callback_object(std::move(job)));
  QUORL_TRY(call1(loop, kCallSoon, callback.get()));
  return {};
}

PyResult<PyRef> call_later(PyObject* loop, double delay, LoopClosure job) {
  return call_timed(loop, kCallLater, delay, std::move(job));
}

PyResult<PyRef> call_at(PyObject* loop, double when, LoopClosure job) {
  return call_timed(loop, kCallAt, when, std::move(job));
}

// Creates a StopAsyncIteration instance without raising it.
PyResult<PyRef> new_stop_iteration() { return checked(PyObject_CallNoArgs(PyExc_StopAsyncIteration)); }

}  // namespace quorl::py
