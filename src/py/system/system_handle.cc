/*
 * Makes the Python object that stands for a SystemRecord and keeps it unique through a pointer the
 * record holds but does not own. system_handle returns the object the pointer names, or allocates
 * one and notes its address; deallocation takes the address out again. Traversal and clearing pass
 * through to the record, which the object shares.
 */
#include "py/system/system_handle.h"

#include "py/binding/entry.h"
#include "py/binding/native_type.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct HandleRecord {
  std::shared_ptr<SystemRecord> system;
};

int handle_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int status = record_of<HandleRecord>(self).system->visit_references(visit, arg)) {
    return status;
  }
  return visit_all(self, visit, arg, {});
}

PyStatus handle_clear(PyObject* self) {
  record_of<HandleRecord>(self).system->drop_references();
  return {};
}

void handle_dealloc(PyObject* self) {
  SystemRecord& system = *record_of<HandleRecord>(self).system;
  // The record can outlive this object, and a pointer left in it would have the next system_handle
  // return freed memory.
  if (system.handle == self) system.handle = nullptr;
  dealloc_native<HandleRecord>(self);
}

PyType_Slot handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("What the garbage collector sees of a system's shared record.")},
    {Py_tp_dealloc, slot(entry<&handle_dealloc>)},
    {Py_tp_traverse, slot(&handle_traverse)},
    {Py_tp_clear, slot(entry<&handle_clear>)},
    {0, nullptr},
};

PyType_Spec handle_spec = {
    "quorl._quorl.SystemHandle", sizeof(NativeObject<HandleRecord>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, handle_slots,
};

TypeCell handle_type(handle_spec);

}  // namespace

PyResult<PyRef> system_handle(const std::shared_ptr<SystemRecord>& system) {
  if (system->handle != nullptr) return PyRef::borrow(system->handle);
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, handle_type.get());
  QUORL_ASSIGN_OR_RETURN(PyRef handle, allocate(type, HandleRecord{system}));
  // Stored without a reference of its own: an owned one would have the record and its handle keep
  // each other alive.
  system->handle = handle.get();
  return handle;
}

}  // namespace quorl::py
