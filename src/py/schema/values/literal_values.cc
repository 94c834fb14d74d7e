/*
 * Turns the literals of a schema row into Python objects, one at a time for reading and as a
 * tuple's repr for messages.
 */
#include "py/schema/values/literal_values.h"

#include "py/schema/schema_calls.h"

namespace quorl::py {

SchemaResult<PyRef> literal_object(const LiteralValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) {
    return PyRef::borrow(*flag ? Py_True : Py_False);
  }
  if (const int64_t* number = std::get_if<int64_t>(&value)) {
    return checked_call(PyLong_FromLongLong(*number));
  }
  return make_text(std::get<std::string>(value));
}

SchemaResult<std::string> literals_text(const LiteralNode& literal) {
  QUORL_ASSIGN_OR_RETURN(PyRef tuple, checked_call(PyTuple_New(
                                          static_cast<Py_ssize_t>(literal.values.size()))));
  for (size_t i = 0; i < literal.values.size(); ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef item, literal_object(literal.values[i]));
    // PyTuple_SetItem takes over the reference, hence the release. A single literal shows as
    // Python writes a tuple of one: ('a',).
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return repr_of(tuple.get());
}

}  // namespace quorl::py
