// PyResult<T>: the value of a call into the interpreter, or its failure.
//
// A failure means the interpreter's error indicator is set: the exception
// itself stays where CPython keeps it, and the caller passes the failure on
// (QUORL_TRY, QUORL_ASSIGN_OR_RETURN) until an entry returns it to the
// interpreter. raise_error sets the indicator with a {fmt} message.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/result.h"
#include "py/binding/py_ref.h"
#include "py/binding/python.h"

namespace quorl::py {

// The failure of a PyResult: "the error indicator is set".
struct PyErrorSet {};

template <class T>
using PyResult = Result<T, PyErrorSet>;

using PyStatus = Result<void, PyErrorSet>;

// The failure to return after a C API call that set the error indicator.
inline Failure<PyErrorSet> raised() { return {PyErrorSet{}}; }

// Sets `type` with the formatted message as the current exception.
template <class... Args>
Failure<PyErrorSet> raise_error(PyObject* type, fmt::format_string<Args...> format,
                                Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  PyErr_SetString(type, message.c_str());
  return raised();
}

// Whether the pending exception asks the program to stop: KeyboardInterrupt
// or SystemExit. Such an exception is never turned into a failure value or
// handed to the loop's exception handler: it propagates, as asyncio lets it
// out of the callbacks it runs.
inline bool exit_requested() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
         PyErr_ExceptionMatches(PyExc_SystemExit);
}

// A new reference from the C API, or the failure it signalled with NULL.
inline PyResult<PyRef> checked(PyObject* object) {
  if (object == nullptr) return raised();
  return PyRef::steal(object);
}

// A C API status (0 success, -1 failure).
inline PyStatus checked_status(int status) {
  if (status < 0) return raised();
  return {};
}

}  // namespace quorl::py
