#include "py/bridge/awaited.h"

#include <optional>
#include <utility>
#include <vector>

#include "py/binding/arguments.h"
#include "py/binding/entry.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/waiter.h"
#include "py/delivery/pending_answers.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct AwaitedRecord {
  PyRef future;  // empty when the Awaited is its own waiter
  UndoResult undo;  // run at most once, when what the future gave is thrown away
  // The future's __await__ iterator, made by the first step and kept. Only
  // the thread holding the interpreter lock touches it.
  PyRef iterator;
  uint64_t request_id = 0;  // an ask's, when it is its own waiter
  // The await returned or raised: like a coroutine's, it cannot run again.
  bool over = false;

  // When it is its own waiter: the wait, whether it was stepped, and the
  // system of its ask. That system is not kept alive from here, as the
  // Awaited waits in the system's pool between asks: while an ask of it is
  // pending the system is entered and holds itself, and its stop fails
  // every pending ask.
  std::optional<WaitState> own;
  bool stepped = false;
  std::weak_ptr<SystemRecord> asker;
};

AwaitedRecord& awaited(PyObject* self) { return record_of<AwaitedRecord>(self); }

// The Awaited class once an Awaited that is its own waiter was made. The
// class is final: comparing an object's class with it is the whole check,
// made on every call on a waiter.
PyTypeObject* own_waiter_class = nullptr;

// What the work behind the Awaited is: its future, or itself.
PyObject* awaited_future(PyObject* self) {
  AwaitedRecord& record = awaited(self);
  return record.own ? self : record.future.get();
}

// The iterator, made now when the Awaited was never stepped; itself when it
// is its own waiter.
PyResult<PyObject*> awaited_iterator(PyObject* self) {
  AwaitedRecord& record = awaited(self);
  if (record.own) return self;
  if (record.iterator) return record.iterator.get();
  QUORL_ASSIGN_OR_RETURN(PyRef made, future_await(record.future.get()));
  // __await__ ran Python code, which may have stepped this Awaited: the
  // first iterator stays.
  if (!record.iterator) record.iterator = std::move(made);
  return record.iterator.get();
}

// Raises StopIteration carrying `value`: the instance is built first, so a
// tuple result is not taken as the exception's arguments.
Failure<PyErrorSet> stop_iteration(PyObject* value) {
  PyObject* stop = PyObject_Vectorcall(PyExc_StopIteration, &value, 1, nullptr);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return raised();
}

Failure<PyErrorSet> raise_reused() {
  return raise_error(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
}

// One step: the first one calls the iterator's __next__ (a value sent with
// it is not passed on), the later ones its send with the value. A step
// after the await is over raises RuntimeError, as a coroutine's does.
PyResult<PyRef> awaited_step(PyObject* self, PyObject* value) {
  if (awaited(self).over) return raise_reused();
  bool started = static_cast<bool>(awaited(self).iterator);
  awaited(self).stepped = true;
  QUORL_ASSIGN_OR_RETURN(PyObject* iterator, awaited_iterator(self));
  PyRef keep = PyRef::borrow(iterator);
  PyObject* result = nullptr;
  // A waiter is its own iterator, stepped here without the protocol's
  // dispatch; it takes no value.
  PySendResult status = is_waiter(iterator)
                            ? step_waiter(iterator, &result)
                            : PyIter_Send(iterator, started && value ? value : Py_None, &result);
  if (status != PYGEN_NEXT) awaited(self).over = true;
  if (status == PYGEN_ERROR) return raised();
  PyRef owned = PyRef::steal(result);
  if (status == PYGEN_RETURN) return stop_iteration(result);
  return owned;
}

// The caller gave up on an ask: its future is cancelled, and the ask is
// taken out of the pending answers and cancelled at its key.
PyStatus awaited_cancel(PyObject* self) {
  AwaitedRecord& record = awaited(self);
  if (!record.own) return {};
  QUORL_TRY(cancel_handle(awaited_future(self)));
  std::shared_ptr<SystemRecord> system = record.asker.lock();
  if (!system) return {};
  std::optional<PendingAnswer> entry = take_pending_answer(*system, record.request_id);
  if (!entry) return {};
  return cancel_ask(system, record.request_id, *entry);
}

// Runs the undo of an Awaited whose future completed with a result that
// the await will not return, since something is thrown in.
PyStatus undo_result(PyObject* self) {
  AwaitedRecord& record = awaited(self);
  if (!record.undo) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(record.future.get()));
  if (!done) return {};
  QUORL_ASSIGN_OR_RETURN(bool cancelled, future_cancelled(record.future.get()));
  if (cancelled) return {};
  QUORL_ASSIGN_OR_RETURN(PyRef exception, future_exception(record.future.get()));
  if (exception.get() != Py_None) return {};
  UndoResult undo = std::exchange(record.undo, UndoResult());
  return undo();
}

PyResult<PyRef> awaited_self(PyObject* self) { return PyRef::borrow(self); }

PyResult<PyRef> awaited_next(PyObject* self) { return awaited_step(self, nullptr); }

constexpr Parameter kSendParameters[] = {{"value", kPositionalOrKeyword}};
constexpr Signature kSendSignature{"send", kSendParameters};

PyResult<PyRef> awaited_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kSendSignature, args, nargs, kwnames, bound));
  return awaited_step(self, bound.unless_none(0));
}

constexpr Signature kThrowSignature{"throw", {}, kCollectsExtra};

// What is thrown in ends the await, so the future is cancelled, as asyncio
// cancels the future a cancelled task waits on. A task cancelled before its
// first step throws the cancellation in without ever waiting on the future;
// without this, the work behind the future (a node's start) would go on with
// nobody to take its result.
PyResult<PyRef> awaited_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kThrowSignature, args, nargs, kwnames, bound));
  if (awaited(self).over) return raise_reused();
  QUORL_TRY(undo_result(self));
  QUORL_TRY(cancel_handle(awaited_future(self)));
  QUORL_TRY(awaited_cancel(self));
  std::vector<PyObject*> raised_args;
  for (size_t i = 0; i < bound.extra_count(); ++i) raised_args.push_back(bound.extra(i));
  if (awaited(self).own) {
    // A waiter raises what is thrown into it.
    awaited(self).over = true;
    end_wait(*awaited(self).own);
    return throw_into_wait(raised_args.data(), static_cast<Py_ssize_t>(raised_args.size()));
  }
  QUORL_ASSIGN_OR_RETURN(PyObject* iterator, awaited_iterator(self));
  PyRef keep = PyRef::borrow(iterator);
  QUORL_ASSIGN_OR_RETURN(PyRef method, checked(PyObject_GetAttrString(iterator, "throw")));
  PyRef yielded = PyRef::steal(
      PyObject_Vectorcall(method.get(), raised_args.data(), raised_args.size(), nullptr));
  if (!yielded) awaited(self).over = true;
  return checked(yielded.release());
}

PyResult<PyRef> awaited_close(PyObject* self, PyObject* /*unused*/) {
  AwaitedRecord& record = awaited(self);
  const bool started = record.own ? record.stepped : static_cast<bool>(record.iterator);
  QUORL_TRY(awaited_cancel(self));
  if (record.own) {
    // A waiter's close does nothing; one never stepped is cancelled.
    if (!started) QUORL_TRY(cancel_handle(self));
    record.over = true;
    end_wait(*record.own);
    return PyRef::borrow(Py_None);
  }
  PyRef target = started ? record.iterator.clone() : record.future.clone();
  const char* method = started ? "close" : "cancel";
  QUORL_TRY(checked(PyObject_CallMethod(target.get(), method, nullptr)));
  record.over = true;
  return PyRef::borrow(Py_None);
}

int awaited_traverse(PyObject* self, visitproc visit, void* arg) {
  AwaitedRecord& record = awaited(self);
  if (record.own) {
    if (int status = visit_wait_state(*record.own, visit, arg)) return status;
  }
  return visit_all(self, visit, arg, {record.future.get(), record.iterator.get()});
}

PyStatus awaited_clear(PyObject* self) {
  AwaitedRecord& record = awaited(self);
  record.future.reset();
  record.iterator.reset();
  if (record.own) clear_wait_state(*record.own);
  return {};
}

// Whether a task waits on the Awaited as on its own waiter: from the await
// that yielded it until the await is over. Only then does it answer to the
// names a task looks up on a future.
bool task_waits_on(PyObject* self) {
  AwaitedRecord& record = awaited(self);
  return record.own && !record.over && record.own->blocking != Blocking::kNone;
}

PyResult<PyRef> awaited_getattro(PyObject* self, PyObject* name) {
  if (task_waits_on(self)) {
    QUORL_ASSIGN_OR_RETURN(PyRef found, task_attribute(self, name));
    if (found) return found;
  }
  return checked(PyObject_GenericGetAttr(self, name));
}

PyStatus awaited_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (task_waits_on(self)) {
    QUORL_ASSIGN_OR_RETURN(bool set, set_task_attribute(self, name, value));
    if (set) return {};
  }
  return checked_status(PyObject_GenericSetAttr(self, name, value));
}

PyResult<PyRef> awaited_getattr(PyObject* self, char* name) {
  if (task_waits_on(self)) {
    QUORL_ASSIGN_OR_RETURN(PyRef found, task_attribute(self, name));
    if (found) return found;
  }
  QUORL_ASSIGN_OR_RETURN(PyRef text, checked(PyUnicode_FromString(name)));
  return checked(PyObject_GenericGetAttr(self, text.get()));
}

PyMethodDef awaited_methods[] = {
    {"send", method(entry<&awaited_send>), METH_FASTCALL | METH_KEYWORDS,
     "send($self, value=None)\n--\n\nOne step of the awaited future, as `await` takes it. The "
     "value goes to the future from the second step on; None, or a value sent with the first "
     "step, counts as none."},
    {"throw", method(entry<&awaited_throw>), METH_FASTCALL | METH_KEYWORDS,
     "throw($self, *raised)\n--\n\nCancel the awaited future, and the ask this belongs to when "
     "it belongs to one, then raise the exception inside the awaited future."},
    {"close", method(entry<&awaited_close>), METH_NOARGS,
     "close($self)\n--\n\nCancel the ask this belongs to, when it belongs to one, then close the "
     "awaited future: cancelled when it was never stepped."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot awaited_slots[] = {
    {Py_tp_doc, const_cast<char*>("One awaited value, as the coroutine protocol asyncio drives.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<AwaitedRecord>>)},
    {Py_tp_traverse, slot(&awaited_traverse)},
    {Py_tp_clear, slot(entry<&awaited_clear>)},
    {Py_tp_getattro, slot(entry<&awaited_getattro>)},
    {Py_tp_setattro, slot(entry<&awaited_setattro>)},
    {Py_tp_getattr, slot(entry<&awaited_getattr>)},
    {Py_am_await, slot(entry<&awaited_self>)},
    {Py_tp_iter, slot(entry<&awaited_self>)},
    {Py_tp_iternext, slot(entry<&awaited_next>)},
    {Py_tp_methods, awaited_methods},
    {0, nullptr},
};

PyType_Spec awaited_spec = {
    "quorl._quorl.Awaited",
    sizeof(NativeObject<AwaitedRecord>),
    0,
    kFinalClass | Py_TPFLAGS_HAVE_GC,
    awaited_slots,
};

}  // namespace

TypeCell awaited_type(awaited_spec);

PyResult<PyRef> create_awaited_object(PyRef future) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, awaited_type.get());
  AwaitedRecord record;
  record.future = std::move(future);
  return allocate(type, std::move(record));
}

PyResult<PyRef> create_awaited_object(PyRef future, UndoResult undo) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, awaited_type.get());
  AwaitedRecord record;
  record.future = std::move(future);
  record.undo = std::move(undo);
  return allocate(type, std::move(record));
}

PyResult<PyRef> take_ask_awaited(const std::shared_ptr<SystemRecord>& system, PyObject* loop,
                                 uint64_t request_id) {
  auto make = [](PyObject* of, const void* context) -> PyResult<PyRef> {
    QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, awaited_type.get());
    own_waiter_class = type;
    AwaitedRecord record;
    QUORL_ASSIGN_OR_RETURN(record.own, pending_wait(PyRef::borrow(of)));
    record.asker = *static_cast<const std::shared_ptr<SystemRecord>*>(context);
    return allocate(type, std::move(record));
  };
  QUORL_ASSIGN_OR_RETURN(PyRef taken, system->ask_waiters.take(loop, make, &system));
  AwaitedRecord& record = awaited(taken.get());
  record.request_id = request_id;
  record.over = false;
  record.stepped = false;
  return taken;
}

WaitState* own_wait_state(PyObject* object) {
  if (Py_TYPE(object) != own_waiter_class) return nullptr;
  std::optional<WaitState>& own = awaited(object).own;
  return own ? &*own : nullptr;
}

}  // namespace quorl::py
