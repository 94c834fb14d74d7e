/*
 * Gives the schema code object creation and text access through the C API, with a raised exception
 * carried in the result instead of left pending. The name helpers build on each other: qualname_of
 * takes the type, class_qualname picks the attribute, and text_attribute fetches, checks and
 * copies it.
 */
#include "py/schema/schema_calls.h"

namespace quorl::py {

SchemaResult<PyRef> new_object(PyObject* cls) {
  // Taken from object itself, so a __new__ that cls defines is bypassed.
  static const auto object_new =
      reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
  static PyObject* no_arguments = nullptr;
  // Made on first use and kept for good. After a failed allocation the pointer stays null and the
  // next call tries again.
  if (no_arguments == nullptr) {
    no_arguments = PyTuple_New(0);
    if (no_arguments == nullptr) return python_fault();
  }
  return checked_call(object_new(reinterpret_cast<PyTypeObject*>(cls), no_arguments, nullptr));
}

SchemaResult<std::string_view> utf8_of(const char* what, PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %s", what, type_name(text).c_str());
    return python_fault();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return python_fault();
  // The view borrows the buffer cached in text and must not outlive that object.
  return std::string_view(data, static_cast<size_t>(size));
}

SchemaResult<std::string> text_attribute(PyObject* object, const char* name) {
  QUORL_ASSIGN_OR_RETURN(PyRef value, get_attribute(object, name));
  QUORL_ASSIGN_OR_RETURN(std::string_view text, utf8_of(name, value.get()));
  // The copy is needed because value, which owns the viewed bytes, is released on return.
  return std::string(text);
}

SchemaResult<std::string> class_qualname(PyObject* cls) {
  return text_attribute(cls, "__qualname__");
}

SchemaResult<std::string> qualname_of(PyObject* value) {
  return class_qualname(reinterpret_cast<PyObject*>(Py_TYPE(value)));
}

SchemaResult<std::string> str_of(PyObject* object) { return from_py(str_text(object)); }

SchemaResult<std::string> repr_of(PyObject* object) { return from_py(repr_text(object)); }

SchemaResult<PyRef> make_text(std::string_view text) { return from_py(new_text(text)); }

}  // namespace quorl::py
