// Calls into Python for the schema code, each reporting a raised exception
// as a Python-kind SchemaFault.
#pragma once

#include <string>
#include <string_view>

#include "py/binding/conversions.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

// fn(arg)
inline SchemaResult<PyRef> call_one(PyObject* function, PyObject* arg) {
  PyObject* args[2] = {nullptr, arg};
  return checked_call(
      PyObject_Vectorcall(function, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// object.name(), `name` a str
inline SchemaResult<PyRef> call_method(PyObject* object, PyObject* name) {
  return checked_call(
      PyObject_VectorcallMethod(name, &object, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// object.__new__(cls): the bare instance, its __init__ not run.
SchemaResult<PyRef> new_object(PyObject* cls);

// object.name
inline SchemaResult<PyRef> get_attribute(PyObject* object, const char* name) {
  return checked_call(PyObject_GetAttrString(object, name));
}

// isinstance(object, cls); an instance of exactly `cls` is answered without
// a call.
inline SchemaResult<bool> is_instance(PyObject* object, PyObject* cls) {
  if (Py_IS_TYPE(object, reinterpret_cast<PyTypeObject*>(cls))) return true;
  const int answer = PyObject_IsInstance(object, cls);
  if (answer < 0) return python_fault();
  return answer == 1;
}

// issubclass(cls, base)
inline SchemaResult<bool> is_subclass(PyObject* cls, PyObject* base) {
  const int answer = PyObject_IsSubclass(cls, base);
  if (answer < 0) return python_fault();
  return answer == 1;
}

// bool(object)
inline SchemaResult<bool> is_true(PyObject* object) {
  const int answer = PyObject_IsTrue(object);
  if (answer < 0) return python_fault();
  return answer == 1;
}

// The UTF-8 of a str that `what` names, or TypeError for another object;
// a lone surrogate is the codec's error.
SchemaResult<std::string_view> utf8_of(const char* what, PyObject* text);

// The str attribute `name` of `object`, copied.
SchemaResult<std::string> text_attribute(PyObject* object, const char* name);

// The __qualname__ of a class, and of an object's type.
SchemaResult<std::string> class_qualname(PyObject* cls);
SchemaResult<std::string> qualname_of(PyObject* value);

// str(object) and repr(object) as text.
SchemaResult<std::string> str_of(PyObject* object);
SchemaResult<std::string> repr_of(PyObject* object);

// A new str of UTF-8 text that is known to be valid.
SchemaResult<PyRef> make_text(std::string_view text);

}  // namespace quorl::py
