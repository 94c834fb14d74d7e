#include "py/bridge/ready.h"

#include "py/binding/entry.h"
#include "py/binding/native_type.h"

namespace quorl::py {
namespace {

// Nothing refers to a Ready but the frame that awaits it, so it joins no
// cycle and needs no collector.
struct ReadyRecord {
  PyRef value;
};

PyResult<PyRef> ready_self(PyObject* self) { return PyRef::borrow(self); }

// Ends the iteration with the value: the exception is built first, so that
// a tuple value is not taken as its arguments.
PyResult<PyRef> ready_next(PyObject* self) {
  PyObject* value = record_of<ReadyRecord>(self).value.get();
  PyObject* stop = PyObject_Vectorcall(PyExc_StopIteration, &value, 1, nullptr);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return raised();
}

PyType_Slot ready_slots[] = {
    {Py_tp_doc, const_cast<char*>("A value that is there already, as an awaitable.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ReadyRecord>>)},
    {Py_am_await, slot(entry<&ready_self>)},
    {Py_tp_iter, slot(entry<&ready_self>)},
    {Py_tp_iternext, slot(entry<&ready_next>)},
    {0, nullptr},
};

PyType_Spec ready_spec = {
    "quorl._quorl.Ready", sizeof(NativeObject<ReadyRecord>), 0, kFinalClass, ready_slots,
};

TypeCell ready_type(ready_spec);

}  // namespace

PyResult<PyRef> create_ready_object(PyRef value) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, ready_type.get());
  return allocate(type, ReadyRecord{std::move(value)});
}

PyResult<PyRef> refill_ready_object(PyRef& held, PyRef value) {
  if (held && Py_REFCNT(held.get()) == 1) {
    PyRef last = std::exchange(record_of<ReadyRecord>(held.get()).value, std::move(value));
    return held.clone();
  }
  QUORL_ASSIGN_OR_RETURN(held, create_ready_object(std::move(value)));
  return held.clone();
}

}  // namespace quorl::py
