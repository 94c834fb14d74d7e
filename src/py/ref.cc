/*
 * Defines the Python type Ref and wraps a RefRecord in a native object of it, which the dealloc
 * slot later releases.
 */
#include "py/ref.h"

#include "py/entry.h"
#include "py/module_types.h"
#include "py/system_record.h"

namespace quorl::py {
namespace {

PyType_Slot ref_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A ref created by a system, which is the only kind that can be serialized.\n\nTwo refs "
         "to the same target are equal: what a ref carries besides it is the way to reach it "
         "from here. The schema\nit holds is the one its messages are written with, and "
         "`messages` is the node of that tree they travel as.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<RefRecord>>)},
    {0, nullptr},
};

PyType_Spec ref_spec = {
    "quorl._quorl.Ref", sizeof(NativeObject<RefRecord>), 0, kFinalClass, ref_slots,
};

}  // namespace

TypeCell ref_type(ref_spec);

PyResult<PyRef> create_ref_object(RefRecord record) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, ref_type.get());
  // The record moves into the object, which then shares ownership of the system through
  // record.system, so a live ref with a system keeps that system's record alive.
  return allocate(type, std::move(record));
}

}  // namespace quorl::py
