#include "py/bridge/stock_call_soon.h"

#include <memory>
#include <utility>
#include <vector>

#include "py/binding/conversions.h"

namespace quorl::py {
namespace {

// What the direct call relies on, found once for the process (the module
// loads in the main interpreter only) and kept to its end.
struct SoonParts {
  PyObject* handle_class = nullptr;  // asyncio.events.Handle
  PyObject* events_names = nullptr;  // asyncio.events.__dict__, owned by the module
  PyObject* handle_name = nullptr;
  // BaseEventLoop's call_soon, _call_soon, _check_closed and get_debug (which
  // Handle.__init__ asks).
  PyObject* stock_methods[4] = {};
  PyObject* method_names[4] = {};
  PyObject* closed_name = nullptr;
  PyObject* debug_name = nullptr;
  PyObject* ready_name = nullptr;
  PyObject* append_name = nullptr;
  // Handle.__init__ is the one this knows: the Handle's slots are filled
  // here as it fills them, without its Python frame. Else it is called.
  bool fills_handle = false;
  PyObject* no_arguments = nullptr;
  // Handle's slots in the order __init__ fills them (their member
  // descriptors), and their setters.
  PyObject* slots[7] = {};
  descrsetfunc slot_setters[7] = {};
  // Each loop class met, and whether it keeps the four methods.
  std::vector<std::pair<PyObject*, bool>> classes;
};

SoonParts* soon_parts = nullptr;

PyResult<PyObject*> interned_name(const char* text) {
  QUORL_ASSIGN_OR_RETURN(PyRef name, checked(PyUnicode_InternFromString(text)));
  return name.release();
}

// Whether Handle.__init__ is the one of the Python versions this knows: the
// same slots, and a body that reads the same names.
PyResult<bool> known_handle_init(PyObject* handle_class) {
  QUORL_ASSIGN_OR_RETURN(PyRef slots, attribute(handle_class, "__slots__"));
  QUORL_ASSIGN_OR_RETURN(PyRef init, attribute(handle_class, "__init__"));
  PyRef code = PyRef::steal(PyObject_GetAttrString(init.get(), "__code__"));
  if (!code) {
    PyErr_Clear();
    return false;
  }
  QUORL_ASSIGN_OR_RETURN(PyRef names, attribute(code.get(), "co_names"));
  QUORL_ASSIGN_OR_RETURN(
      PyRef known_slots,
      checked(Py_BuildValue("(ssssssss)", "_callback", "_args", "_cancelled", "_loop",
                            "_source_traceback", "_repr", "__weakref__", "_context")));
  QUORL_ASSIGN_OR_RETURN(
      PyRef known_names,
      checked(Py_BuildValue("(ssssssssssssss)", "contextvars", "copy_context", "_context",
                            "_loop", "_callback", "_args", "_cancelled", "_repr", "get_debug",
                            "format_helpers", "extract_stack", "sys", "_getframe",
                            "_source_traceback")));
  const int same_slots = PyObject_RichCompareBool(slots.get(), known_slots.get(), Py_EQ);
  const int same_names = PyObject_RichCompareBool(names.get(), known_names.get(), Py_EQ);
  if (same_slots < 0 || same_names < 0) return raised();
  return same_slots == 1 && same_names == 1;
}

PyResult<SoonParts*> find_soon_parts() {
  if (soon_parts != nullptr) return soon_parts;
  QUORL_ASSIGN_OR_RETURN(PyRef events, checked(PyImport_ImportModule("asyncio.events")));
  QUORL_ASSIGN_OR_RETURN(PyRef handle_class, attribute(events.get(), "Handle"));
  QUORL_ASSIGN_OR_RETURN(PyRef loop_class,
                         import_attribute("asyncio.base_events", "BaseEventLoop"));
  auto parts = std::make_unique<SoonParts>();
  const char* methods[] = {"call_soon", "_call_soon", "_check_closed", "get_debug"};
  for (size_t i = 0; i < 4; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef method, attribute(loop_class.get(), methods[i]));
    QUORL_ASSIGN_OR_RETURN(parts->method_names[i], interned_name(methods[i]));
    parts->stock_methods[i] = method.release();
  }
  const char* slots[] = {"_context", "_loop",  "_callback",        "_args",
                         "_cancelled", "_repr", "_source_traceback"};
  QUORL_ASSIGN_OR_RETURN(parts->fills_handle, known_handle_init(handle_class.get()));
  for (size_t i = 0; i < 7 && parts->fills_handle; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef slot, attribute(handle_class.get(), slots[i]));
    parts->slot_setters[i] =
        reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(slot.get()), Py_tp_descr_set));
    parts->fills_handle = parts->slot_setters[i] != nullptr;
    parts->slots[i] = slot.release();
  }
  QUORL_ASSIGN_OR_RETURN(PyRef no_arguments, checked(PyTuple_New(0)));
  QUORL_ASSIGN_OR_RETURN(parts->handle_name, interned_name("Handle"));
  QUORL_ASSIGN_OR_RETURN(parts->closed_name, interned_name("_closed"));
  QUORL_ASSIGN_OR_RETURN(parts->debug_name, interned_name("_debug"));
  QUORL_ASSIGN_OR_RETURN(parts->ready_name, interned_name("_ready"));
  QUORL_ASSIGN_OR_RETURN(parts->append_name, interned_name("append"));
  parts->no_arguments = no_arguments.release();
  parts->events_names = PyModule_GetDict(events.release());
  parts->handle_class = handle_class.release();
  soon_parts = parts.release();
  return soon_parts;
}

// Handle(callback, (argument,), loop, context) for a loop out of debug
// mode whose get_debug is asyncio's own: filled here as Handle.__init__
// fills it, when it is the one this knows.
PyResult<PyRef> make_handle(const SoonParts& parts, PyObject* callback, PyObject* argument,
                            PyObject* loop, PyObject* context) {
  QUORL_ASSIGN_OR_RETURN(PyRef arguments, checked(PyTuple_Pack(1, argument)));
  if (!parts.fills_handle || context == nullptr) {
    PyObject* handle_args[] = {callback, arguments.get(), loop, context ? context : Py_None};
    return checked(PyObject_Vectorcall(parts.handle_class, handle_args, 4, nullptr));
  }
  auto* handle_type = reinterpret_cast<PyTypeObject*>(parts.handle_class);
  auto make = reinterpret_cast<newfunc>(PyType_GetSlot(handle_type, Py_tp_new));
  QUORL_ASSIGN_OR_RETURN(PyRef handle, checked(make(handle_type, parts.no_arguments, nullptr)));
  PyObject* values[] = {context, loop, callback, arguments.get(), Py_False, Py_None, Py_None};
  for (size_t i = 0; i < 7; ++i) {
    QUORL_TRY(checked_status(parts.slot_setters[i](parts.slots[i], handle.get(), values[i])));
  }
  return handle;
}

// Whether the loop's class has BaseEventLoop's four methods, found at its
// first loop and kept: a class whose methods are replaced later is not
// seen, as a class whose `time` is (stock_clock.h).
PyResult<bool> class_keeps_call_soon(SoonParts& parts, PyObject* loop_class) {
  for (const auto& [known, stock] : parts.classes) {
    if (known == loop_class) return stock;
  }
  bool stock = true;
  for (size_t i = 0; i < 4 && stock; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef method,
                           checked(PyObject_GetAttr(loop_class, parts.method_names[i])));
    stock = method.get() == parts.stock_methods[i];
  }
  parts.classes.emplace_back(Py_NewRef(loop_class), stock);
  return stock;
}

}  // namespace

PyResult<bool> call_soon_directly(PyObject* loop, PyObject* callback, PyObject* argument,
                                  PyObject* context) {
  QUORL_ASSIGN_OR_RETURN(SoonParts * parts, find_soon_parts());
  QUORL_ASSIGN_OR_RETURN(bool stock,
                         class_keeps_call_soon(*parts, reinterpret_cast<PyObject*>(Py_TYPE(loop))));
  if (!stock) return false;
  PyRef names = PyRef::steal(PyObject_GenericGetDict(loop, nullptr));
  if (!names) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    return false;
  }
  // The loop's own attributes, each looked up without the exception
  // state's save and restore that PyDict_GetItem makes: the keys are exact
  // str. A method put on the loop itself is called.
  for (PyObject* method_name : parts->method_names) {
    if (PyDict_GetItemWithError(names.get(), method_name) != nullptr) return false;
    if (PyErr_Occurred()) return raised();
  }
  PyObject* closed = PyDict_GetItemWithError(names.get(), parts->closed_name);
  PyObject* debug = closed == nullptr ? nullptr
                                      : PyDict_GetItemWithError(names.get(), parts->debug_name);
  PyObject* ready =
      debug == nullptr ? nullptr : PyDict_GetItemWithError(names.get(), parts->ready_name);
  if (ready == nullptr) {
    if (PyErr_Occurred()) return raised();
    return false;
  }
  // A closed loop raises its error, and debug mode's checks are the
  // call's own: both go through it.
  if (closed != Py_False || debug != Py_False) return false;
  // The stock call makes the Handle that asyncio.events names now.
  if (PyDict_GetItemWithError(parts->events_names, parts->handle_name) != parts->handle_class) {
    if (PyErr_Occurred()) return raised();
    return false;
  }
  PyRef keep_ready = PyRef::borrow(ready);
  QUORL_ASSIGN_OR_RETURN(PyRef handle, make_handle(*parts, callback, argument, loop, context));
  PyObject* append_args[] = {ready, handle.get()};
  QUORL_TRY(checked(PyObject_VectorcallMethod(parts->append_name, append_args,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
  return true;
}

}  // namespace quorl::py
