/*
 * Gathers the Python objects that annotations are compared with, by running through one table that
 * pairs a module attribute with the member that receives it. typing_names() imports a first group
 * of modules, then looks up each entry in table order and returns at the first failure. The filled
 * struct then serves origin_of() and args_of(), which call the get_origin and get_args objects
 * stored in it.
 */
#include "py/schema/compile/typing_names.h"

#include <string_view>

#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

struct Lookup {
  const char* module;
  const char* name;
  // When set, anything but a class is refused with TypeError during the lookup, before an instance
  // or subclass test could meet it. Literal is a special form and not a class, so its entry leaves
  // this false.
  bool must_be_class;
  // A pointer to member lets a single loop fill every listed field.
  PyRef TypingNames::*slot;
};

// In the order they are looked up.
constexpr Lookup kLookups[] = {
    {"typing", "get_origin", false, &TypingNames::get_origin},
    {"typing", "get_args", false, &TypingNames::get_args},
    {"typing", "get_type_hints", false, &TypingNames::get_type_hints},
    {"dataclasses", "fields", false, &TypingNames::fields},
    {"dataclasses", "is_dataclass", false, &TypingNames::is_dataclass},
    {"dataclasses", "MISSING", false, &TypingNames::missing},
    {"typing", "Literal", false, &TypingNames::literal},
    {"typing", "Annotated", false, &TypingNames::annotated},
    {"quorl", "Opaque", true, &TypingNames::opaque},
    {"typing", "Never", false, &TypingNames::never},
    {"typing", "Union", false, &TypingNames::union_},
    {"types", "UnionType", false, &TypingNames::union_type},
    {"typing", "TypeVar", true, &TypingNames::type_var},
    {"typing", "TypeAliasType", true, &TypingNames::type_alias_type},
    {"collections.abc", "Mapping", false, &TypingNames::mapping},
    {"datetime", "datetime", true, &TypingNames::datetime},
    {"datetime", "date", true, &TypingNames::date},
    {"datetime", "time", true, &TypingNames::time},
    {"datetime", "timedelta", true, &TypingNames::timedelta},
    {"decimal", "Decimal", true, &TypingNames::decimal},
    {"uuid", "UUID", true, &TypingNames::uuid},
    {"pathlib", "PurePosixPath", true, &TypingNames::pure_posix_path},
    {"pathlib", "PureWindowsPath", true, &TypingNames::pure_windows_path},
    {"pathlib", "Path", true, &TypingNames::path},
    {"enum", "Enum", true, &TypingNames::enum_},
    {"enum", "Flag", true, &TypingNames::flag},
    {"types", "NoneType", true, &TypingNames::none_type},
    {"builtins", "bool", true, &TypingNames::bool_},
    {"builtins", "int", true, &TypingNames::int_},
    {"builtins", "float", true, &TypingNames::float_},
    {"builtins", "str", true, &TypingNames::str_},
    {"builtins", "bytes", true, &TypingNames::bytes_},
    {"builtins", "tuple", true, &TypingNames::tuple},
    {"builtins", "frozenset", true, &TypingNames::frozenset},
    {"builtins", "list", true, &TypingNames::list},
    {"builtins", "dict", true, &TypingNames::dict},
    {"builtins", "set", true, &TypingNames::set},
    {"builtins", "Ellipsis", false, &TypingNames::ellipsis},
    {nullptr, nullptr, false, &TypingNames::ref},
};

// Imported before any lookup; the others just before their first one.
constexpr const char* kFirstModules[] = {"typing",   "dataclasses", "types",  "builtins",
                                         "datetime", "enum",        "pathlib"};

}  // namespace

SchemaResult<TypingNames> typing_names(PyObject* ref_class) {
  // The modules themselves are not kept here. A successful import leaves each in sys.modules,
  // where the import in the loop below finds it; a failing one is reported before any attribute is
  // read.
  for (const char* module : kFirstModules) {
    QUORL_TRY(checked_call(PyImport_ImportModule(module)));
  }
  TypingNames names;
  PyRef module;
  std::string_view module_name;
  for (const Lookup& lookup : kLookups) {
    // The entry without a module takes the caller's class instead of a lookup. This test must come
    // before the comparison below, which would build a string_view from a null pointer.
    if (lookup.module == nullptr) {
      names.*lookup.slot = PyRef::borrow(ref_class);
      continue;
    }
    // Neighbouring entries of one module share an import: get_origin, get_args and get_type_hints
    // need one, and typing is imported again at Literal because dataclasses came between. The view
    // points to a string literal of the table, so it stays valid.
    if (module_name != lookup.module) {
      QUORL_ASSIGN_OR_RETURN(module, checked_call(PyImport_ImportModule(lookup.module)));
      module_name = lookup.module;
    }
    QUORL_ASSIGN_OR_RETURN(PyRef object,
                           checked_call(PyObject_GetAttrString(module.get(), lookup.name)));
    if (lookup.must_be_class && !PyType_Check(object.get())) {
      PyErr_Format(PyExc_TypeError, "%s.%s must be a class, not %s", lookup.module, lookup.name,
                   type_name(object.get()).c_str());
      return python_fault();
    }
    names.*lookup.slot = std::move(object);
  }
  return names;
}

// An annotation without an origin gives None, not an error: list[int] gives list, plain int gives
// None. Callers compare the result by identity.
SchemaResult<PyRef> TypingNames::origin_of(PyObject* annotation) const {
  return call_one(get_origin.get(), annotation);
}

SchemaResult<PyRef> TypingNames::args_of(PyObject* annotation) const {
  QUORL_ASSIGN_OR_RETURN(PyRef args, call_one(get_args.get(), annotation));
  // Callers use PyTuple_Size() and PyTuple_GetItem() on the result without checking it again, so
  // they depend on this test.
  if (!PyTuple_Check(args.get())) {
    PyErr_Format(PyExc_TypeError, "get_args must return a tuple, not %s",
                 type_name(args.get()).c_str());
    return python_fault();
  }
  return args;
}

}  // namespace quorl::py
