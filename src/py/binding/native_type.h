// Heap types whose instances carry a native record.
//
// NativeObject<Record> lays a C++ record after the object header. allocate()
// makes an instance through the type's allocation slot and moves the record
// in; dealloc_native() destroys it. A TypeCell makes a type from its spec
// the first time the type is needed and keeps it for the life of the process
// (the module loads in the main interpreter only).
//
//   struct Widget { PyRef owner; };
//   PyType_Slot slots[] = {{Py_tp_dealloc, slot(entry<&dealloc_native<Widget>>)}, ...};
//   PyType_Spec spec = {"quorl._quorl.Widget", sizeof(NativeObject<Widget>), 0, kFinalClass, slots};
//   TypeCell widget_type(spec);
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>

#include "py/binding/py_result.h"
#include "py/binding/python.h"

namespace quorl::py {

// A class Python code can neither subclass nor call: instances come only
// from the module's own creators.
inline constexpr unsigned int kFinalClass = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

template <class Record>
struct NativeObject {
  PyObject header;
  Record record;
};

template <class Record>
Record& record_of(PyObject* self) {
  return reinterpret_cast<NativeObject<Record>*>(self)->record;
}

// A new instance of `type` whose record is made in place from `parts`, the
// record's members in order. When the allocation fails the parts are left
// to their owner.
template <class Record, class... Parts>
PyResult<PyRef> allocate_from(PyTypeObject* type, Parts&&... parts) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return raised();
  new (&record_of<Record>(self)) Record{std::forward<Parts>(parts)...};
  return PyRef::steal(self);
}

// A new instance of `type` holding `record`. When the allocation fails the
// record is destroyed here, releasing what it holds.
template <class Record>
PyResult<PyRef> allocate(PyTypeObject* type, Record record) {
  return allocate_from<Record>(type, std::move(record));
}

// The deallocation slot of a type whose record needs no cycle collection.
template <class Record>
void dealloc_native(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  std::destroy_at(&record_of<Record>(self));
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

// The body of a traversal slot (which never raises, so it takes no entry):
// visits the type of a heap-type instance and each of `members` not NULL.
int visit_all(PyObject* self, visitproc visit, void* arg,
              std::initializer_list<PyObject*> members);

class TypeCell {
 public:
  explicit TypeCell(PyType_Spec& spec) : spec_(&spec) {}

  // The type, made now when it does not exist yet; borrowed.
  PyResult<PyTypeObject*> get();

  // Whether `object` is an instance of the type or of a subclass; false
  // while the type was never made.
  bool contains(PyObject* object) const;

 private:
  PyType_Spec* spec_;
  PyTypeObject* type_ = nullptr;
};

}  // namespace quorl::py
