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
  // BaseEventLoop's call_soon, _call_soon and _check_closed.
  PyObject* stock_methods[3] = {};
  PyObject* method_names[3] = {};
  PyObject* closed_name = nullptr;
  PyObject* debug_name = nullptr;
  PyObject* ready_name = nullptr;
  PyObject* append_name = nullptr;
  // Each loop class met, and whether it keeps the three methods.
  std::vector<std::pair<PyObject*, bool>> classes;
};

SoonParts* soon_parts = nullptr;

PyResult<PyObject*> interned(const char* text) {
  QUORL_ASSIGN_OR_RETURN(PyRef name, checked(PyUnicode_InternFromString(text)));
  return name.release();
}

PyResult<SoonParts*> find_soon_parts() {
  if (soon_parts != nullptr) return soon_parts;
  QUORL_ASSIGN_OR_RETURN(PyRef handle_class, import_attribute("asyncio.events", "Handle"));
  QUORL_ASSIGN_OR_RETURN(PyRef loop_class,
                         import_attribute("asyncio.base_events", "BaseEventLoop"));
  auto parts = std::make_unique<SoonParts>();
  const char* methods[] = {"call_soon", "_call_soon", "_check_closed"};
  for (size_t i = 0; i < 3; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef method, attribute(loop_class.get(), methods[i]));
    QUORL_ASSIGN_OR_RETURN(parts->method_names[i], interned(methods[i]));
    parts->stock_methods[i] = method.release();
  }
  QUORL_ASSIGN_OR_RETURN(parts->closed_name, interned("_closed"));
  QUORL_ASSIGN_OR_RETURN(parts->debug_name, interned("_debug"));
  QUORL_ASSIGN_OR_RETURN(parts->ready_name, interned("_ready"));
  QUORL_ASSIGN_OR_RETURN(parts->append_name, interned("append"));
  parts->handle_class = handle_class.release();
  soon_parts = parts.release();
  return soon_parts;
}

// Whether the loop's class has BaseEventLoop's three methods, found at its
// first loop and kept: a class whose methods are replaced later is not
// seen, as a class whose `time` is (stock_clock.h).
PyResult<bool> class_keeps_call_soon(SoonParts& parts, PyObject* loop_class) {
  for (const auto& [known, stock] : parts.classes) {
    if (known == loop_class) return stock;
  }
  bool stock = true;
  for (size_t i = 0; i < 3 && stock; ++i) {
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
  PyRef keep_ready = PyRef::borrow(ready);
  QUORL_ASSIGN_OR_RETURN(PyRef arguments, checked(PyTuple_Pack(1, argument)));
  PyObject* handle_args[] = {callback, arguments.get(), loop, context ? context : Py_None};
  QUORL_ASSIGN_OR_RETURN(PyRef handle,
                         checked(PyObject_Vectorcall(parts->handle_class, handle_args, 4, nullptr)));
  PyObject* append_args[] = {ready, handle.get()};
  QUORL_TRY(checked(PyObject_VectorcallMethod(parts->append_name, append_args,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
  return true;
}

}  // namespace quorl::py
