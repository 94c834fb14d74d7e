/*
 * Serves the subscription of generic classes by calling the interpreter's own types.GenericAlias.
 */
#include "py/binding/generic_alias.h"

#include "py/binding/conversions.h"
#include "py/binding/entry.h"

namespace quorl::py {

PyResult<PyRef> generic_alias(PyObject* cls, PyObject* item) {
  QUORL_ASSIGN_OR_RETURN(PyRef alias_class, import_attribute("types", "GenericAlias"));
  // Subscribing with [int] passes int itself, wrapped here as (int,); [int, str] already arrives
  // as a tuple.
  PyRef args = PyTuple_Check(item) ? PyRef::borrow(item) : PyRef::steal(PyTuple_Pack(1, item));
  if (!args) return raised();
  return checked(PyObject_CallFunctionObjArgs(alias_class.get(), cls, args.get(), nullptr));
}

PyMethodDef class_getitem_method() {
  // METH_CLASS makes the interpreter pass the class, not an instance, as `cls`; METH_O passes the
  // subscript as the single `item`.
  return {"__class_getitem__", method(entry<&generic_alias>), METH_O | METH_CLASS,
          kClassGetItemDoc};
}

}  // namespace quorl::py
