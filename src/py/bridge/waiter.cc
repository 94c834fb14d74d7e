#include "py/bridge/waiter.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/native_type.h"
#include "py/bridge/awaited.h"
#include "py/bridge/stock_call_soon.h"

namespace quorl::py {
namespace {

// The link of a waiter's bound methods: the waiter, borrowed, and cleared
// when the waiter goes.
struct LinkRecord {
  PyObject* waiter = nullptr;
};

WaitState& waiter_of(PyObject* self) { return wait_state_of(self); }

// The names and classes this needs, looked up once for the process (the
// module loads in the main interpreter only). The names are interned: a
// task looks attributes up by the same interned strings, which are
// compared here by identity.
struct Names {
  bool loaded = false;
  PyObject* blocking = nullptr;  // "_asyncio_future_blocking"
  PyObject* get_loop = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* result = nullptr;
  PyObject* cancel = nullptr;
  PyObject* call_soon = nullptr;
  PyObject* context = nullptr;
  PyObject* context_names = nullptr;  // ("context",)
  PyObject* cancelled_error = nullptr;
  PyObject* invalid_state_error = nullptr;
  PyObject* copy_context = nullptr;
};
Names names;

PyStatus load_names() {
  if (names.loaded) return {};
  const std::pair<PyObject**, const char*> interned[] = {
      {&names.blocking, "_asyncio_future_blocking"},
      {&names.get_loop, "get_loop"},
      {&names.add_done_callback, "add_done_callback"},
      {&names.result, "result"},
      {&names.cancel, "cancel"},
      {&names.call_soon, "call_soon"},
      {&names.context, "context"},
  };
  for (const auto& [slot, text] : interned) {
    if (*slot == nullptr) {
      QUORL_ASSIGN_OR_RETURN(PyRef name, checked(PyUnicode_InternFromString(text)));
      *slot = name.release();
    }
  }
  QUORL_ASSIGN_OR_RETURN(PyRef context_names, checked(PyTuple_Pack(1, names.context)));
  QUORL_ASSIGN_OR_RETURN(PyRef cancelled, import_attribute("asyncio", "CancelledError"));
  QUORL_ASSIGN_OR_RETURN(PyRef invalid, import_attribute("asyncio", "InvalidStateError"));
  QUORL_ASSIGN_OR_RETURN(PyRef copy, import_attribute("contextvars", "copy_context"));
  names.context_names = context_names.release();
  names.cancelled_error = cancelled.release();
  names.invalid_state_error = invalid.release();
  names.copy_context = copy.release();
  names.loaded = true;
  return {};
}

// loop.call_soon(function, waiter, context=context), without its Python
// frames on a stock loop (stock_call_soon.h).
PyStatus call_soon_with(PyObject* self, const DoneCallback& callback) {
  QUORL_ASSIGN_OR_RETURN(bool called,
                         call_soon_directly(waiter_of(self).loop.get(), callback.function.get(),
                                            self, callback.context.get()));
  if (called) return {};
  PyObject* args[] = {waiter_of(self).loop.get(), callback.function.get(), self,
                      callback.context.get()};
  const size_t positional = 3 | PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* keywords = callback.context ? names.context_names : nullptr;
  QUORL_TRY(checked(PyObject_VectorcallMethod(names.call_soon, args, positional, keywords)));
  return {};
}

// The waiter is done: its callbacks go to the loop in the order they came.
// One that cannot be scheduled ends the scheduling with its error, and the
// rest are dropped, as a future drops them.
PyStatus schedule_callbacks(PyObject* self) {
  WaitState& record = waiter_of(self);
  if (!record.first.function && record.more.empty()) return {};
  DoneCallback first = std::move(record.first);
  std::vector<DoneCallback> more = std::move(record.more);
  record.more.clear();
  if (first.function) QUORL_TRY(call_soon_with(self, first));
  for (const DoneCallback& callback : more) QUORL_TRY(call_soon_with(self, callback));
  return {};
}

void add_callback(WaitState& record, DoneCallback callback) {
  if (!record.first.function && record.more.empty()) {
    record.first = std::move(callback);
  } else {
    record.more.push_back(std::move(callback));
  }
}

Failure<PyErrorSet> raise_invalid_state(const char* text) {
  PyErr_SetString(names.invalid_state_error, text);
  return raised();
}

// The CancelledError of a cancelled waiter, carrying cancel's msg.
Failure<PyErrorSet> raise_cancelled(PyObject* self) {
  PyObject* message = waiter_of(self).cancel_message.get();
  PyObject* error = message == nullptr || message == Py_None
                        ? PyObject_CallNoArgs(names.cancelled_error)
                        : PyObject_CallFunctionObjArgs(names.cancelled_error, message, nullptr);
  if (error != nullptr) {
    PyErr_SetObject(names.cancelled_error, error);
    Py_DECREF(error);
  }
  return raised();
}

// The exception with the traceback it had when it was set, as a future
// raises it again on each read.
PyResult<PyRef> stored_exception(WaitState& record) {
  PyObject* traceback = record.traceback ? record.traceback.get() : Py_None;
  QUORL_TRY(checked_status(PyException_SetTraceback(record.value.get(), traceback)));
  record.traceback.reset();
  return record.value.clone();
}

// Raises StopIteration carrying `value`: the instance is built first, so a
// tuple result is not taken as the exception's arguments. None needs no
// instance: an iterator that ends without one returns None.
Failure<PyErrorSet> stop_with(PyObject* value) {
  if (value == Py_None) return raised();
  PyObject* stop = PyObject_Vectorcall(PyExc_StopIteration, &value, 1, nullptr);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return raised();
}

Failure<PyErrorSet> raise_handed() {
  return raise_invalid_state("the outcome went to the await that waited for it");
}

PyResult<PyRef> result_of(PyObject* self) {
  WaitState& record = waiter_of(self);
  if (record.handed && record.state != WaiterState::kCancelled) return raise_handed();
  switch (record.state) {
    case WaiterState::kPending:
      return raise_invalid_state("Result is not set.");
    case WaiterState::kCancelled:
      return raise_cancelled(self);
    case WaiterState::kException: {
      QUORL_ASSIGN_OR_RETURN(PyRef exception, stored_exception(record));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
      return raised();
    }
    case WaiterState::kResult:
      break;
  }
  return record.value.clone();
}

PyResult<PyRef> exception_of(PyObject* self) {
  WaitState& record = waiter_of(self);
  if (record.handed && record.state != WaiterState::kCancelled) return raise_handed();
  switch (record.state) {
    case WaiterState::kPending:
      return raise_invalid_state("Exception is not set.");
    case WaiterState::kCancelled:
      return raise_cancelled(self);
    case WaiterState::kException:
      return record.value.clone();
    case WaiterState::kResult:
      break;
  }
  return PyRef::borrow(Py_None);
}

// What the await that waited on the waiter takes: its result, or its
// exception raised; the wait is over, and what the waiter held goes, while
// the exception is kept aside.
PyResult<PyRef> hand_outcome(PyObject* self) {
  PyResult<PyRef> result = result_of(self);
  PyRef failure = result.ok() ? PyRef() : PyRef::steal(PyErr_GetRaisedException());
  end_wait(waiter_of(self));
  if (!failure) return result;
  PyErr_SetRaisedException(failure.release());
  return raised();
}

// One step of an await: the waiter itself while it is pending (the task
// then waits on it), else its result or exception. A second step while
// pending, the waiter not taken by a task, is no await.
PyResult<PyRef> await_step(PyObject* self) {
  WaitState& record = waiter_of(self);
  if (record.state == WaiterState::kPending) {
    if (record.blocking == Blocking::kYielded) {
      return raise_error(PyExc_RuntimeError, "await wasn't used with future");
    }
    record.blocking = Blocking::kYielded;
    return PyRef::borrow(self);
  }
  QUORL_ASSIGN_OR_RETURN(PyRef result, hand_outcome(self));
  return stop_with(result.get());
}

PyResult<bool> cancel_with(PyObject* self, PyObject* message) {
  WaitState& record = waiter_of(self);
  if (record.state != WaiterState::kPending) return false;
  record.state = WaiterState::kCancelled;
  record.cancel_message = PyRef::borrow(message);
  QUORL_TRY(schedule_callbacks(self));
  return true;
}

PyResult<PyRef> truth(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

constexpr Parameter kAddParameters[] = {{"fn", kPositionalOnly, kRequired},
                                        {"context", kKeywordOnly}};
constexpr Signature kAddSignature{"add_done_callback", kAddParameters};

// Whether `kwnames` is ("context",), as a task passes it.
bool context_alone(PyObject* kwnames) {
  if (kwnames == nullptr || PyTuple_Size(kwnames) != 1) return false;
  PyObject* name = PyTuple_GetItem(kwnames, 0);
  return name == names.context || PyUnicode_CompareWithASCIIString(name, "context") == 0;
}

// add_done_callback(fn, *, context=None): a callback added without a
// context runs in a copy of the current one, taken now. What a task passes
// is taken without binding.
PyResult<PyRef> add_done_callback_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  PyObject* function = nullptr;
  PyObject* context = nullptr;
  if (nargs == 1 && context_alone(kwnames)) {
    function = args[0];
    context = args[1];
  } else {
    BoundArguments bound;
    QUORL_TRY(bind_arguments(kAddSignature, args, nargs, kwnames, bound));
    function = bound[0];
    context = bound[1];
  }
  DoneCallback callback{PyRef::borrow(function), PyRef()};
  if (context != nullptr && context != Py_None) {
    callback.context = PyRef::borrow(context);
  } else {
    QUORL_ASSIGN_OR_RETURN(callback.context, checked(PyObject_CallNoArgs(names.copy_context)));
  }
  if (waiter_done(self)) {
    QUORL_TRY(call_soon_with(self, callback));
  } else {
    add_callback(waiter_of(self), std::move(callback));
  }
  return PyRef::borrow(Py_None);
}

// remove_done_callback(fn): drops every callback equal to `fn`, and
// answers how many.
PyResult<PyRef> remove_done_callback_of(PyObject* self, PyObject* function) {
  WaitState& record = waiter_of(self);
  // Comparing runs Python code, which may change the callbacks: the ones
  // taken out here are the ones looked through, and those kept go back
  // before any added meanwhile.
  std::vector<DoneCallback> callbacks;
  if (record.first.function) callbacks.push_back(std::move(record.first));
  for (DoneCallback& callback : record.more) callbacks.push_back(std::move(callback));
  record.more.clear();
  std::vector<DoneCallback> kept;
  size_t removed = 0;
  PyStatus compared;
  for (DoneCallback& callback : callbacks) {
    const int equal =
        compared.ok() ? PyObject_RichCompareBool(callback.function.get(), function, Py_EQ) : 0;
    if (equal < 0) compared = raised();
    if (equal > 0) {
      ++removed;
    } else {
      kept.push_back(std::move(callback));
    }
  }
  WaitState& now = waiter_of(self);
  if (now.first.function) kept.push_back(std::move(now.first));
  for (DoneCallback& callback : now.more) kept.push_back(std::move(callback));
  now.more.clear();
  for (DoneCallback& callback : kept) add_callback(now, std::move(callback));
  QUORL_TRY(compared);
  return checked(PyLong_FromSize_t(removed));
}

PyObject* blocking_value(PyObject* self) {
  switch (waiter_of(self).blocking) {
    case Blocking::kNone:
      return Py_None;
    case Blocking::kYielded:
      return Py_True;
    case Blocking::kTaken:
      break;
  }
  return Py_False;
}

PyStatus set_blocking(PyObject* self, PyObject* value) {
  if (value == nullptr) return raise_error(PyExc_AttributeError, "cannot delete attribute");
  const int yielded = PyObject_IsTrue(value);
  if (yielded < 0) return raised();
  waiter_of(self).blocking = yielded ? Blocking::kYielded : Blocking::kTaken;
  return {};
}

// The waiter's methods, as Python code reaches them.

PyResult<PyRef> waiter_self(PyObject* self) { return PyRef::borrow(self); }

PyResult<PyRef> waiter_next(PyObject* self) { return await_step(self); }

// The same step for PyIter_Send, which takes a returned value without a
// StopIteration.
PySendResult waiter_send_slot(PyObject* self, PyObject* /*value*/, PyObject** result) noexcept {
  PythonScope scope;
  return step_waiter(self, result);
}

// A future's iterator ignores what is sent, and so does this.
PyResult<PyRef> waiter_send(PyObject* self, PyObject* /*value*/) { return await_step(self); }

// throw(), as a future's iterator takes it: raises what it is given, which
// ends the await.
PyResult<PyRef> waiter_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (self != nullptr) end_wait(waiter_of(self));
  if (nargs < 1) {
    return raise_error(PyExc_TypeError, "throw expected at least 1 argument, got {}", nargs);
  }
  if (nargs > 3) {
    return raise_error(PyExc_TypeError, "throw expected at most 3 arguments, got {}", nargs);
  }
  if (nargs > 1 &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                   "signature instead.",
                   1) < 0) {
    return raised();
  }
  PyObject* type = args[0];
  PyObject* value = nargs > 1 && args[1] != Py_None ? args[1] : nullptr;
  PyObject* traceback = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
  if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    return raise_error(PyExc_TypeError, "throw() third argument must be a traceback");
  }
  if (PyExceptionInstance_Check(type) && value != nullptr) {
    return raise_error(PyExc_TypeError, "instance exception may not have a separate value");
  }
  if (!PyExceptionClass_Check(type) && !PyExceptionInstance_Check(type)) {
    return raise_error(PyExc_TypeError, "exceptions must be classes deriving BaseException");
  }
  Py_INCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  if (PyExceptionClass_Check(type)) {
    PyErr_NormalizeException(&type, &value, &traceback);
  } else {
    value = type;
    type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    if (traceback == nullptr) traceback = PyException_GetTraceback(value);
  }
  PyErr_Restore(type, value, traceback);
  return raised();
}

PyResult<PyRef> waiter_close(PyObject* self, PyObject* /*unused*/) {
  end_wait(waiter_of(self));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> waiter_result_method(PyObject* self, PyObject* /*unused*/) {
  return result_of(self);
}

PyResult<PyRef> waiter_exception_method(PyObject* self, PyObject* /*unused*/) {
  return exception_of(self);
}

PyResult<PyRef> waiter_done_method(PyObject* self, PyObject* /*unused*/) {
  return truth(waiter_done(self));
}

PyResult<PyRef> waiter_cancelled_method(PyObject* self, PyObject* /*unused*/) {
  return truth(waiter_cancelled(self));
}

PyResult<PyRef> waiter_get_loop(PyObject* self, PyObject* /*unused*/) {
  return waiter_of(self).loop.clone();
}

constexpr Parameter kCancelParameters[] = {{"msg", kPositionalOrKeyword}};
constexpr Signature kCancelSignature{"cancel", kCancelParameters};

PyResult<PyRef> waiter_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kCancelSignature, args, nargs, kwnames, bound));
  QUORL_ASSIGN_OR_RETURN(bool cancelled, cancel_with(self, bound.unless_none(0)));
  return truth(cancelled);
}

PyResult<PyRef> waiter_add_done_callback(PyObject* self, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
  return add_done_callback_of(self, args, nargs, kwnames);
}

PyResult<PyRef> waiter_remove_done_callback(PyObject* self, PyObject* function) {
  return remove_done_callback_of(self, function);
}

PyResult<PyRef> waiter_blocking(PyObject* self, void* /*closure*/) {
  return PyRef::borrow(blocking_value(self));
}

PyStatus waiter_set_blocking(PyObject* self, PyObject* value, void* /*closure*/) {
  return set_blocking(self, value);
}

// The bound methods, called through the link.

PyResult<PyObject*> linked_waiter(PyObject* link) {
  PyObject* waiter = record_of<LinkRecord>(link).waiter;
  if (waiter == nullptr) return raise_error(PyExc_RuntimeError, "the waiter is gone");
  return waiter;
}

PyResult<PyRef> link_get_loop(PyObject* link, PyObject* /*unused*/) {
  QUORL_ASSIGN_OR_RETURN(PyObject * waiter, linked_waiter(link));
  return waiter_of(waiter).loop.clone();
}

PyResult<PyRef> link_add_done_callback(PyObject* link, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  QUORL_ASSIGN_OR_RETURN(PyObject * waiter, linked_waiter(link));
  PyRef keep = PyRef::borrow(waiter);
  return add_done_callback_of(waiter, args, nargs, kwnames);
}

PyResult<PyRef> link_result(PyObject* link, PyObject* /*unused*/) {
  QUORL_ASSIGN_OR_RETURN(PyObject * waiter, linked_waiter(link));
  PyRef keep = PyRef::borrow(waiter);
  return result_of(waiter);
}

PyResult<PyRef> link_cancel(PyObject* link, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  QUORL_ASSIGN_OR_RETURN(PyObject * waiter, linked_waiter(link));
  PyRef keep = PyRef::borrow(waiter);
  return waiter_cancel(waiter, args, nargs, kwnames);
}

PyMethodDef link_get_loop_def = {
    "get_loop", method(entry<&link_get_loop>), METH_NOARGS,
    "get_loop($self)\n--\n\nThe loop the waiter belongs to."};
PyMethodDef link_add_done_callback_def = {
    "add_done_callback", method(entry<&link_add_done_callback>), METH_FASTCALL | METH_KEYWORDS,
    "add_done_callback($self, fn, /, *, context=None)\n--\n\nSchedule `fn(waiter)` on the loop "
    "once the waiter is done."};
PyMethodDef link_result_def = {"result", method(entry<&link_result>), METH_NOARGS,
                               "result($self)\n--\n\nThe waiter's result, or its exception."};
PyMethodDef link_cancel_def = {"cancel", method(entry<&link_cancel>),
                               METH_FASTCALL | METH_KEYWORDS,
                               "cancel($self, /, msg=None)\n--\n\nCancel the wait, unless it is "
                               "over."};

PyType_Slot link_slots[] = {
    {Py_tp_doc, const_cast<char*>("What the methods a task calls on a waiter are bound to.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<LinkRecord>>)},
    {0, nullptr},
};

PyType_Spec link_spec = {
    "quorl._quorl.WaiterLink", sizeof(NativeObject<LinkRecord>), 0, kFinalClass, link_slots,
};

TypeCell link_type(link_spec);

// The bound methods of a waiter, made now when they do not exist yet.
PyResult<BoundMethods*> bound_methods(PyObject* self) {
  BoundMethods& bound = waiter_of(self).bound;
  if (bound.result) return &bound;
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, link_type.get());
  QUORL_ASSIGN_OR_RETURN(PyRef link, allocate(type, LinkRecord{self}));
  BoundMethods made;
  made.link = link.clone();
  const std::pair<PyRef*, PyMethodDef*> methods[] = {
      {&made.get_loop, &link_get_loop_def},
      {&made.add_done_callback, &link_add_done_callback_def},
      {&made.result, &link_result_def},
      {&made.cancel, &link_cancel_def},
  };
  for (const auto& [held, def] : methods) {
    QUORL_ASSIGN_OR_RETURN(*held, checked(PyCMethod_New(def, link.get(), nullptr, nullptr)));
  }
  // Making them ran no Python code: nothing made them meanwhile.
  waiter_of(self).bound = std::move(made);
  return &waiter_of(self).bound;
}

// The bound method a task looks up as `name`, or none.
PyResult<PyRef> bound_method(PyObject* self, PyObject* name) {
  PyRef BoundMethods::*held = name == names.get_loop            ? &BoundMethods::get_loop
                              : name == names.add_done_callback ? &BoundMethods::add_done_callback
                              : name == names.result            ? &BoundMethods::result
                              : name == names.cancel            ? &BoundMethods::cancel
                                                                : nullptr;
  if (held == nullptr) return PyRef();
  QUORL_ASSIGN_OR_RETURN(BoundMethods * bound, bound_methods(self));
  return (bound->*held).clone();
}

// What a task looks up on a waiter by interned name is found without a
// lookup once the waiter is used again; anything else is looked up as
// usual.
PyResult<PyRef> waiter_getattro(PyObject* self, PyObject* name) {
  if (name == names.blocking) return PyRef::borrow(blocking_value(self));
  if (waiter_of(self).used_again) {
    QUORL_ASSIGN_OR_RETURN(PyRef found, bound_method(self, name));
    if (found) return found;
  }
  return checked(PyObject_GenericGetAttr(self, name));
}

PyStatus waiter_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (name == names.blocking) return set_blocking(self, value);
  return checked_status(PyObject_GenericSetAttr(self, name, value));
}

// A task that woke looks `result` up by its C name, found here without
// making a str of it.
PyResult<PyRef> waiter_getattr(PyObject* self, char* name) {
  if (waiter_of(self).used_again && std::strcmp(name, "result") == 0) {
    QUORL_ASSIGN_OR_RETURN(BoundMethods * bound, bound_methods(self));
    return bound->result.clone();
  }
  QUORL_ASSIGN_OR_RETURN(PyRef text, checked(PyUnicode_FromString(name)));
  return waiter_getattro(self, text.get());
}

int waiter_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int status = visit_wait_state(waiter_of(self), visit, arg)) return status;
  return visit_all(self, visit, arg, {});
}

PyStatus waiter_clear(PyObject* self) {
  clear_wait_state(waiter_of(self));
  return {};
}

PyGetSetDef waiter_getters[] = {
    {"_asyncio_future_blocking", entry<&waiter_blocking>, entry<&waiter_set_blocking>,
     "None until an await yields the waiter; then whether the task is still to take it.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef waiter_methods[] = {
    {"result", method(entry<&waiter_result_method>), METH_NOARGS,
     "result($self)\n--\n\nThe result, or the exception raised again."},
    {"exception", method(entry<&waiter_exception_method>), METH_NOARGS,
     "exception($self)\n--\n\nThe exception, or None."},
    {"done", method(entry<&waiter_done_method>), METH_NOARGS,
     "done($self)\n--\n\nWhether it has a result or an exception, or was cancelled."},
    {"cancelled", method(entry<&waiter_cancelled_method>), METH_NOARGS,
     "cancelled($self)\n--\n\nWhether it was cancelled."},
    {"cancel", method(entry<&waiter_cancel>), METH_FASTCALL | METH_KEYWORDS,
     "cancel($self, /, msg=None)\n--\n\nCancel the wait, unless it is over."},
    {"add_done_callback", method(entry<&waiter_add_done_callback>), METH_FASTCALL | METH_KEYWORDS,
     "add_done_callback($self, fn, /, *, context=None)\n--\n\nSchedule `fn(waiter)` on the loop "
     "once it is done."},
    {"remove_done_callback", method(entry<&waiter_remove_done_callback>), METH_O,
     "remove_done_callback($self, fn, /)\n--\n\nRemove every callback `fn`; how many there were."},
    {"get_loop", method(entry<&waiter_get_loop>), METH_NOARGS,
     "get_loop($self)\n--\n\nThe loop it belongs to."},
    {"send", method(entry<&waiter_send>), METH_O,
     "send($self, value, /)\n--\n\nOne step of the await; the value is ignored."},
    {"throw", method(entry<&waiter_throw>), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nRaise the exception inside the await."},
    {"close", method(entry<&waiter_close>), METH_NOARGS, "close($self)\n--\n\nNothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot waiter_slots[] = {
    {Py_tp_doc, const_cast<char*>("A wait that native code ends, as a task awaits it.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<WaitState>>)},
    {Py_tp_traverse, slot(&waiter_traverse)},
    {Py_tp_clear, slot(entry<&waiter_clear>)},
    {Py_tp_getattro, slot(entry<&waiter_getattro>)},
    {Py_tp_setattro, slot(entry<&waiter_setattro>)},
    {Py_tp_getattr, slot(entry<&waiter_getattr>)},
    {Py_am_await, slot(entry<&waiter_self>)},
    {Py_am_send, slot(&waiter_send_slot)},
    {Py_tp_iter, slot(entry<&waiter_self>)},
    {Py_tp_iternext, slot(entry<&waiter_next>)},
    {Py_tp_getset, waiter_getters},
    {Py_tp_methods, waiter_methods},
    {0, nullptr},
};

PyType_Spec waiter_spec = {
    "quorl._quorl.Waiter", sizeof(NativeObject<WaitState>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, waiter_slots,
};

TypeCell waiter_type(waiter_spec);

// The class once a waiter was made. The class is final: comparing an
// object's class with it is the whole check, made on every call on a
// waiter.
PyTypeObject* waiter_class = nullptr;

// Makes a waiter that nothing else refers to pending again; what its last
// wait left in it is dropped.
void renew(PyObject* self) {
  WaitState& record = waiter_of(self);
  record.state = WaiterState::kPending;
  record.blocking = Blocking::kNone;
  record.used_again = true;
  record.handed = false;
  PyRef value = std::move(record.value);
  PyRef traceback = std::move(record.traceback);
  PyRef message = std::move(record.cancel_message);
  DoneCallback first = std::move(record.first);
  std::vector<DoneCallback> more = std::move(record.more);
  record.more.clear();
}

bool reusable(const PyRef& held, PyObject* loop) {
  return held && Py_REFCNT(held.get()) == 1 && waiter_of(held.get()).loop.get() == loop;
}

}  // namespace

BoundMethods::~BoundMethods() {
  if (link) record_of<LinkRecord>(link.get()).waiter = nullptr;
}

WaitState& wait_state_of(PyObject* waiter) {
  if (Py_TYPE(waiter) == waiter_class) return record_of<WaitState>(waiter);
  return *own_wait_state(waiter);
}

PyResult<PyRef> task_attribute(PyObject* waiter, PyObject* name) {
  QUORL_TRY(load_names());
  if (name == names.blocking) return PyRef::borrow(blocking_value(waiter));
  return bound_method(waiter, name);
}

PyResult<PyRef> task_attribute(PyObject* waiter, const char* name) {
  QUORL_TRY(load_names());
  // A task that woke looks `result` up by its C name.
  if (std::strcmp(name, "result") == 0) return bound_method(waiter, names.result);
  QUORL_ASSIGN_OR_RETURN(PyRef text, checked(PyUnicode_InternFromString(name)));
  return task_attribute(waiter, text.get());
}

PyResult<bool> set_task_attribute(PyObject* waiter, PyObject* name, PyObject* value) {
  QUORL_TRY(load_names());
  if (name != names.blocking) return false;
  QUORL_TRY(set_blocking(waiter, value));
  return true;
}

PyResult<PyRef> throw_into_wait(PyObject* const* args, Py_ssize_t nargs) {
  return waiter_throw(nullptr, args, nargs);
}

int visit_wait_state(const WaitState& state, visitproc visit, void* arg) {
  auto visit_each = [&](std::initializer_list<PyObject*> members) {
    for (PyObject* member : members) {
      if (member == nullptr) continue;
      if (int status = visit(member, arg)) return status;
    }
    return 0;
  };
  if (int status = visit_each({state.first.function.get(), state.first.context.get()})) {
    return status;
  }
  for (const DoneCallback& callback : state.more) {
    if (int status = visit_each({callback.function.get(), callback.context.get()})) {
      return status;
    }
  }
  return visit_each({state.loop.get(), state.value.get(), state.traceback.get(),
                     state.cancel_message.get()});
}

void clear_wait_state(WaitState& state) {
  DoneCallback first = std::move(state.first);
  std::vector<DoneCallback> more = std::move(state.more);
  state.more.clear();
  PyRef loop = std::move(state.loop);
  PyRef value = std::move(state.value);
  PyRef traceback = std::move(state.traceback);
  PyRef message = std::move(state.cancel_message);
}

PyResult<WaitState> pending_wait(PyRef loop) {
  QUORL_TRY(load_names());
  WaitState state;
  state.loop = std::move(loop);
  return state;
}

PyResult<PyRef> create_waiter(PyRef loop) {
  QUORL_ASSIGN_OR_RETURN(WaitState state, pending_wait(std::move(loop)));
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, waiter_type.get());
  waiter_class = type;
  return allocate(type, std::move(state));
}

PySendResult step_waiter(PyObject* waiter, PyObject** result) {
  *result = nullptr;
  if (waiter_of(waiter).state == WaiterState::kPending) {
    PyResult<PyRef> yielded = await_step(waiter);
    if (!yielded.ok()) return PYGEN_ERROR;
    *result = std::move(yielded).value().release();
    return PYGEN_NEXT;
  }
  PyResult<PyRef> value = hand_outcome(waiter);
  if (!value.ok()) return PYGEN_ERROR;
  *result = std::move(value).value().release();
  return PYGEN_RETURN;
}

void end_wait(WaitState& state) {
  if (state.state == WaiterState::kPending) return;
  state.handed = true;
  // Dropped after the state is changed: a finaliser they run may look at
  // the waiter.
  PyRef value = std::move(state.value);
  PyRef traceback = std::move(state.traceback);
  PyRef message = std::move(state.cancel_message);
}

bool is_waiter(PyObject* object) {
  return Py_TYPE(object) == waiter_class || own_wait_state(object) != nullptr;
}

bool waiter_done(PyObject* waiter) {
  return waiter_of(waiter).state != WaiterState::kPending;
}

bool waiter_cancelled(PyObject* waiter) {
  return waiter_of(waiter).state == WaiterState::kCancelled;
}

PyResult<PyRef> waiter_result(PyObject* waiter) { return result_of(waiter); }

PyResult<PyRef> waiter_exception(PyObject* waiter) { return exception_of(waiter); }

PyStatus set_waiter_result(PyObject* waiter, PyObject* value) {
  WaitState& record = waiter_of(waiter);
  if (record.state != WaiterState::kPending) return raise_invalid_state("invalid state");
  record.state = WaiterState::kResult;
  record.value = PyRef::borrow(value);
  return schedule_callbacks(waiter);
}

PyStatus set_waiter_exception(PyObject* waiter, PyObject* exception) {
  if (waiter_of(waiter).state != WaiterState::kPending) return raise_invalid_state("invalid state");
  PyRef error = PyRef::borrow(exception);
  if (PyExceptionClass_Check(exception)) {
    QUORL_ASSIGN_OR_RETURN(error, checked(PyObject_CallNoArgs(exception)));
    if (waiter_of(waiter).state != WaiterState::kPending) {
      return raise_invalid_state("invalid state");
    }
  }
  if (!PyExceptionInstance_Check(error.get())) {
    return raise_error(PyExc_TypeError, "invalid exception object");
  }
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_StopIteration)) {
    QUORL_ASSIGN_OR_RETURN(
        PyRef replaced,
        checked(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                      "StopIteration interacts badly with generators and cannot "
                                      "be raised into a Future")));
    PyException_SetCause(replaced.get(), Py_NewRef(error.get()));
    PyException_SetContext(replaced.get(), Py_NewRef(error.get()));
    error = std::move(replaced);
  }
  WaitState& record = waiter_of(waiter);
  record.state = WaiterState::kException;
  record.traceback = PyRef::steal(PyException_GetTraceback(error.get()));
  record.value = std::move(error);
  return schedule_callbacks(waiter);
}

PyStatus cancel_waiter(PyObject* waiter) {
  QUORL_TRY(cancel_with(waiter, nullptr));
  return {};
}

PyResult<PyRef> WaiterPool::take(PyObject* loop, Make make, const void* context) {
  if (make == nullptr) {
    make = [](PyObject* of, const void* /*context*/) { return create_waiter(PyRef::borrow(of)); };
  }
  // Dropping what a waiter held, and making one, may run finalisers that
  // take from this pool again: no reference into the ring is held across
  // them, and a waiter is held twice before its drops run, so that such a
  // take never hands out the same one.
  if (!ring_.empty()) {
    const size_t at = next_;
    next_ = (next_ + 1) % ring_.size();
    if (reusable(ring_[at], loop)) {
      PyRef taken = ring_[at].clone();
      renew(taken.get());
      return taken;
    }
    if (ring_.size() >= limit_) {
      QUORL_ASSIGN_OR_RETURN(PyRef made, make(loop, context));
      if (at < ring_.size()) {
        PyRef replaced = std::exchange(ring_[at], made.clone());
      }
      return made;
    }
  }
  QUORL_ASSIGN_OR_RETURN(PyRef made, make(loop, context));
  // The new waiter goes where the ring is looked at last.
  const size_t at = next_ == 0 ? ring_.size() : next_ - 1;
  ring_.insert(ring_.begin() + static_cast<ptrdiff_t>(at), made.clone());
  next_ = (at + 1) % ring_.size();
  return made;
}

void WaiterPool::clear() {
  std::vector<PyRef> dropped = std::move(ring_);
  ring_.clear();
  next_ = 0;
}

int WaiterPool::visit(visitproc visit, void* arg) const {
  for (const PyRef& held : ring_) {
    if (int status = visit(held.get(), arg)) return status;
  }
  return 0;
}

}  // namespace quorl::py
