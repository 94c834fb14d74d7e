// Context: what one run of an actor body works with.
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/system/generic_alias.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

// Context[S, M]; Context[S] reads as Context[S, Never], a body that takes
// no messages.
PyResult<PyRef> context_class_getitem(PyObject* cls, PyObject* item) {
  if (PyTuple_Check(item)) return generic_alias(cls, item);
  QUORL_ASSIGN_OR_RETURN(PyRef never, import_attribute("typing", "Never"));
  QUORL_ASSIGN_OR_RETURN(PyRef args, checked(PyTuple_Pack(2, item, never.get())));
  return generic_alias(cls, args.get());
}

PyMethodDef context_methods[] = {
    {"__class_getitem__", method(entry<&context_class_getitem>), METH_O | METH_CLASS,
     kClassGetItemDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "The context of one run of the body of an activation: its key, its state, and the "
         "messages that reach it.")},
    {Py_tp_methods, context_methods},
    {0, nullptr},
};

PyType_Spec context_spec = {
    "quorl._quorl.Context", sizeof(PyObject), 0, kFinalClass, context_slots,
};

}  // namespace

TypeCell context_type(context_spec);

}  // namespace quorl::py
