#include "py/bridge/stock_clock.h"

#include <time.h>

#include <cstdint>

#include "py/binding/conversions.h"

namespace quorl::py {
namespace {

// What the checks compare with, found once for the process (the module
// loads in the main interpreter only). A piece that is not what asyncio
// and the time module define (already replaced when first looked up)
// leaves `usable` false, and every read calls the loop.
struct StockClock {
  bool looked_up = false;
  bool usable = false;
  PyObject* time_name = nullptr;       // "time"
  PyObject* monotonic_name = nullptr;  // "monotonic"
  PyObject* base_time = nullptr;       // BaseEventLoop.time
  PyObject* base_events = nullptr;     // the module asyncio.base_events
  PyObject* time_module = nullptr;
  PyObject* monotonic = nullptr;       // time.monotonic, the builtin
};
StockClock stock;

PyResult<bool> text_is(PyObject* object, const char* name, const char* expected) {
  QUORL_ASSIGN_OR_RETURN(PyRef value, attribute(object, name));
  if (!PyUnicode_Check(value.get())) return false;
  return PyUnicode_CompareWithASCIIString(value.get(), expected) == 0;
}

PyStatus look_up() {
  stock.looked_up = true;
  QUORL_ASSIGN_OR_RETURN(PyRef time_name, checked(PyUnicode_InternFromString("time")));
  QUORL_ASSIGN_OR_RETURN(PyRef monotonic_name, checked(PyUnicode_InternFromString("monotonic")));
  QUORL_ASSIGN_OR_RETURN(PyRef base_loop, import_attribute("asyncio.base_events", "BaseEventLoop"));
  QUORL_ASSIGN_OR_RETURN(PyRef base_events, import_attribute("sys", "modules"));
  QUORL_ASSIGN_OR_RETURN(PyRef base_module,
                         checked(PyMapping_GetItemString(base_events.get(), "asyncio.base_events")));
  QUORL_ASSIGN_OR_RETURN(PyRef base_time, checked(PyObject_GetAttr(base_loop.get(), time_name.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef time_module, checked(PyImport_ImportModule("time")));
  QUORL_ASSIGN_OR_RETURN(PyRef monotonic,
                         checked(PyObject_GetAttr(time_module.get(), monotonic_name.get())));
  QUORL_ASSIGN_OR_RETURN(bool base_named, text_is(base_time.get(), "__qualname__", "BaseEventLoop.time"));
  QUORL_ASSIGN_OR_RETURN(bool base_placed, text_is(base_time.get(), "__module__", "asyncio.base_events"));
  QUORL_ASSIGN_OR_RETURN(bool monotonic_named, text_is(monotonic.get(), "__name__", "monotonic"));
  const bool builtin = PyCFunction_Check(monotonic.get()) &&
                       PyCFunction_GetSelf(monotonic.get()) == time_module.get();
  stock.usable = base_named && base_placed && monotonic_named && builtin;
  stock.time_name = time_name.release();
  stock.monotonic_name = monotonic_name.release();
  stock.base_time = base_time.release();
  stock.base_events = base_module.release();
  stock.time_module = time_module.release();
  stock.monotonic = monotonic.release();
  return {};
}

// Whether `object.name` is `expected`, by identity.
PyResult<bool> attribute_is(PyObject* object, PyObject* name, PyObject* expected) {
  QUORL_ASSIGN_OR_RETURN(PyRef value, checked(PyObject_GetAttr(object, name)));
  return value.get() == expected;
}

PyResult<bool> keeps_stock_clock(PyObject* loop) {
  if (!stock.looked_up) QUORL_TRY(look_up());
  if (!stock.usable) return false;
  QUORL_ASSIGN_OR_RETURN(bool class_time, attribute_is(reinterpret_cast<PyObject*>(Py_TYPE(loop)),
                                                       stock.time_name, stock.base_time));
  if (!class_time) return false;
  PyRef own = PyRef::steal(PyObject_GenericGetDict(loop, nullptr));
  if (!own) {
    // A loop without a __dict__ cannot have a `time` of its own.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
  } else {
    const int shadowed = PyDict_Contains(own.get(), stock.time_name);
    if (shadowed < 0) return raised();
    if (shadowed) return false;
  }
  QUORL_ASSIGN_OR_RETURN(bool module, attribute_is(stock.base_events, stock.time_name,
                                                   stock.time_module));
  if (!module) return false;
  return attribute_is(stock.time_module, stock.monotonic_name, stock.monotonic);
}

// CLOCK_MONOTONIC in seconds, as time.monotonic() makes it of the
// nanosecond count: whole seconds exactly, else nanoseconds / 1e9.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (nanoseconds % 1000000000 == 0) return static_cast<double>(nanoseconds / 1000000000);
  return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace

PyResult<std::optional<double>> stock_loop_time(PyObject* loop) {
  std::optional<double> now;
  QUORL_ASSIGN_OR_RETURN(bool stock_clock, keeps_stock_clock(loop));
  if (stock_clock) now = monotonic_seconds();
  return now;
}

}  // namespace quorl::py
