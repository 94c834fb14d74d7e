// Writes: the test hook that watches the pages a node writes.
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

PyType_Slot writes_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "The pages this node writes, for a test that has to see them.\n\nA test hook, not part "
         "of the API: the only way to watch a write from outside used to be a codec of one's "
         "own,\nwhich is an extension point the library does not otherwise need.")},
    {0, nullptr},
};

PyType_Spec writes_spec = {
    "quorl._quorl.Writes", sizeof(PyObject), 0, kFinalClass, writes_slots,
};

}  // namespace

TypeCell writes_type(writes_spec);

}  // namespace quorl::py
