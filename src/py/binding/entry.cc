/*
 * Translates the C++ exception being handled into a pending Python exception.
 */
#include "py/binding/entry.h"

namespace quorl::py {

void set_error_from_current_exception() {
  try {
    // Rethrows the exception in flight, so this may only run inside a catch block: elsewhere it
    // would terminate the process.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: a native call failed with an unknown exception");
  }
}

}  // namespace quorl::py
