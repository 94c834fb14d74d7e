#include "py/system/ref.h"

#include "core/ref_hash.h"
#include "py/binding/entry.h"
#include "py/system/generic_alias.h"
#include "py/system/module_types.h"
#include "py/system/system_handle.h"

namespace quorl::py {
namespace {

PyResult<PyRef> ref_richcompare(PyObject* self, PyObject* other, int op) {
  if (!ref_type.contains(other) || (op != Py_EQ && op != Py_NE)) {
    return PyRef::borrow(Py_NotImplemented);
  }
  const bool equal = ref_record(self).target == ref_record(other).target;
  return PyRef::borrow(equal == (op == Py_EQ) ? Py_True : Py_False);
}

Py_hash_t ref_hash_slot(PyObject* self) {
  const auto hash = static_cast<Py_hash_t>(ref_hash(ref_record(self).target));
  return hash == -1 ? -2 : hash;
}

PyResult<PyRef> ref_repr(PyObject* self) {
  const std::optional<RequestRef>& target = ref_record(self).target;
  std::string shown;
  if (!target) {
    shown = "Ref(nobody)";
  } else if (const auto* entity = std::get_if<EntityRef>(&*target)) {
    shown = fmt::format("Ref({}/{})", entity->actor, entity->key);
  } else {
    const auto& request = std::get<RequestTarget>(*target);
    shown = fmt::format("Ref(reply {} to {})", request.id,
                        request.node.address ? *request.node.address : "local");
  }
  return checked(
      PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "replace"));
}

int ref_traverse(PyObject* self, visitproc visit, void* arg) {
  const RefObject& object = record_of<RefObject>(self);
  return visit_all(self, visit, arg, {object.ref.schema.get(), object.system_handle.get()});
}

PyStatus ref_clear(PyObject* self) {
  RefObject& object = record_of<RefObject>(self);
  object.ref.schema.reset();
  object.system_handle.reset();
  return {};
}

PyMethodDef ref_methods[] = {
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ref_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A ref created by a system, which is the only kind that can be serialized.\n\nTwo refs "
         "to the same target are equal: what a ref carries besides it is the way to reach it "
         "from here. The schema\nit holds is the one its messages are written with, and "
         "`messages` is the node of that tree they travel as.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<RefObject>>)},
    {Py_tp_traverse, slot(&ref_traverse)},
    {Py_tp_clear, slot(entry<&ref_clear>)},
    {Py_tp_richcompare, slot(entry<&ref_richcompare>)},
    {Py_tp_hash, slot(&ref_hash_slot)},
    {Py_tp_repr, slot(entry<&ref_repr>)},
    {Py_tp_methods, ref_methods},
    {0, nullptr},
};

PyType_Spec ref_spec = {
    "quorl._quorl.Ref", sizeof(NativeObject<RefObject>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    ref_slots,
};

}  // namespace

TypeCell ref_type(ref_spec);

PyResult<PyRef> create_ref_object(RefRecord record) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, ref_type.get());
  PyRef handle;
  if (record.system) {
    QUORL_ASSIGN_OR_RETURN(handle, system_handle(record.system));
  }
  return allocate(type, RefObject{std::move(record), std::move(handle)});
}

}  // namespace quorl::py
