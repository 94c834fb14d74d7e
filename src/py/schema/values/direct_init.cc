#include "py/schema/values/direct_init.h"

#include <string>
#include <string_view>

#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// Code flags of a function that takes *args or **kwargs (inspect.CO_VARARGS,
// inspect.CO_VARKEYWORDS).
constexpr long kVariadicFlags = 0x04 | 0x08;

using Plan = std::optional<DirectInit>;

void* slot_of(PyObject* type, int slot) {
  return PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), slot);
}

// mapping.get(key): empty when the key is missing.
SchemaResult<PyRef> item_of(PyObject* mapping, PyObject* key) {
  PyObject* item = PyObject_GetItem(mapping, key);
  if (item != nullptr) return PyRef::steal(item);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return python_fault();
  PyErr_Clear();
  return PyRef();
}

SchemaResult<PyRef> item_of(PyObject* mapping, const char* key) {
  QUORL_ASSIGN_OR_RETURN(PyRef name, make_text(key));
  return item_of(mapping, name.get());
}

// Whether the tuple of str `names` holds `name`.
SchemaResult<bool> holds_name(PyObject* names, const char* name) {
  QUORL_ASSIGN_OR_RETURN(PyRef text, make_text(name));
  const int found = PySequence_Contains(names, text.get());
  if (found < 0) return python_fault();
  return found == 1;
}

SchemaResult<bool> is_function(PyObject* object) {
  QUORL_ASSIGN_OR_RETURN(PyRef types, checked_call(PyImport_ImportModule("types")));
  QUORL_ASSIGN_OR_RETURN(PyRef function_type, get_attribute(types.get(), "FunctionType"));
  return Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(function_type.get());
}

SchemaResult<int64_t> int_attribute(PyObject* object, const char* name) {
  QUORL_ASSIGN_OR_RETURN(PyRef value, get_attribute(object, name));
  const long long number = PyLong_AsLongLong(value.get());
  if (number == -1 && PyErr_Occurred()) return python_fault();
  return number;
}

// Calling the class runs type.__call__ and object.__new__, which only
// allocates (or refuses an abstract class, as it does here too), then
// __init__: no metaclass __call__, no __new__ of its own.
bool is_created_plainly(PyObject* cls) {
  return slot_of(reinterpret_cast<PyObject*>(Py_TYPE(cls)), Py_tp_call) ==
             slot_of(reinterpret_cast<PyObject*>(&PyType_Type), Py_tp_call) &&
         slot_of(cls, Py_tp_new) ==
             slot_of(reinterpret_cast<PyObject*>(&PyBaseObject_Type), Py_tp_new);
}

// Whether object.__setattr__, which the generated __init__ of a frozen class
// stores with, is the generic setattr for instances of `cls`: the class
// defines __setattr__ in Python (frozen classes do), and no class on its
// chain of bases has a C-level one other than object's, on which the
// interpreter would refuse object.__setattr__.
SchemaResult<bool> stores_with_generic_setattr(PyObject* cls, PyObject* own_dict) {
  QUORL_ASSIGN_OR_RETURN(PyRef own_setattr, item_of(own_dict, "__setattr__"));
  if (!own_setattr) return false;
  QUORL_ASSIGN_OR_RETURN(bool is_python, is_function(own_setattr.get()));
  if (!is_python) return false;
  void* const python_setattr = slot_of(cls, Py_tp_setattro);
  void* const generic = reinterpret_cast<void*>(&PyObject_GenericSetAttr);
  for (PyObject* base = cls; base != nullptr;
       base = static_cast<PyObject*>(slot_of(base, Py_tp_base))) {
    void* const setattr = slot_of(base, Py_tp_setattro);
    if (setattr == generic) return true;
    if (setattr != python_setattr) return false;
  }
  return false;
}

// Whether `init` is the __init__ that dataclasses generated for `cls`: a
// function compiled from generated source, named after the class, storing
// with the object.__setattr__ it closes over when there are fields, and
// never calling __post_init__.
SchemaResult<bool> is_generated_init(PyObject* cls, PyObject* init, PyObject* code,
                                     size_t field_count) {
  QUORL_ASSIGN_OR_RETURN(std::string qualname, text_attribute(init, "__qualname__"));
  QUORL_ASSIGN_OR_RETURN(std::string class_name, class_qualname(cls));
  if (qualname != class_name + ".__init__") return false;
  QUORL_ASSIGN_OR_RETURN(std::string filename, text_attribute(code, "co_filename"));
  if (std::string_view(filename) != "<string>") return false;
  QUORL_ASSIGN_OR_RETURN(PyRef free_names, get_attribute(code, "co_freevars"));
  QUORL_ASSIGN_OR_RETURN(bool stores,
                         holds_name(free_names.get(), "__dataclass_builtins_object__"));
  if (field_count != 0 && !stores) return false;
  QUORL_ASSIGN_OR_RETURN(PyRef names, get_attribute(code, "co_names"));
  QUORL_ASSIGN_OR_RETURN(bool post_init, holds_name(names.get(), "__post_init__"));
  return !post_init;
}

// The content of the closure cell of `init` named `name`, or empty.
SchemaResult<PyRef> closure_value(PyObject* init, PyObject* code, const std::string& name) {
  QUORL_ASSIGN_OR_RETURN(PyRef free_names, get_attribute(code, "co_freevars"));
  QUORL_ASSIGN_OR_RETURN(PyRef wanted, make_text(name));
  const Py_ssize_t index = PySequence_Index(free_names.get(), wanted.get());
  if (index < 0) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return python_fault();
    PyErr_Clear();
    return PyRef();
  }
  QUORL_ASSIGN_OR_RETURN(PyRef closure, get_attribute(init, "__closure__"));
  QUORL_ASSIGN_OR_RETURN(PyRef cell, checked_call(PySequence_GetItem(closure.get(), index)));
  return get_attribute(cell.get(), "cell_contents");
}

// The default of each parameter of `init` that has one, by name.
SchemaResult<PyRef> parameter_defaults(PyObject* init, PyObject* code) {
  QUORL_ASSIGN_OR_RETURN(int64_t positional, int_attribute(code, "co_argcount"));
  QUORL_ASSIGN_OR_RETURN(PyRef names, get_attribute(code, "co_varnames"));
  QUORL_ASSIGN_OR_RETURN(PyRef keyword_defaults, get_attribute(init, "__kwdefaults__"));
  QUORL_ASSIGN_OR_RETURN(PyRef defaults, checked_call(keyword_defaults.get() == Py_None
                                                          ? PyDict_New()
                                                          : PyDict_Copy(keyword_defaults.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef positional_defaults, get_attribute(init, "__defaults__"));
  if (positional_defaults.get() != Py_None) {
    const Py_ssize_t count = PyTuple_Size(positional_defaults.get());
    if (count < 0) return python_fault();
    for (Py_ssize_t i = 0; i < count; ++i) {
      const Py_ssize_t parameter = static_cast<Py_ssize_t>(positional) - count + i;
      QUORL_ASSIGN_OR_RETURN(PyRef name, checked_call(PySequence_GetItem(names.get(), parameter)));
      if (PyDict_SetItem(defaults.get(), name.get(),
                         PyTuple_GetItem(positional_defaults.get(), i)) < 0) {
        return python_fault();
      }
    }
  }
  return defaults;
}

// The names of the parameters of `init` after self, or empty when it takes
// positional-only, *args or **kwargs parameters.
SchemaResult<PyRef> parameter_names(PyObject* code) {
  QUORL_ASSIGN_OR_RETURN(int64_t positional_only, int_attribute(code, "co_posonlyargcount"));
  QUORL_ASSIGN_OR_RETURN(int64_t flags, int_attribute(code, "co_flags"));
  if (positional_only != 0 || (flags & kVariadicFlags) != 0) return PyRef();
  QUORL_ASSIGN_OR_RETURN(int64_t positional, int_attribute(code, "co_argcount"));
  QUORL_ASSIGN_OR_RETURN(int64_t keyword_only, int_attribute(code, "co_kwonlyargcount"));
  QUORL_ASSIGN_OR_RETURN(PyRef names, get_attribute(code, "co_varnames"));
  return checked_call(PySequence_GetSlice(names.get(), 1, positional + keyword_only));
}

SchemaResult<Plan> make_plan(PyObject* cls, const DataclassNode& node,
                             std::span<const PyRef> names) {
  if (!is_created_plainly(cls)) return Plan();
  QUORL_ASSIGN_OR_RETURN(PyRef own_dict, get_attribute(cls, "__dict__"));
  QUORL_ASSIGN_OR_RETURN(PyRef init, item_of(own_dict.get(), "__init__"));
  if (!init) return Plan();
  QUORL_ASSIGN_OR_RETURN(bool is_python, is_function(init.get()));
  if (!is_python) return Plan();
  QUORL_ASSIGN_OR_RETURN(bool generic_setattr, stores_with_generic_setattr(cls, own_dict.get()));
  if (!generic_setattr) return Plan();
  QUORL_ASSIGN_OR_RETURN(PyRef code, get_attribute(init.get(), "__code__"));
  QUORL_ASSIGN_OR_RETURN(bool generated,
                         is_generated_init(cls, init.get(), code.get(), node.fields.size()));
  if (!generated) return Plan();

  // One parameter per field, and nothing else: no InitVar, no field left
  // out of __init__.
  QUORL_ASSIGN_OR_RETURN(PyRef parameters, parameter_names(code.get()));
  if (!parameters || PySequence_Size(parameters.get()) != static_cast<Py_ssize_t>(names.size())) {
    return Plan();
  }
  QUORL_ASSIGN_OR_RETURN(PyRef defaults, parameter_defaults(init.get(), code.get()));
  DirectInit plan;
  QUORL_ASSIGN_OR_RETURN(plan.factory_marker, closure_value(init.get(), code.get(),
                                                            "__dataclass_HAS_DEFAULT_FACTORY__"));
  for (size_t i = 0; i < names.size(); ++i) {
    const int present = PySequence_Contains(parameters.get(), names[i].get());
    if (present < 0) return python_fault();
    if (present == 0) return Plan();
    QUORL_ASSIGN_OR_RETURN(PyRef default_value, item_of(defaults.get(), names[i].get()));
    FieldFill fill;
    if (!default_value) {
      fill.kind = FieldFill::Kind::kRequired;
    } else if (plan.factory_marker && default_value.get() == plan.factory_marker.get()) {
      fill.kind = FieldFill::Kind::kFactory;
      QUORL_ASSIGN_OR_RETURN(
          fill.object,
          closure_value(init.get(), code.get(), "__dataclass_dflt_" + node.fields[i].name + "__"));
      if (!fill.object) return Plan();
    } else {
      fill.kind = FieldFill::Kind::kDefault;
      fill.object = std::move(default_value);
    }
    // The reader refuses a missing field exactly when dataclasses says it
    // has neither default nor factory; __init__ must agree.
    if ((fill.kind == FieldFill::Kind::kRequired) != node.fields[i].mandatory) return Plan();
    plan.fills.push_back(std::move(fill));
  }
  return plan;
}

}  // namespace

std::optional<DirectInit> plan_direct_init(PyObject* cls, const DataclassNode& node,
                                           std::span<const PyRef> names) {
  SchemaResult<Plan> plan = make_plan(cls, node, names);
  // A failed lookup drops its exception with the fault.
  if (!plan.ok()) return std::nullopt;
  return std::move(plan).value();
}

SchemaResult<PyRef> init_directly(const DirectInit& plan, PyObject* cls,
                                  std::span<const PyRef> names, std::span<PyObject* const> slots) {
  QUORL_ASSIGN_OR_RETURN(PyRef instance, new_object(cls));
  for (size_t i = 0; i < plan.fills.size(); ++i) {
    const FieldFill& fill = plan.fills[i];
    PyObject* value = slots[i];
    PyRef made;
    if (fill.kind == FieldFill::Kind::kFactory &&
        (value == nullptr || value == plan.factory_marker.get())) {
      QUORL_ASSIGN_OR_RETURN(made, checked_call(PyObject_CallNoArgs(fill.object.get())));
      value = made.get();
    } else if (value == nullptr) {
      value = fill.object.get();
    }
    if (PyObject_GenericSetAttr(instance.get(), names[i].get(), value) < 0) return python_fault();
  }
  return instance;
}

}  // namespace quorl::py
