/*
 * Walks schema rows and a value side by side to prove that a message can be handed over without
 * being written. reads_back_unchanged proves a whole value; handed_ask_form proves an ask with its
 * reply_to left out, and the form it gives lets handed_ask build the instance that carries the
 * reply. Dataclass rows go through message_dataclass, which resolves aliases and unions to one
 * row, and then through fields_unchanged, which comes back to unchanged for the fields. A failed
 * Python lookup is cleared and counts as "no", so the caller can fall back on writing and reading.
 */
#include "py/schema/values/handed_values.h"

#include <string_view>

#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// Values deeper than this are written and read back: the walk stays short,
// and a value that contains itself ends.
constexpr int kMaxHandedDepth = 32;

// Declared ahead because items_unchanged and fields_unchanged call it for each child, while it
// calls them for the containers.
bool unchanged(const CompiledSchema& schema, NodeIndex row, PyObject* value, int depth);

// Accepts only the object or exact type that the reader gives back under this row. True passes
// under Int, for instance, but not under Float, where load_scalar would turn it into 1.0.
bool scalar_unchanged(MsgClass cls, PyObject* value) {
  switch (cls) {
    case MsgClass::Nil:
      return value == Py_None;
    case MsgClass::Bool:
      return value == Py_True || value == Py_False;
    case MsgClass::Int: {
      // An int row writes a bool as a bool, and reads it back as one.
      if (value == Py_True || value == Py_False) return true;
      if (!Py_IS_TYPE(value, &PyLong_Type)) return false;
      int overflow = 0;
      // Reports a number out of range through `overflow` and raises nothing, so there is no
      // exception to clear: 2**63 - 1 leaves 0 and passes, 2**63 sets 1 and fails.
      PyLong_AsLongLongAndOverflow(value, &overflow);
      return overflow == 0;
    }
    case MsgClass::Float:
      return Py_IS_TYPE(value, &PyFloat_Type);
    case MsgClass::Str: {
      if (!Py_IS_TYPE(value, &PyUnicode_Type)) return false;
      // A lone surrogate has no UTF-8 form: the writer refuses it.
      if (PyUnicode_AsUTF8AndSize(value, nullptr) != nullptr) return true;
      PyErr_Clear();
      return false;
    }
    case MsgClass::Bin:
      return Py_IS_TYPE(value, &PyBytes_Type);
    default:
      return false;
  }
}

// Proves a tuple whose items share one row; an empty one passes. `depth` is already that of the
// items, the caller having added the level.
bool items_unchanged(const CompiledSchema& schema, PyObject* tuple, NodeIndex element,
                     int depth) {
  const Py_ssize_t size = PyTuple_Size(tuple);
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!unchanged(schema, element, PyTuple_GetItem(tuple, i), depth)) return false;
  }
  return true;
}

// The reader makes an instance of the row's class field by field, as the
// generated __init__ would, and getattr reads each field from the
// instance's own attributes: the instance read back holds what the writer
// reads here. `skipped` names a field left out of the proof.
bool fields_unchanged(const CompiledSchema& schema, NodeIndex row, const DataclassNode& node,
                      PyObject* value, int depth, const std::string* skipped = nullptr) {
  if (!Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(schema.class_at(node.class_index)))) {
    return false;
  }
  const DataclassLayout& layout = schema.layout(row);
  // Without direct_init the reader calls the class, whose code may change a field; without
  // reads_dict a getattr may be answered by something other than the stored attribute. Either
  // would break the proof.
  if (!layout.direct_init || !layout.reads_dict) return false;
  for (size_t i = 0; i < node.fields.size(); ++i) {
    // The skipped field is recognised by the address of its name, so `skipped` must point into
    // this very node.fields, as handed_ask_form's does; an equal string elsewhere skips nothing.
    if (skipped != nullptr && &node.fields[i].name == skipped) continue;
    PyRef field = PyRef::steal(PyObject_GetAttr(value, layout.names[i].get()));
    if (!field) {
      PyErr_Clear();
      return false;
    }
    if (!unchanged(schema, node.fields[i].child, field.get(), depth)) return false;
  }
  return true;
}

// The dataclass alternative of a union that the writer picks for `value`:
// the first whose name is the qualified name of the value's class, when
// that alternative's class is exactly the value's.
const NamedAlternative* picked_alternative(const CompiledSchema& schema, const UnionNode& node,
                                           PyObject* value) {
  if (node.dataclasses.empty()) return nullptr;
  PyRef qualname = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  Py_ssize_t size = 0;
  const char* text =
      qualname && PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8AndSize(qualname.get(), &size)
                                                  : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const std::string_view name(text, static_cast<size_t>(size));
  for (const NamedAlternative& alternative : node.dataclasses) {
    // The first alternative of that name decides: from here on the loop returns, with or without a
    // match of the class.
    if (alternative.name != name) continue;
    const auto* dataclass = std::get_if<DataclassNode>(&schema.ir.nodes[alternative.child]);
    if (dataclass == nullptr) return nullptr;
    const bool exact =
        Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(schema.class_at(dataclass->class_index)));
    return exact ? &alternative : nullptr;
  }
  return nullptr;
}

// The dataclass row a message is written with at `row`, and its node.
struct MessageDataclass {
  NodeIndex row = 0;
  const DataclassNode* node = nullptr;
};

MessageDataclass message_dataclass(const CompiledSchema& schema, NodeIndex row, PyObject* value) {
  const SchemaNode& node = schema.ir.nodes[row];
  // A tagged row is a variant alternative of its own, which get_if<DataclassNode> does not find,
  // so both kinds are asked for.
  if (const auto* tagged = std::get_if<TaggedDataclassNode>(&node)) return {row, tagged};
  if (const auto* plain = std::get_if<DataclassNode>(&node)) return {row, plain};
  if (const auto* alias = std::get_if<AliasNode>(&node)) {
    // The row returned is the alias's target, since that is the row whose layout fields_unchanged
    // looks up.
    return message_dataclass(schema, alias->target, value);
  }
  if (const auto* one_of = std::get_if<UnionNode>(&node)) {
    if (const NamedAlternative* picked = picked_alternative(schema, *one_of, value)) {
      // Not null: picked_alternative has already checked that the child is a DataclassNode.
      return {picked->child, std::get_if<DataclassNode>(&schema.ir.nodes[picked->child])};
    }
  }
  return {};
}

bool unchanged(const CompiledSchema& schema, NodeIndex row, PyObject* value, int depth) {
  // The value handed in is at depth 0 and each tuple or dataclass adds one, so a value 32 levels
  // down is still examined and one at 33 ends the proof.
  if (depth > kMaxHandedDepth) return false;
  const SchemaNode& node = schema.ir.nodes[row];
  switch (kind_of(node)) {
    case SchemaKind::Scalar:
      return scalar_unchanged(std::get_if<ScalarNode>(&node)->cls, value);
    case SchemaKind::Tuple: {
      const TupleNode& tuple = *std::get_if<TupleNode>(&node);
      if (!PyTuple_CheckExact(value) ||
          PyTuple_Size(value) != static_cast<Py_ssize_t>(tuple.elements.size())) {
        return false;
      }
      for (size_t i = 0; i < tuple.elements.size(); ++i) {
        PyObject* item = PyTuple_GetItem(value, static_cast<Py_ssize_t>(i));
        if (!unchanged(schema, tuple.elements[i], item, depth + 1)) return false;
      }
      return true;
    }
    case SchemaKind::Sequence: {
      const SequenceNode& sequence = *std::get_if<SequenceNode>(&node);
      // A frozenset row fails whatever it holds; only tuples are proved item by item.
      return sequence.collection == SequenceNode::Collection::Tuple && PyTuple_CheckExact(value) &&
             items_unchanged(schema, value, sequence.element, depth + 1);
    }
    case SchemaKind::Dataclass:
    case SchemaKind::TaggedDataclass:
    case SchemaKind::Union:
    case SchemaKind::Alias: {
      const MessageDataclass dataclass = message_dataclass(schema, row, value);
      // A null node also covers an alias or a union that leads to no dataclass: an int under an
      // alias of int is refused here and takes the long way.
      return dataclass.node != nullptr &&
             fields_unchanged(schema, dataclass.row, *dataclass.node, value, depth + 1);
    }
    default:
      return false;
  }
}

}  // namespace

bool reads_back_unchanged(const CompiledSchema& schema, NodeIndex row, PyObject* value) {
  return unchanged(schema, row, value, 0);
}

std::optional<HandedAskForm> handed_ask_form(const CompiledSchema& schema, NodeIndex row,
                                             PyObject* value) {
  const MessageDataclass dataclass = message_dataclass(schema, row, value);
  if (dataclass.node == nullptr) return std::nullopt;
  const std::vector<FieldEntry>& fields = dataclass.node->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != "reply_to") continue;
    const auto* ref = std::get_if<RefNode>(&schema.ir.nodes[fields[i].child]);
    // Starts at depth 1, where unchanged would put the fields of a message at depth 0, so asks and
    // other messages have the same limit.
    if (ref == nullptr ||
        !fields_unchanged(schema, dataclass.row, *dataclass.node, value, 1, &fields[i].name)) {
      return std::nullopt;
    }
    return HandedAskForm{dataclass.row, i, ref->message};
  }
  return std::nullopt;
}

PyRef handed_ask(const CompiledSchema& schema, const HandedAskForm& form, PyObject* value,
                 PyObject* reply) {
  const DataclassLayout& layout = schema.layout(form.row);
  // Made without __init__ and filled with the generic setattr, because a frozen dataclass's own
  // __setattr__ would refuse the fields. `value` must be the one the form was made for: its type
  // is taken as the class without another test.
  SchemaResult<PyRef> made = new_object(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  if (!made.ok()) {
    PyErr_Clear();
    return {};
  }
  for (size_t i = 0; i < layout.names.size(); ++i) {
    PyObject* name = layout.names[i].get();
    // reply_index was counted over the node's fields; layout.names has the same order, so it picks
    // the same field here.
    PyRef field = i == form.reply_index ? PyRef::borrow(reply)
                                        : PyRef::steal(PyObject_GetAttr(value, name));
    if (!field || PyObject_GenericSetAttr(made.value().get(), name, field.get()) < 0) {
      PyErr_Clear();
      return {};
    }
  }
  return std::move(made).value();
}

}  // namespace quorl::py
