/*
 * Converts Python objects to native integers, bools, bytes and strings, and builds the text that
 * error messages show. Failures travel as a failed result with the Python exception left pending,
 * so callers only pass them on. The readers check or convert the value first and then copy its
 * data out, so a result does not depend on the object staying alive. Text for messages ends in
 * text_of, which clears its own errors, while str_text and repr_text can still fail because they
 * run the object's code. The last functions look up attributes and put questions to the inspect
 * module.
 */
#include "py/binding/conversions.h"

#include <limits>
#include <string_view>

namespace quorl::py {
namespace {

// An exception of `type` is pending: replaced by `type` with the message.
template <class... Args>
Failure<PyErrorSet> replace_pending(PyObject* type, fmt::format_string<Args...> format,
                                    Args&&... args) {
  PyErr_Clear();
  return raise_error(type, format, std::forward<Args>(args)...);
}

}  // namespace

PyResult<uint64_t> read_u64(const char* name, PyObject* value) {
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) {
    // Only a TypeError is reworded to name the argument; anything else that __index__ raised is
    // passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return raised();
    return replace_pending(PyExc_TypeError, "{} must be an int, not {}", name, type_name(value));
  }
  PyRef owned = PyRef::steal(index);
  unsigned long long number = PyLong_AsUnsignedLongLong(index);
  // The failure value equals 18446744073709551615, which is also a valid result, so only a pending
  // exception tells an error from the largest integer.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return raised();
    PyErr_Clear();
    // Shows the integer that __index__ gave rather than the original object, whose own text might
    // not be a number at all.
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(index));
    return raise_error(PyExc_OverflowError, "{} is {}, which is not an unsigned 64-bit integer",
                       name, shown);
  }
  return static_cast<uint64_t>(number);
}

PyResult<uint32_t> read_u32(const char* name, PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(uint64_t number, read_u64(name, value));
  // 4294967295 passes and 4294967296 fails here. A negative number never gets this far: read_u64
  // refuses it, with the 64-bit wording.
  if (number > std::numeric_limits<uint32_t>::max()) {
    return raise_error(PyExc_OverflowError, "{} is {}, which is not an unsigned 32-bit integer",
                       name, number);
  }
  return static_cast<uint32_t>(number);
}

PyResult<bool> read_bool(const char* name, PyObject* value) {
  // True and False are singletons, so comparing identity is enough, and 1 is refused although it
  // equals True in Python.
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  return raise_error(PyExc_TypeError, "{} must be a bool, not {}", name, type_name(value));
}

PyResult<Bytes> read_bytes(const char* name, PyObject* value) {
  PyRef converted;
  // A str skips the conversion and leaves `converted` empty, so it shares the failure path below.
  // That path replaces whatever the conversion raised: for [1, 256] the ValueError about the range
  // becomes the TypeError naming list.
  if (!PyUnicode_Check(value)) converted = PyRef::steal(PyBytes_FromObject(value));
  if (!converted) {
    PyErr_Clear();
    return raise_error(PyExc_TypeError, "{} must be bytes or a sequence of ints, not {}", name,
                       type_name(value));
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  QUORL_TRY(checked_status(PyBytes_AsStringAndSize(converted.get(), &data, &size)));
  // Copied because `data` points into `converted`, which is released on return.
  return Bytes(data, data + size);
}

PyResult<std::string> read_text(const char* name, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    return raise_error(PyExc_TypeError, "{} must be a str, not {}", name, type_name(value));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return raised();
  // The buffer belongs to the str, hence the copy; passing the size keeps embedded NUL characters.
  return std::string(data, static_cast<size_t>(size));
}

PyStatus check_text(const char* name, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    return raise_error(PyExc_TypeError, "{} must be a str, not {}", name, type_name(value));
  }
  return {};
}

std::string text_of(PyObject* text) {
  PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  if (encoded == nullptr) {
    PyErr_Clear();
    return "?";
  }
  PyRef owned = PyRef::steal(encoded);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded, &data, &size) < 0) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string type_name(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return "?";
  }
  PyRef owned = PyRef::steal(name);
  return text_of(name);
}

PyResult<std::string> str_text(PyObject* object) {
  QUORL_ASSIGN_OR_RETURN(PyRef text, checked(PyObject_Str(object)));
  return text_of(text.get());
}

PyResult<std::string> repr_text(PyObject* object) {
  QUORL_ASSIGN_OR_RETURN(PyRef text, checked(PyObject_Repr(object)));
  return text_of(text.get());
}

std::string printable_text(PyObject* object) {
  PyResult<std::string> text = str_text(object);
  if (text.ok()) return std::move(text).value();
  // The exception of str() is dropped, and the fallback uses only the type's name, which does not
  // call the object's __str__ again.
  PyErr_Clear();
  return fmt::format("<unprintable {} object>", type_name(object));
}

PyResult<PyRef> import_attribute(const char* module, const char* name) {
  // A module imported already is taken from sys.modules, without the
  // import machinery.
  QUORL_ASSIGN_OR_RETURN(PyRef text, checked(PyUnicode_FromString(module)));
  PyRef imported = PyRef::steal(PyImport_GetModule(text.get()));
  if (!imported) {
    // PyImport_GetModule also gives NULL without an exception when the module is simply not
    // loaded; only then is it imported.
    if (PyErr_Occurred()) return raised();
    QUORL_ASSIGN_OR_RETURN(imported, checked(PyImport_Import(text.get())));
  }
  return attribute(imported.get(), name);
}

PyResult<bool> is_plain_function(PyObject* callable) {
  QUORL_ASSIGN_OR_RETURN(PyRef inspect, checked(PyImport_ImportModule("inspect")));
  auto ask = [&](const char* question) -> PyResult<bool> {
    QUORL_ASSIGN_OR_RETURN(PyRef answer,
                           checked(PyObject_CallMethod(inspect.get(), question, "O", callable)));
    const int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return raised();
    return truth != 0;
  };
  QUORL_ASSIGN_OR_RETURN(bool function, ask("isfunction"));
  QUORL_ASSIGN_OR_RETURN(bool method, ask("ismethod"));
  // Builtins such as len are neither, so they give false before the async questions are asked.
  if (!function && !method) return false;
  QUORL_ASSIGN_OR_RETURN(bool coroutine, ask("iscoroutinefunction"));
  QUORL_ASSIGN_OR_RETURN(bool generator, ask("isasyncgenfunction"));
  // Both answers are needed: an `async def` containing `yield` is not a coroutine function to
  // inspect, only an async generator function.
  return !coroutine && !generator;
}

PyResult<bool> is_awaitable(PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(PyRef isawaitable, import_attribute("inspect", "isawaitable"));
  QUORL_ASSIGN_OR_RETURN(PyRef answer,
                         checked(PyObject_CallFunctionObjArgs(isawaitable.get(), value, nullptr)));
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return raised();
  return truth == 1;
}

PyResult<PyRef> attribute(PyObject* object, const char* name) {
  return checked(PyObject_GetAttrString(object, name));
}

PyResult<PyRef> new_text(std::string_view text) {
  // The length is passed on, so the view needs no terminating NUL; invalid UTF-8 fails with the
  // decoder's exception.
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace quorl::py
