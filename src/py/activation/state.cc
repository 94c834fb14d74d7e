// State: the state of one activation, as the body reads and writes it.
#include "py/activation/state.h"

#include "py/binding/entry.h"
#include "py/system/generic_alias.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

struct StateRecord {
  PyRef activation;
};

int state_traverse(PyObject* self, visitproc visit, void* arg) {
  return visit_all(self, visit, arg, {record_of<StateRecord>(self).activation.get()});
}

PyStatus state_clear(PyObject* self) {
  PyRef activation = std::move(record_of<StateRecord>(self).activation);
  return {};
}

PyMethodDef state_methods[] = {
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot state_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The state of one activation, as the body reads and writes it.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<StateRecord>>)},
    {Py_tp_traverse, slot(&state_traverse)},
    {Py_tp_clear, slot(entry<&state_clear>)},
    {Py_tp_methods, state_methods},
    {0, nullptr},
};

PyType_Spec state_spec = {
    "quorl._quorl.State", sizeof(NativeObject<StateRecord>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    state_slots,
};

}  // namespace

TypeCell state_type(state_spec);

PyResult<PyRef> create_state_object(PyRef activation) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, state_type.get());
  return allocate(type, StateRecord{std::move(activation)});
}

}  // namespace quorl::py
