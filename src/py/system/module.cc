// The module _quorl: its definition and the exec step that fills it.
//
// Importing registers names only: the exception types, the classes and the
// three functions, each also listed in __all__ in the order added. It
// starts no thread and opens no socket.
//
// The types are made once per process, so the module loads in the main
// interpreter only: a second interpreter would share them. Its import is
// refused there with ImportError.
#include "py/bridge/awaited.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/errors.h"
#include "py/system/module_functions.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

class ModuleFiller {
 public:
  explicit ModuleFiller(PyObject* module) : module_(module) {}

  PyStatus start() {
    QUORL_ASSIGN_OR_RETURN(all_, checked(PyList_New(0)));
    return checked_status(PyObject_SetAttrString(module_, "__all__", all_.get()));
  }

  // Sets the module's attribute and lists the name in __all__.
  PyStatus add(const char* name, PyObject* value) {
    QUORL_TRY(checked_status(PyObject_SetAttrString(module_, name, value)));
    QUORL_ASSIGN_OR_RETURN(PyRef text, new_text(name));
    return checked_status(PyList_Append(all_.get(), text.get()));
  }

 private:
  PyObject* module_;
  PyRef all_;
};

PyStatus register_as_coroutine(PyTypeObject* type) {
  QUORL_ASSIGN_OR_RETURN(PyRef coroutine, import_attribute("collections.abc", "Coroutine"));
  QUORL_TRY(checked(PyObject_CallMethod(coroutine.get(), "register", "O", type)));
  return {};
}

PyStatus refuse_second_interpreter() {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) == 0) return {};
  return raise_error(PyExc_ImportError,
                     "quorl._quorl loads only in the main interpreter: its types belong to the "
                     "process, and a second interpreter would share them");
}

PyStatus module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    return raise_error(PyExc_TypeError, "the module must be a module, not {}", type_name(module));
  }
  QUORL_TRY(refuse_second_interpreter());
  ModuleFiller filler(module);
  QUORL_TRY(filler.start());
  for (ErrorType error : kModuleErrorTypes) {
    QUORL_ASSIGN_OR_RETURN(PyObject * type, error_type(error));
    QUORL_TRY(filler.add(std::string(error_type_name(error)).c_str(), type));
  }
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * awaited, awaited_type.get());
  QUORL_TRY(filler.add("Awaited", reinterpret_cast<PyObject*>(awaited)));
  QUORL_TRY(register_as_coroutine(awaited));
  for (const auto& [name, cell] : kModuleClasses) {
    QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, cell->get());
    QUORL_TRY(filler.add(name, reinterpret_cast<PyObject*>(type)));
  }
  QUORL_ASSIGN_OR_RETURN(PyRef module_name, checked(PyModule_GetNameObject(module)));
  for (PyMethodDef* definition : kModuleFunctions) {
    QUORL_ASSIGN_OR_RETURN(PyRef function,
                           checked(PyCFunction_NewEx(definition, module, module_name.get())));
    QUORL_TRY(filler.add(definition->ml_name, function.get()));
  }
  return {};
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(entry<&module_exec>)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quorl",
    "The core of quorl.\n\nNothing here is global to the process: everything the core owns hangs "
    "off a node handle, so that a\nsecond interpreter in the same process gets a second core "
    "instead of a shared one.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorl::py

PyMODINIT_FUNC PyInit__quorl() { return PyModuleDef_Init(&quorl::py::module_definition); }
