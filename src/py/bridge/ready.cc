#include "py/bridge/ready.h"

#include "py/binding/entry.h"
#include "py/binding/native_type.h"

namespace quorl::py {
namespace {

// What a Ready holds: its value, and the StopIteration its last await
// ended with, kept to end the next await too. A kept exception carries the
// Ready's value: it holds it no longer than the Ready does.
struct ReadyRecord {
  PyRef value;
  PyRef stop;
};

// Sets the `value` of a StopIteration through its member descriptor's
// own setter, found once: a lookup by name costs more than the await it
// serves. Fails without an exception set when the setter cannot be found.
PyStatus set_stop_value(PyObject* stop, PyObject* value) {
  static PyObject* descriptor = nullptr;
  static descrsetfunc setter = nullptr;
  if (setter == nullptr) {
    PyObject* found = PyObject_GetAttrString(PyExc_StopIteration, "value");
    if (found == nullptr) return raised();
    auto set = reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(found), Py_tp_descr_set));
    if (set == nullptr) {
      Py_DECREF(found);
      return raise_error(PyExc_RuntimeError, "StopIteration.value cannot be set");
    }
    descriptor = found;
    setter = set;
  }
  if (setter(descriptor, stop, value) < 0) return raised();
  return {};
}

PyResult<PyRef> ready_self(PyObject* self) { return PyRef::borrow(self); }

// Whether `stop` carries nothing of an earlier raise: no traceback, no
// context and no cause. An await takes the exception from the iterator at
// once; one that went through Python code (a `next` called by hand) has
// some, and is not used again.
bool stop_unmarked(PyObject* stop) {
  PyObject* marks[] = {PyException_GetTraceback(stop), PyException_GetContext(stop),
                       PyException_GetCause(stop)};
  bool none = true;
  for (PyObject* mark : marks) {
    if (mark == nullptr) continue;
    none = none && mark == Py_None;
    Py_DECREF(mark);
  }
  return none;
}

// Whether an exception is being handled here: raising then chains the
// StopIteration to it, which a kept one would hold on to.
bool handling_an_exception() {
  PyObject* handled = PyErr_GetHandledException();
  const bool handling = handled != nullptr && handled != Py_None;
  Py_XDECREF(handled);
  return handling;
}

// Ends the iteration with the value. The StopIteration of the last await
// is used again when only the Ready holds it: making one, with its
// arguments tuple, costs an await of a Ready most of its time. A new one
// is made with the value as its only argument, so that a tuple value is
// not taken as its arguments.
PyResult<PyRef> ready_next(PyObject* self) {
  ReadyRecord& ready = record_of<ReadyRecord>(self);
  PyObject* value = ready.value.get();
  if (value == nullptr) value = Py_None;
  const bool kept = !handling_an_exception();
  if (kept && ready.stop && Py_REFCNT(ready.stop.get()) == 1 && stop_unmarked(ready.stop.get())) {
    PyErr_SetObject(PyExc_StopIteration, ready.stop.get());
    return raised();
  }
  PyObject* stop = PyObject_Vectorcall(PyExc_StopIteration, &value, 1, nullptr);
  if (stop == nullptr) return raised();
  PyRef made = PyRef::steal(stop);
  PyErr_SetObject(PyExc_StopIteration, stop);
  PyRef last = std::move(ready.stop);
  if (kept) ready.stop = std::move(made);
  return raised();
}

int ready_traverse(PyObject* self, visitproc visit, void* arg) {
  const ReadyRecord& ready = record_of<ReadyRecord>(self);
  return visit_all(self, visit, arg, {ready.value.get(), ready.stop.get()});
}

PyStatus ready_clear(PyObject* self) {
  ReadyRecord& ready = record_of<ReadyRecord>(self);
  PyRef value = std::move(ready.value);
  PyRef stop = std::move(ready.stop);
  return {};
}

PyType_Slot ready_slots[] = {
    {Py_tp_doc, const_cast<char*>("A value that is there already, as an awaitable.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ReadyRecord>>)},
    {Py_tp_traverse, slot(&ready_traverse)},
    {Py_tp_clear, slot(entry<&ready_clear>)},
    {Py_am_await, slot(entry<&ready_self>)},
    {Py_tp_iter, slot(entry<&ready_self>)},
    {Py_tp_iternext, slot(entry<&ready_next>)},
    {0, nullptr},
};

// Collected: a StopIteration that went through Python code may refer, by
// its traceback, to a frame that holds the Ready.
PyType_Spec ready_spec = {
    "quorl._quorl.Ready", sizeof(NativeObject<ReadyRecord>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    ready_slots,
};

TypeCell ready_type(ready_spec);

}  // namespace

PyResult<PyRef> create_ready_object(PyRef value) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, ready_type.get());
  return allocate(type, ReadyRecord{std::move(value), PyRef()});
}

PyResult<PyRef> refill_ready_object(PyRef& held, PyRef value) {
  if (held && Py_REFCNT(held.get()) == 1) {
    ReadyRecord& ready = record_of<ReadyRecord>(held.get());
    PyRef last = std::exchange(ready.value, std::move(value));
    // A StopIteration that code caught and still holds is left to it as
    // it was, and no longer kept.
    PyObject* stop_value = ready.value ? ready.value.get() : Py_None;
    if (ready.stop && (Py_REFCNT(ready.stop.get()) != 1 ||
                       !set_stop_value(ready.stop.get(), stop_value).ok())) {
      PyErr_Clear();
      PyRef dropped = std::move(ready.stop);
    }
    return held.clone();
  }
  QUORL_ASSIGN_OR_RETURN(held, create_ready_object(std::move(value)));
  return held.clone();
}

}  // namespace quorl::py
