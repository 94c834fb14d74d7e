/*
 * Turns a SchemaFault back into the interpreter's pending exception, at the point where schema
 * code returns to Python.
 */
#include "py/schema/schema_fault.h"

#include "py/binding/errors.h"

namespace quorl::py {
namespace {

// The message as the exception's one argument; a NUL in it is kept.
Failure<PyErrorSet> raise_text(PyObject* type, const std::string& message) {
  // With "replace", malformed bytes become U+FFFD, so a damaged message cannot hide the fault
  // behind a decoding error.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return raised();
  PyErr_SetObject(type, text);
  // PyErr_SetObject takes its own reference, so this one is dropped.
  Py_DECREF(text);
  return raised();
}

}  // namespace

Failure<PyErrorSet> raise_schema_fault(SchemaFault fault) {
  switch (fault.kind) {
    case SchemaFault::Kind::kSchema: {
      QUORL_ASSIGN_OR_RETURN(PyObject * schema_error, error_type(ErrorType::kSchemaError));
      return raise_text(schema_error, fault.message);
    }
    case SchemaFault::Kind::kType:
      return raise_text(PyExc_TypeError, fault.message);
    case SchemaFault::Kind::kPython:
      // The call steals the reference, hence release() and not get().
      PyErr_SetRaisedException(fault.exception.release());
      return raised();
  }
  return raised();
}

}  // namespace quorl::py
