// The subscription of the module's generic classes: Ref[M], and the like.
#pragma once

#include "py/binding/py_result.h"

namespace quorl::py {

// types.GenericAlias of `cls` and `item` taken as a tuple (a tuple, or an
// instance of a subclass of tuple, stays as it is; anything else becomes a
// one-item tuple).
PyResult<PyRef> generic_alias(PyObject* cls, PyObject* item);

// The doc of every __class_getitem__ that generic_alias serves.
inline constexpr char kClassGetItemDoc[] = "__class_getitem__($cls, item)\n--\n\n";

}  // namespace quorl::py
