// Actor and DefaultedActor: the classes of actor types.
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

// Gives a docstring only, no constructor, method or getter; the zero entry ends the list.
PyType_Slot defaulted_actor_slots[] = {
    {Py_tp_doc, const_cast<char*>("An actor type whose keys are created on demand with `initial`.")},
    {0, nullptr},
};

// Instances have the size of a bare PyObject, so they carry no fields of their own.
PyType_Spec defaulted_actor_spec = {
    "quorl._quorl.DefaultedActor", sizeof(PyObject), 0, kFinalClass, defaulted_actor_slots,
};

PyType_Slot actor_slots[] = {
    {Py_tp_doc, const_cast<char*>("An actor type whose keys are created only by `start`.")},
    {0, nullptr},
};

PyType_Spec actor_spec = {
    "quorl._quorl.Actor", sizeof(PyObject), 0, kFinalClass, actor_slots,
};

}  // namespace

// Outside the unnamed namespace, so other files can link to it.
TypeCell defaulted_actor_type(defaulted_actor_spec);
TypeCell actor_type(actor_spec);

}  // namespace quorl::py
