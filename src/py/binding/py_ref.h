// PyRef: an owning reference to a Python object.
//
// It holds one strong reference and releases it when destroyed: at once on
// the loop thread inside the interpreter, through the deferred release queue
// anywhere else, so a native record holding Python objects may be destroyed
// on any thread. An empty PyRef holds nothing.
#pragma once

#include <utility>

#include "py/binding/deferred_release.h"
#include "py/binding/python.h"
#include "py/binding/python_scope.h"

namespace quorl::py {

// Its operations are forced inline: they run several times on every call
// from Python, and g++ kept the release out of line where a unit had grown.
class PyRef {
 public:
  PyRef() = default;

  // Takes over a reference the caller owns (a "new reference" of the C API).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a reference of its own to a borrowed object.
  [[gnu::always_inline]] static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  [[gnu::always_inline]] PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  [[gnu::always_inline]] ~PyRef() { reset(); }

  // A second owning reference; only where the interpreter lock is held.
  PyRef clone() const { return borrow(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller (to return it to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }

  [[gnu::always_inline]] void reset() {
    PyObject* object = std::exchange(object_, nullptr);
    if (object == nullptr) return;
    if (in_python()) [[likely]] {
      Py_DECREF(object);
    } else {
      defer_release(object);
    }
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace quorl::py
