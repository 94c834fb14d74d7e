/*
 * Reads dataclass fields from the instance's __dict__ where that gives what getattr would.
 * reads_instance_dict settles the question for a class, and its answer is passed to each
 * InstanceFields, whose get tries the next dict entry, then a dict lookup, then getattr.
 */
#include "py/schema/values/instance_fields.h"

#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// Whether the first class of `mro` whose __dict__ holds `name` holds a
// data descriptor there, which getattr would prefer to the instance's
// __dict__.
SchemaResult<bool> has_data_descriptor(PyObject* mro, PyObject* name) {
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked_call(PyObject_GetIter(mro)));
  while (PyObject* next = PyIter_Next(iterator.get())) {
    PyRef base = PyRef::steal(next);
    QUORL_ASSIGN_OR_RETURN(PyRef own_dict, get_attribute(base.get(), "__dict__"));
    PyObject* attribute = PyObject_GetItem(own_dict.get(), name);
    if (attribute == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return python_fault();
      PyErr_Clear();
      continue;
    }
    PyRef found = PyRef::steal(attribute);
    // The first class that holds the name decides, as in getattr. A default left on the class,
    // such as 0, has no Py_tp_descr_set and leaves the instance's entry in front; a property has
    // one.
    return PyType_GetSlot(Py_TYPE(found.get()), Py_tp_descr_set) != nullptr;
  }
  if (PyErr_Occurred()) return python_fault();
  return false;
}

SchemaResult<bool> check_class(PyObject* cls, std::span<const PyRef> names) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(&PyObject_GenericGetAttr)) {
    return false;
  }
  QUORL_ASSIGN_OR_RETURN(PyRef dict_offset, get_attribute(cls, "__dictoffset__"));
  QUORL_ASSIGN_OR_RETURN(bool has_dict, is_true(dict_offset.get()));
  // Any offset but 0 counts, negative ones included; 0 means that instances have no __dict__.
  if (!has_dict) return false;
  QUORL_ASSIGN_OR_RETURN(PyRef mro, get_attribute(cls, "__mro__"));
  for (const PyRef& name : names) {
    QUORL_ASSIGN_OR_RETURN(bool shadowed, has_data_descriptor(mro.get(), name.get()));
    if (shadowed) return false;
  }
  return true;
}

}  // namespace

bool reads_instance_dict(PyObject* cls, std::span<const PyRef> names) {
  SchemaResult<bool> allowed = check_class(cls, names);
  // A failed lookup drops its exception with the fault.
  return allowed.ok() && allowed.value();
}

InstanceFields::InstanceFields(PyObject* instance, bool dict_allowed) : instance_(instance) {
  if (!dict_allowed) return;
  dict_ = PyRef::steal(PyObject_GenericGetDict(instance, nullptr));
  // Without its __dict__, getattr reads every field and raises what it
  // raises.
  if (!dict_) PyErr_Clear();
}

PyObject* InstanceFields::get(PyObject* name) {
  if (dict_) {
    if (next_entry_ >= 0) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      if (PyDict_Next(dict_.get(), &next_entry_, &key, &value) && key == name) return value;
      // One miss ends the walk for good: with entries a, c and fields a, b, c, asking for b meets
      // c, and from then on fields are found by hash.
      next_entry_ = -1;
    }
    PyObject* value = PyDict_GetItemWithError(dict_.get(), name);
    if (value != nullptr) return value;
    if (PyErr_Occurred()) return nullptr;
  }
  // Held in got_ because the caller gets a borrowed pointer; the next getattr releases it.
  got_ = PyRef::steal(PyObject_GetAttr(instance_, name));
  return got_.get();
}

}  // namespace quorl::py
