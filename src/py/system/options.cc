/*
 * Turns option values from Python into native ones; a refused value ends in a Python exception and
 * a failed result. backoff_option sends its two timedeltas through duration_option, under dotted
 * names so that a message tells which one was wrong, and write_level_option shows a refused text
 * through quoted. The Python C API is called throughout, so the calling thread must hold the
 * interpreter.
 */
#include "py/system/options.h"

#include <cstring>
#include <string>

#include "core/base/quoted.h"
#include "py/binding/conversions.h"

namespace quorl::py {
namespace {

PyResult<long long> long_attribute(PyObject* object, const char* name) {
  QUORL_ASSIGN_OR_RETURN(PyRef value, attribute(object, name));
  long long number = PyLong_AsLongLong(value.get());
  // -1 is both a legal number and the error mark of PyLong_AsLongLong, so only the pending
  // exception tells them apart. An int beyond 64 bits ends here as an OverflowError.
  if (number == -1 && PyErr_Occurred()) return raised();
  return number;
}

}  // namespace

PyResult<bool> is_timedelta(PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(PyRef timedelta, import_attribute("datetime", "timedelta"));
  int found = PyObject_IsInstance(value, timedelta.get());
  if (found < 0) return raised();
  return found == 1;
}

PyResult<Duration> duration_option(const char* name, PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(bool is_duration, is_timedelta(value));
  if (!is_duration) {
    return raise_error(PyExc_TypeError, "{} must be a datetime.timedelta, not {}", name,
                       type_name(value));
  }
  QUORL_ASSIGN_OR_RETURN(long long days, long_attribute(value, "days"));
  // Python normalises a timedelta so that `days` alone carries the sign: minus one microsecond is
  // days -1, seconds 86399, microseconds 999999. This one test thus catches every negative value,
  // and must precede the cast to unsigned below.
  if (days < 0) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(value));
    return raise_error(PyExc_ValueError, "{} is {}, which is negative", name, shown);
  }
  QUORL_ASSIGN_OR_RETURN(long long seconds, long_attribute(value, "seconds"));
  // The duration's second part is in nanoseconds: 1 day, 2 seconds and 3 microseconds give {86402,
  // 3000}.
  QUORL_ASSIGN_OR_RETURN(long long microseconds, long_attribute(value, "microseconds"));
  // A timedelta keeps 0 <= seconds < 86400 and 0 <= microseconds < 10**6,
  // and at most 999999999 days, so nothing here overflows.
  return Duration{static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(seconds),
                  static_cast<uint32_t>(microseconds) * 1000};
}

PyResult<Backoff> backoff_option(PyObject* value) {
  Backoff backoff;
  QUORL_ASSIGN_OR_RETURN(PyRef first, attribute(value, "first"));
  QUORL_ASSIGN_OR_RETURN(backoff.first, duration_option("backoff.first", first.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef limit, attribute(value, "limit"));
  QUORL_ASSIGN_OR_RETURN(backoff.limit, duration_option("backoff.limit", limit.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef factor, attribute(value, "factor"));
  backoff.factor = PyFloat_AsDouble(factor.get());
  // A factor that really is -1.0 sets no exception and is passed on; only a failed conversion
  // returns here.
  if (backoff.factor == -1.0 && PyErr_Occurred()) return raised();
  return backoff;
}

PyResult<PyRef> observer_option(PyObject* value) {
  if (value == nullptr || value == Py_None) {
    QUORL_ASSIGN_OR_RETURN(PyRef observer_class, import_attribute("quorl", "LoggingObserver"));
    return checked(PyObject_CallNoArgs(observer_class.get()));
  }
  if (!PyCallable_Check(value)) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, repr_text(value));
    return raise_error(PyExc_TypeError, "observer is {}, which cannot be called with an event",
                       shown);
  }
  return PyRef::borrow(value);
}

// `text` must already be a str, since the comparisons do not check its type. They match exactly,
// so "One" is refused with the ValueError.
PyResult<WriteLevel> write_level_option(PyObject* text) {
  if (PyUnicode_CompareWithASCIIString(text, "one") == 0) return WriteLevel::kOne;
  if (PyUnicode_CompareWithASCIIString(text, "majority") == 0) return WriteLevel::kMajority;
  if (PyUnicode_CompareWithASCIIString(text, "all") == 0) return WriteLevel::kAll;
  QUORL_ASSIGN_OR_RETURN(std::string shown, quoted(text));
  return raise_error(PyExc_ValueError, "write is {}, not one of 'one', 'majority', 'all'", shown);
}

PyResult<std::string> quoted(PyObject* text) {
  // Code points are copied instead of encoding to UTF-8, which would fail on a lone surrogate. The
  // length counts code points too, so it fits the copy and keeps embedded nulls.
  Py_UCS4* code_points = PyUnicode_AsUCS4Copy(text);
  if (code_points == nullptr) return raised();
  Py_ssize_t length = PyUnicode_GetLength(text);
  static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
  std::u32string copied(reinterpret_cast<const char32_t*>(code_points),
                        static_cast<size_t>(length));
  PyMem_Free(code_points);
  return quoted_text(copied);
}

PyResult<Incarnation> new_incarnation() {
  QUORL_ASSIGN_OR_RETURN(PyRef uuid4, import_attribute("uuid", "uuid4"));
  QUORL_ASSIGN_OR_RETURN(PyRef uuid, checked(PyObject_CallNoArgs(uuid4.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef bytes_attribute, attribute(uuid.get(), "bytes"));
  QUORL_ASSIGN_OR_RETURN(PyRef bytes, checked(PyBytes_FromObject(bytes_attribute.get())));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return raised();
  // Checked before the memcpy, which reads as many bytes as an Incarnation has, whatever the
  // length of `data`. `data` points into `bytes`, which has to outlive the copy.
  if (size != 16) return raise_error(PyExc_ValueError, "a uuid is sixteen bytes");
  Incarnation incarnation;
  std::memcpy(incarnation.data(), data, incarnation.size());
  return incarnation;
}

PyStatus warn_positionals_ignored(PyTypeObject* type, PyTypeObject* base, const char* class_name,
                                  PyObject* first_extra, size_t extra) {
  // A subclass inherits its base's tp_init slot unless it, or a class between, defines `__init__`;
  // a differing slot means that initialiser may use the arguments. With `extra` 0 this returns
  // before `first_extra` is read.
  if (extra == 0 || PyType_GetSlot(type, Py_tp_init) != PyType_GetSlot(base, Py_tp_init)) {
    return {};
  }
  const std::string shown = type_name(first_extra);
  const std::string text =
      extra == 1 ? fmt::format("{}() takes keyword arguments only: its positional argument of type "
                               "{} is ignored",
                               class_name, shown)
                 : fmt::format("{}() takes keyword arguments only: its {} positional arguments "
                               "(the first of type {}) are ignored",
                               class_name, extra, shown);
  // Under a filter that turns warnings into errors this call fails, and the caller gets the
  // warning as an exception.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return raised();
  return {};
}

}  // namespace quorl::py
