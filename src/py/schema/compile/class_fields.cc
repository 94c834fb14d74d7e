/*
 * Looks up a fixed list of attribute names on one class, keeps the data descriptors found, and
 * reads fields of its instances by index through their getters. A bind that succeeded for the
 * value's class must come before a read, because the reads take the field table, the interned
 * names and the class from it. Binding another class replaces the whole table, so values of
 * alternating classes repeat the lookup.
 */
#include "py/schema/compile/class_fields.h"

#include "py/schema/schema_calls.h"

namespace quorl::py {

ClassFields::ClassFields(std::initializer_list<const char*> names) : texts_(names) {}

SchemaStatus ClassFields::bind(PyTypeObject* type) {
  PyObject* cls = reinterpret_cast<PyObject*>(type);
  if (cls == type_) return {};
  // The list is filled aside, so a name that fails leaves names_ empty and the next bind starts
  // over.
  if (names_.empty()) {
    // Kept for the process, as interned names are.
    std::vector<PyObject*> names;
    for (const char* text : texts_) {
      PyObject* name = PyUnicode_InternFromString(text);
      if (name == nullptr) return python_fault();
      names.push_back(name);
    }
    names_ = std::move(names);
  }
  std::vector<Field> found(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    PyObject* descriptor = PyObject_GetAttr(cls, names_[i]);
    if (descriptor == nullptr) {
      // A name the class lacks is no error here: its entry keeps no getter, and read falls back to
      // getattr.
      PyErr_Clear();
      continue;
    }
    // Only a data descriptor (a member, a property) gives the field whatever
    // an instance holds; anything else is left to getattr.
    PyTypeObject* kind = Py_TYPE(descriptor);
    void* get = PyType_GetSlot(kind, Py_tp_descr_get);
    if (get == nullptr || PyType_GetSlot(kind, Py_tp_descr_set) == nullptr) {
      Py_DECREF(descriptor);
      continue;
    }
    found[i] = {descriptor, reinterpret_cast<Getter>(get)};
  }
  for (Field& field : fields_) Py_XDECREF(field.descriptor);
  fields_ = std::move(found);
  Py_XDECREF(type_);
  type_ = Py_NewRef(cls);
  return {};
}

PyObject* ClassFields::read(size_t i, PyObject* value) const {
  const Field& field = fields_[i];
  if (field.get != nullptr) return field.get(field.descriptor, value, type_);
  return PyObject_GetAttr(value, names_[i]);
}

SchemaResult<PyRef> ClassFields::at(size_t i, PyObject* value) const {
  return checked_call(read(i, value));
}

SchemaResult<int64_t> ClassFields::int64_at(size_t i, PyObject* value) const {
  PyObject* field = read(i, value);
  if (field == nullptr) return python_fault();
  const long long number = PyLong_AsLongLong(field);
  Py_DECREF(field);
  // -1 is also a proper value, so only a pending exception tells failure.
  if (number == -1 && PyErr_Occurred()) return python_fault();
  return static_cast<int64_t>(number);
}

}  // namespace quorl::py
