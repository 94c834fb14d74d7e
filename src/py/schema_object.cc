// Schema: a compiled annotation.
#include "py/module_types.h"

namespace quorl::py {
namespace {

// The zero entry ends the table: type creation reads slots until it meets it.
PyType_Slot schema_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A compiled annotation: what a state, a message or a reply is written from and read "
         "into.\n\nCompiling walks the annotation once. From then on nothing is reflected again: "
         "a value is written straight to\nmsgpack and read straight from it, with no structure in "
         "between.")},
    {0, nullptr},
};

// The size is that of a bare object, with no fields added; `__module__` comes from the name up to
// its last dot.
PyType_Spec schema_spec = {
    "quorl._quorl.Schema", sizeof(PyObject), 0, kFinalClass, schema_slots,
};

}  // namespace

TypeCell schema_type(schema_spec);

}  // namespace quorl::py
