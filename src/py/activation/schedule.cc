// Schedule: a message a key tells itself at a time.
#include "py/binding/generic_alias.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

PyMethodDef schedule_methods[] = {
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot schedule_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A message a key tells itself at a time, once or on an interval, which its replicas "
         "keep.")},
    {Py_tp_methods, schedule_methods},
    {0, nullptr},
};

PyType_Spec schedule_spec = {
    "quorl._quorl.Schedule", sizeof(PyObject), 0, kFinalClass, schedule_slots,
};

}  // namespace

TypeCell schedule_type(schedule_spec);

}  // namespace quorl::py
