// The subscription of the module's generic classes: Ref[M], and the like.
#pragma once

#include "py/binding/py_result.h"
#include "py/binding/python.h"

namespace quorl::py {

// types.GenericAlias of `cls` and `item` taken as a tuple (a tuple, or an
// instance of a subclass of tuple, stays as it is; anything else becomes a
// one-item tuple).
PyResult<PyRef> generic_alias(PyObject* cls, PyObject* item);

// The doc of every __class_getitem__.
inline constexpr char kClassGetItemDoc[] = "__class_getitem__($cls, item)\n--\n\n";

// The class method __class_getitem__ serving generic_alias, for the method
// table of a generic class.
PyMethodDef class_getitem_method();

}  // namespace quorl::py
