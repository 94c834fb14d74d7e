// SchemaFault: why compiling, writing or reading with a schema failed.
//
// Schema: the annotation or the value does not fit (raised as SchemaError);
// Type: raised as TypeError; Python: an exception that a call the schema
// code made raised, passed on unchanged. A Python fault takes the pending
// exception out of the interpreter when it is made, so the schema code may
// go on calling Python (to release what it built) before it reports it.
#pragma once

#include <string>

#include "core/base/result.h"
#include "py/binding/py_result.h"

namespace quorl::py {

struct SchemaFault {
  enum class Kind { kSchema, kType, kPython };

  Kind kind;
  std::string message;  // kSchema, kType
  PyRef exception;      // kPython

  static SchemaFault schema(std::string message) { return {Kind::kSchema, std::move(message), {}}; }
  static SchemaFault type(std::string message) { return {Kind::kType, std::move(message), {}}; }
  // The exception pending in the interpreter.
  static SchemaFault python() {
    return {Kind::kPython, {}, PyRef::steal(PyErr_GetRaisedException())};
  }

  bool is_schema() const { return kind == Kind::kSchema; }
};

template <class T>
using SchemaResult = Result<T, SchemaFault>;
using SchemaStatus = Result<void, SchemaFault>;

// The failure of a C API call that set the error indicator.
inline Failure<SchemaFault> python_fault() { return {SchemaFault::python()}; }

// A Schema fault with a message.
template <class... Args>
Failure<SchemaFault> schema_fault(fmt::format_string<Args...> format, Args&&... args) {
  return {SchemaFault::schema(fmt::format(format, std::forward<Args>(args)...))};
}

// A new reference from the C API, or the Python fault it signalled.
inline SchemaResult<PyRef> checked_call(PyObject* object) {
  if (object == nullptr) return python_fault();
  return PyRef::steal(object);
}

// A PyResult's value, or its pending exception as a Python fault.
template <class T>
SchemaResult<T> from_py(PyResult<T> result) {
  if (!result.ok()) return python_fault();
  return std::move(result).value();
}
inline SchemaStatus from_py(PyStatus status) {
  if (!status.ok()) return python_fault();
  return {};
}

// Sets the exception of `fault` as the interpreter's pending one:
// SchemaError or TypeError with the message, or the carried exception.
Failure<PyErrorSet> raise_schema_fault(SchemaFault fault);

// A SchemaResult as a PyResult, raising the fault.
template <class T>
PyResult<T> raise_on_fault(SchemaResult<T> result) {
  if (!result.ok()) return raise_schema_fault(std::move(result).error());
  return std::move(result).value();
}

}  // namespace quorl::py
