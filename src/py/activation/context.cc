// Context: what one run of an actor body works with.
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

PyType_Slot context_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "The context of one run of the body of an activation: its key, its state, and the "
         "messages that reach it.")},
    {0, nullptr},
};

PyType_Spec context_spec = {
    "quorl._quorl.Context", sizeof(PyObject), 0, kFinalClass, context_slots,
};

}  // namespace

TypeCell context_type(context_spec);

}  // namespace quorl::py
