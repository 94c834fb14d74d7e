// TypingNames: the Python objects that annotations are compared with.
//
// The schema compiler matches an annotation against these by identity, or
// by instance and subclass tests, never by name: typing.Mapping[str, int]
// and collections.abc.Mapping[str, int] are the same annotation. They are
// looked up afresh for every compilation (through the module table), so
// nothing about annotations outlives one.
#pragma once

#include "py/binding/py_ref.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

struct TypingNames {
  PyRef get_origin, get_args, get_type_hints;
  PyRef fields, is_dataclass, missing;
  PyRef literal, annotated, opaque, never, union_, union_type, type_var, type_alias_type;
  PyRef mapping;
  PyRef datetime, date, time, timedelta;
  PyRef decimal, uuid;
  PyRef pure_posix_path, pure_windows_path, path;
  PyRef enum_, flag;
  PyRef none_type;
  PyRef bool_, int_, float_, str_, bytes_, tuple, frozenset, list, dict, set;
  PyRef ellipsis;
  PyRef ref;  // the module's Ref class

  // get_origin(annotation), and get_args(annotation), which must be a tuple.
  SchemaResult<PyRef> origin_of(PyObject* annotation) const;
  SchemaResult<PyRef> args_of(PyObject* annotation) const;
};

// The names, with `ref_class` as the Ref class; the first failing import,
// lookup or class check is returned as a Python fault.
SchemaResult<TypingNames> typing_names(PyObject* ref_class);

}  // namespace quorl::py
