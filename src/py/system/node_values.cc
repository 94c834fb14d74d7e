/*
 * Builds the Python values that describe nodes and placements from their C++ counterparts, by
 * calling classes of the quorl package. make_placement converts its owner and each listed node
 * through make_node_id, and the first failure ends the whole conversion.
 */
#include "py/system/node_values.h"

#include "py/binding/conversions.h"

namespace quorl::py {

PyResult<PyRef> make_node_id(const NodeId& node) {
  QUORL_ASSIGN_OR_RETURN(PyRef node_id_class, import_attribute("quorl", "NodeId"));
  QUORL_ASSIGN_OR_RETURN(PyRef uuid_class, import_attribute("uuid", "UUID"));
  QUORL_ASSIGN_OR_RETURN(
      PyRef bytes, checked(PyBytes_FromStringAndSize(
                       reinterpret_cast<const char*>(node.incarnation.data()),
                       static_cast<Py_ssize_t>(node.incarnation.size()))));
  // UUID takes a hex string as its first positional argument, so the raw bytes have to go in by
  // keyword; it raises ValueError unless there are exactly 16.
  QUORL_ASSIGN_OR_RETURN(PyRef keywords, checked(Py_BuildValue("{s:O}", "bytes", bytes.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef no_args, checked(PyTuple_New(0)));
  QUORL_ASSIGN_OR_RETURN(PyRef uuid,
                         checked(PyObject_Call(uuid_class.get(), no_args.get(), keywords.get())));
  // A node without an address gets None in its place.
  PyRef address = PyRef::borrow(Py_None);
  if (node.address) {
    QUORL_ASSIGN_OR_RETURN(address, new_text(*node.address));
  }
  return checked(
      PyObject_CallFunctionObjArgs(node_id_class.get(), address.get(), uuid.get(), nullptr));
}

PyResult<PyRef> make_placement(const std::optional<NodeId>& owner,
                               const std::vector<NodeId>& nodes) {
  PyRef owner_value = PyRef::borrow(Py_None);
  if (owner) {
    QUORL_ASSIGN_OR_RETURN(owner_value, make_node_id(*owner));
  }
  QUORL_ASSIGN_OR_RETURN(PyRef tuple,
                         checked(PyTuple_New(static_cast<Py_ssize_t>(nodes.size()))));
  for (size_t i = 0; i < nodes.size(); ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef node, make_node_id(nodes[i]));
    // PyTuple_SetItem steals the reference, hence release(). If a later node fails, dropping the
    // tuple frees those already stored and skips the empty slots.
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), node.release());
  }
  QUORL_ASSIGN_OR_RETURN(PyRef placement_class, import_attribute("quorl", "Placement"));
  return checked(PyObject_CallFunctionObjArgs(placement_class.get(), owner_value.get(),
                                              tuple.get(), nullptr));
}

}  // namespace quorl::py
