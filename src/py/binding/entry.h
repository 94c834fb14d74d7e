// entry<F>: the C function the interpreter calls for the native function F.
//
// Every slot, method and getter of the module goes through an entry. It
// marks the thread as inside the interpreter (PythonScope) and turns what F
// returns into the C API's convention:
//   PyResult<PyRef>  ->  a new reference, or NULL with the exception set
//   PyStatus         ->  0, or -1 with the exception set
//   void             ->  nothing (deallocation)
// A C++ exception never crosses into CPython: std::bad_alloc becomes
// MemoryError and any other exception RuntimeError "internal error: {what}"; one thrown
// by a function that cannot report it (void) is written as unraisable.
//
//   PyMethodDef{"send", method(entry<&awaited_send>), METH_FASTCALL, doc}
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "py/binding/py_result.h"
#include "py/binding/python.h"
#include "py/binding/python_scope.h"

namespace quorl::py {

void set_error_from_current_exception();

template <class R>
struct EntryReturn;

template <>
struct EntryReturn<PyResult<PyRef>> {
  using type = PyObject*;
  static PyObject* from(PyResult<PyRef>&& result) {
    return result.ok() ? std::move(result).value().release() : nullptr;
  }
  static PyObject* failed() { return nullptr; }
};

template <>
struct EntryReturn<PyStatus> {
  using type = int;
  static int from(PyStatus&& status) { return status.ok() ? 0 : -1; }
  static int failed() { return -1; }
};

template <auto Function, class R, class... Args>
auto entry_trampoline(Args... args) noexcept {
  PythonScope scope;
  if constexpr (std::is_void_v<R>) {
    try {
      Function(args...);
    } catch (...) {
      set_error_from_current_exception();
      PyErr_WriteUnraisable(nullptr);
    }
  } else {
    try {
      return EntryReturn<R>::from(Function(args...));
    } catch (...) {
      set_error_from_current_exception();
    }
    return EntryReturn<R>::failed();
  }
}

template <auto Function>
struct Entry;

template <class R, class... Args, R (*Function)(Args...)>
struct Entry<Function> {
  static constexpr auto call = &entry_trampoline<Function, R, Args...>;
};

template <auto Function>
inline constexpr auto entry = Entry<Function>::call;

// A function of any method signature as the PyCFunction a PyMethodDef holds;
// the flags of the definition tell the interpreter its real signature.
template <class F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// A function as the untyped pointer of a PyType_Slot.
template <class F>
void* slot(F* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace quorl::py
