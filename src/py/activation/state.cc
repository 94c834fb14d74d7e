// State: the state of one activation, as its body reads and writes it.
#include "py/system/generic_alias.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

PyMethodDef state_methods[] = {
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot state_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The state of one activation, as the body reads and writes it.")},
    {Py_tp_methods, state_methods},
    {0, nullptr},
};

PyType_Spec state_spec = {
    "quorl._quorl.State", sizeof(PyObject), 0, kFinalClass, state_slots,
};

}  // namespace

TypeCell state_type(state_spec);

}  // namespace quorl::py
