#include "py/bridge/stock_clock.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "py/binding/conversions.h"
#include "py/bridge/loop_calls.h"

namespace quorl::py {
namespace {

// What the direct read relies on, found once for the process (the module
// loads in the main interpreter only) and kept to its end.
struct ClockParts {
  PyObject* time_module = nullptr;
  PyObject* time_names = nullptr;  // time.__dict__, owned by the module
  PyObject* monotonic = nullptr;   // the genuine time.monotonic
  PyObject* base_events_names = nullptr;  // asyncio.base_events.__dict__
  PyObject* stock_time = nullptr;  // BaseEventLoop.time
  PyObject* monotonic_name = nullptr;
  PyObject* time_name = nullptr;
  // The loop classes an entry found asyncio's own `time` on, kept.
  std::vector<PyObject*> stock_classes;
};

// Whether `loop.time` is still asyncio's own method: the loop is of a
// class an entry found it on, and has no `time` of its own. A test loop may
// replace its clock at any time, also after a system was entered on it,
// on the loop or by giving it another class; a class whose own `time` is
// replaced after an entry on one of its loops is not seen.
PyResult<bool> keeps_stock_time(const ClockParts& parts, PyObject* loop) {
  PyObject* loop_class = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (std::find(parts.stock_classes.begin(), parts.stock_classes.end(), loop_class) ==
      parts.stock_classes.end()) {
    return false;
  }
  PyRef names = PyRef::steal(PyObject_GenericGetDict(loop, nullptr));
  if (!names) {
    // A loop without a __dict__ has no attribute of its own.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    return true;
  }
  if (PyDict_GetItemWithError(names.get(), parts.time_name) != nullptr) return false;
  if (PyErr_Occurred()) return raised();
  return true;
}

ClockParts* clock_parts = nullptr;

PyResult<std::string> implementation_of_monotonic(PyObject* time_module) {
  QUORL_ASSIGN_OR_RETURN(PyRef info, checked(PyObject_CallMethod(time_module, "get_clock_info",
                                                                 "s", "monotonic")));
  QUORL_ASSIGN_OR_RETURN(PyRef implementation, attribute(info.get(), "implementation"));
  return str_text(implementation.get());
}

// Whether `function` is the time module's own C function `monotonic`, as
// opposed to a replacement put in its place.
PyResult<bool> genuine_monotonic(PyObject* time_module, PyObject* function) {
  QUORL_ASSIGN_OR_RETURN(PyRef builtin, attribute(time_module, "get_clock_info"));
  if (Py_TYPE(function) != Py_TYPE(builtin.get())) return false;
  QUORL_ASSIGN_OR_RETURN(PyRef owner, attribute(function, "__self__"));
  QUORL_ASSIGN_OR_RETURN(PyRef name, attribute(function, "__name__"));
  QUORL_ASSIGN_OR_RETURN(std::string text, str_text(name.get()));
  return owner.get() == time_module && text == "monotonic";
}

PyResult<ClockParts*> find_clock_parts() {
  if (clock_parts != nullptr) return clock_parts;
  QUORL_ASSIGN_OR_RETURN(PyRef time_module, checked(PyImport_ImportModule("time")));
  QUORL_ASSIGN_OR_RETURN(std::string implementation,
                         implementation_of_monotonic(time_module.get()));
  if (implementation != "clock_gettime(CLOCK_MONOTONIC)") return nullptr;
  QUORL_ASSIGN_OR_RETURN(PyRef monotonic, attribute(time_module.get(), "monotonic"));
  QUORL_ASSIGN_OR_RETURN(bool genuine, genuine_monotonic(time_module.get(), monotonic.get()));
  if (!genuine) return nullptr;
  QUORL_ASSIGN_OR_RETURN(PyRef base_events, checked(PyImport_ImportModule("asyncio.base_events")));
  QUORL_ASSIGN_OR_RETURN(PyRef loop_class, attribute(base_events.get(), "BaseEventLoop"));
  QUORL_ASSIGN_OR_RETURN(PyRef stock_time, attribute(loop_class.get(), "time"));
  QUORL_ASSIGN_OR_RETURN(PyRef monotonic_name, checked(PyUnicode_InternFromString("monotonic")));
  QUORL_ASSIGN_OR_RETURN(PyRef time_name, checked(PyUnicode_InternFromString("time")));
  auto* parts = new ClockParts;
  parts->time_names = PyModule_GetDict(time_module.get());
  parts->base_events_names = PyModule_GetDict(base_events.release());
  parts->time_module = time_module.release();
  parts->monotonic = monotonic.release();
  parts->stock_time = stock_time.release();
  parts->monotonic_name = monotonic_name.release();
  parts->time_name = time_name.release();
  clock_parts = parts;
  return parts;
}

PyResult<bool> check_stock_clock(PyObject* loop) {
  QUORL_ASSIGN_OR_RETURN(ClockParts * parts, find_clock_parts());
  if (parts == nullptr) return false;
  QUORL_ASSIGN_OR_RETURN(PyRef bound, attribute(loop, "time"));
  PyRef function = PyRef::steal(PyObject_GetAttrString(bound.get(), "__func__"));
  PyRef owner = PyRef::steal(PyObject_GetAttrString(bound.get(), "__self__"));
  if (!function || !owner) {
    PyErr_Clear();
    return false;
  }
  if (function.get() != parts->stock_time || owner.get() != loop) return false;
  PyObject* loop_class = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (std::find(parts->stock_classes.begin(), parts->stock_classes.end(), loop_class) ==
      parts->stock_classes.end()) {
    parts->stock_classes.push_back(Py_NewRef(loop_class));
  }
  return true;
}

}  // namespace

bool keeps_stock_clock(PyObject* loop) {
  PyResult<bool> stock = check_stock_clock(loop);
  if (stock.ok()) return stock.value();
  // A loop whose clock cannot be told is called as it asks to be.
  PyErr_Clear();
  return false;
}

PyResult<double> read_stock_clock(PyObject* loop) {
  const ClockParts& parts = *clock_parts;
  // Looked up without the exception state's save and restore that
  // PyDict_GetItem makes: both keys are exact str.
  if (PyDict_GetItemWithError(parts.time_names, parts.monotonic_name) != parts.monotonic ||
      PyDict_GetItemWithError(parts.base_events_names, parts.time_name) != parts.time_module) {
    if (PyErr_Occurred()) return raised();
    return loop_clock(loop);
  }
  QUORL_ASSIGN_OR_RETURN(bool stock, keeps_stock_time(parts, loop));
  if (!stock) return loop_clock(loop);
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return loop_clock(loop);
  // time.monotonic's own conversion: whole nanoseconds, then seconds.
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t nanoseconds = int64_t{now.tv_sec} * kSecond + now.tv_nsec;
  if (nanoseconds % kSecond == 0) return static_cast<double>(nanoseconds / kSecond);
  return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace quorl::py
