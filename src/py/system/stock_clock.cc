#include "py/system/stock_clock.h"

#include <time.h>

#include <cstdint>

#include "py/binding/conversions.h"
#include "py/bridge/loop_calls.h"

namespace quorl::py {
namespace {

// What the checks compare with, found once for the process (the module
// loads in the main interpreter only). A piece that is not what asyncio
// and the time module define (already replaced when first looked up)
// leaves `usable` false, and every read calls the loop.
struct StockClock {
  bool looked_up = false;
  bool usable = false;
  PyObject* time_name = nullptr;         // "time"
  PyObject* monotonic_name = nullptr;    // "monotonic"
  PyObject* function_name = nullptr;     // "__func__"
  PyObject* self_name = nullptr;         // "__self__"
  PyObject* method_type = nullptr;       // the type of a bound method
  PyObject* base_time = nullptr;         // BaseEventLoop.time
  PyObject* base_events_names = nullptr; // the globals of asyncio.base_events
  PyObject* time_module = nullptr;
  PyObject* time_names = nullptr;        // the globals of the time module
  PyObject* monotonic = nullptr;         // time.monotonic, the builtin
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
  QUORL_ASSIGN_OR_RETURN(PyRef function_name, checked(PyUnicode_InternFromString("__func__")));
  QUORL_ASSIGN_OR_RETURN(PyRef self_name, checked(PyUnicode_InternFromString("__self__")));
  QUORL_ASSIGN_OR_RETURN(PyRef method_type, import_attribute("types", "MethodType"));
  QUORL_ASSIGN_OR_RETURN(PyRef base_loop, import_attribute("asyncio.base_events", "BaseEventLoop"));
  QUORL_ASSIGN_OR_RETURN(PyRef base_events, checked(PyImport_ImportModule("asyncio.base_events")));
  QUORL_ASSIGN_OR_RETURN(PyRef base_time,
                         checked(PyObject_GetAttr(base_loop.get(), time_name.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef time_module, checked(PyImport_ImportModule("time")));
  QUORL_ASSIGN_OR_RETURN(PyRef monotonic,
                         checked(PyObject_GetAttr(time_module.get(), monotonic_name.get())));
  QUORL_ASSIGN_OR_RETURN(bool base_named,
                         text_is(base_time.get(), "__qualname__", "BaseEventLoop.time"));
  QUORL_ASSIGN_OR_RETURN(bool base_placed,
                         text_is(base_time.get(), "__module__", "asyncio.base_events"));
  QUORL_ASSIGN_OR_RETURN(bool monotonic_named, text_is(monotonic.get(), "__name__", "monotonic"));
  const bool builtin = PyCFunction_Check(monotonic.get()) &&
                       PyCFunction_GetSelf(monotonic.get()) == time_module.get();
  stock.usable = base_named && base_placed && monotonic_named && builtin;
  stock.base_events_names = Py_NewRef(PyModule_GetDict(base_events.get()));
  stock.time_names = Py_NewRef(PyModule_GetDict(time_module.get()));
  stock.time_name = time_name.release();
  stock.monotonic_name = monotonic_name.release();
  stock.function_name = function_name.release();
  stock.self_name = self_name.release();
  stock.method_type = method_type.release();
  stock.base_time = base_time.release();
  stock.time_module = time_module.release();
  stock.monotonic = monotonic.release();
  return {};
}

// Whether `names[name]` is `expected`, by identity.
PyResult<bool> entry_is(PyObject* names, PyObject* name, PyObject* expected) {
  PyObject* value = PyDict_GetItemWithError(names, name);
  if (value == nullptr && PyErr_Occurred()) return raised();
  return value == expected;
}

// Whether `object.name` is `expected`, by identity.
PyResult<bool> attribute_is(PyObject* object, PyObject* name, PyObject* expected) {
  QUORL_ASSIGN_OR_RETURN(PyRef value, checked(PyObject_GetAttr(object, name)));
  return value.get() == expected;
}

// `loop.time` is looked up as a call of it would look it up: it must be
// BaseEventLoop.time bound to the loop. Looking into the loop's __dict__
// instead would make the loop keep a dict beside its attribute values,
// which slows every attribute read of its own methods.
PyResult<bool> keeps_stock_clock(PyObject* loop) {
  if (!stock.looked_up) QUORL_TRY(look_up());
  if (!stock.usable) return false;
  QUORL_ASSIGN_OR_RETURN(PyRef time, checked(PyObject_GetAttr(loop, stock.time_name)));
  if (reinterpret_cast<PyObject*>(Py_TYPE(time.get())) != stock.method_type) return false;
  QUORL_ASSIGN_OR_RETURN(bool stock_function,
                         attribute_is(time.get(), stock.function_name, stock.base_time));
  if (!stock_function) return false;
  QUORL_ASSIGN_OR_RETURN(bool bound_to_loop, attribute_is(time.get(), stock.self_name, loop));
  if (!bound_to_loop) return false;
  QUORL_ASSIGN_OR_RETURN(bool module,
                         entry_is(stock.base_events_names, stock.time_name, stock.time_module));
  if (!module) return false;
  return entry_is(stock.time_names, stock.monotonic_name, stock.monotonic);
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

PyResult<double> read_loop_time(PyObject* loop) {
  QUORL_ASSIGN_OR_RETURN(bool stock_clock, keeps_stock_clock(loop));
  if (stock_clock) return monotonic_seconds();
  return loop_clock(loop);
}

}  // namespace quorl::py
