// Unions as UnionNode rows: flattened, and refused when the first byte of a
// value (or, for dataclasses, their names) cannot tell the alternatives
// apart.
#include <algorithm>

#include "py/schema/compile/annotation_compiler.h"
#include "py/schema/schema_calls.h"
#include "py/schema/compile/type_words.h"

namespace quorl::py {
namespace {

// The class bit that a plain alternative may not have when the same union also holds dataclasses.
constexpr uint8_t kArrayBit = class_bit(MsgClass::Array);

// An accepted alternative that is not a dataclass, kept so that later ones can be compared with
// it. The mask has one bit for each class its first byte may belong to.
struct PlainAlternative {
  NodeIndex row;
  uint8_t mask;
  PyObject* annotation;  // held by the list of alternatives
};

}  // namespace

// Flattens the union, compiles each alternative, and sorts it by kind: dataclasses must differ in
// name, the others in first-byte class. The words of the whole union are made first because each
// ambiguity message starts with them.
SchemaResult<NodeIndex> AnnotationCompiler::compile_union(PyObject* annotation,
                                                          const Bindings& bindings) {
  QUORL_ASSIGN_OR_RETURN(std::string words, describe_type(names_, annotation));
  std::vector<PyRef> alternatives;
  std::vector<PyObject*> chain;
  QUORL_TRY(flatten_union(annotation, alternatives, chain));

  UnionNode node;
  std::vector<PlainAlternative> plain;
  for (const PyRef& alternative : alternatives) {
    // Compiled before the checks because first_class_mask() reads the rows this call adds.
    QUORL_ASSIGN_OR_RETURN(NodeIndex row, compile(alternative.get(), bindings));
    QUORL_ASSIGN_OR_RETURN(PyObject * dataclass, dataclass_of(alternative.get()));
    if (dataclass != nullptr) {
      QUORL_ASSIGN_OR_RETURN(std::string qualname, class_qualname(dataclass));
      for (const NamedAlternative& earlier : node.dataclasses) {
        if (earlier.name == qualname) {
          return refusal(
              fmt::format("{} is ambiguous: two dataclasses named {}", words, qualname));
        }
      }
      node.dataclasses.push_back({std::move(qualname), row});
      continue;
    }
    const uint8_t mask = first_class_mask(row);
    for (const PlainAlternative& earlier : plain) {
      // One shared bit is enough to refuse: masks 0b0101 and 0b0100 overlap, 0b0001 and 0b0100 do
      // not.
      if ((mask & earlier.mask) == 0) continue;
      QUORL_ASSIGN_OR_RETURN(std::string earlier_words, describe_type(names_, earlier.annotation));
      QUORL_ASSIGN_OR_RETURN(std::string these_words, describe_type(names_, alternative.get()));
      return refusal(fmt::format("{} is ambiguous: {} and {} have the same structure", words,
                                 earlier_words, these_words));
    }
    plain.push_back({row, mask, alternative.get()});
    node.alternatives.push_back(row);
  }
  // Checked after the loop, since a plain alternative may stand before the first dataclass.
  if (!node.dataclasses.empty()) {
    for (const PlainAlternative& alternative : plain) {
      if ((alternative.mask & kArrayBit) == 0) continue;
      QUORL_ASSIGN_OR_RETURN(std::string these_words,
                             describe_type(names_, alternative.annotation));
      return refusal(fmt::format("{} is ambiguous: {} and the dataclasses have the same structure",
                                 words, these_words));
    }
  }
  return add_row(std::move(node));
}

// Appends the alternatives in written order, opening nested unions and aliases whose value is a
// union. With `type A = int | str`, the union `A | None` yields int, str and NoneType. An alias
// for anything else is appended as the alias itself, not as its value.
SchemaStatus AnnotationCompiler::flatten_union(PyObject* annotation,
                                               std::vector<PyRef>& alternatives,
                                               std::vector<PyObject*>& chain) {
  const DepthGuard guard = level();
  if (guard.beyond(kMaxDepth)) return too_deep();
  QUORL_ASSIGN_OR_RETURN(PyRef args, names_.args_of(annotation));
  const Py_ssize_t count = PyTuple_Size(args.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef stripped, strip_annotated(PyTuple_GetItem(args.get(), i)));
    QUORL_ASSIGN_OR_RETURN(bool is_alias, is_instance(stripped.get(), names_.type_alias_type.get()));
    PyRef value;
    if (is_alias) {
      QUORL_ASSIGN_OR_RETURN(value, get_attribute(stripped.get(), "__value__"));
    } else {
      value = stripped.clone();
    }
    QUORL_ASSIGN_OR_RETURN(PyRef origin, names_.origin_of(value.get()));
    if (origin.get() != names_.union_type.get() && origin.get() != names_.union_.get()) {
      alternatives.push_back(std::move(stripped));
      continue;
    }
    if (is_alias) {
      // The chain holds only the aliases now being opened, so an alias may occur twice side by
      // side, but `type A = int | A` is refused when A is met inside itself.
      if (std::find(chain.begin(), chain.end(), stripped.get()) != chain.end()) {
        return refusal(kRecursiveType);
      }
      // The chain holds a bare pointer; `stripped` keeps the alias alive until the pop. A failure
      // returns without popping, which does no harm because compile_union() then gives up the
      // chain too.
      chain.push_back(stripped.get());
    }
    QUORL_TRY(flatten_union(value.get(), alternatives, chain));
    if (is_alias) chain.pop_back();
  }
  return {};
}

// Removes Annotated layers until another origin appears. A layer with an Opaque instance in its
// metadata is kept whole, since taking its first argument would lose that marker.
SchemaResult<PyRef> AnnotationCompiler::strip_annotated(PyObject* annotation) {
  PyRef current = PyRef::borrow(annotation);
  while (true) {
    QUORL_ASSIGN_OR_RETURN(PyRef origin, names_.origin_of(current.get()));
    if (origin.get() != names_.annotated.get()) return current;
    QUORL_ASSIGN_OR_RETURN(PyRef args, names_.args_of(current.get()));
    const Py_ssize_t count = PyTuple_Size(args.get());
    if (count == 0) return current;
    for (Py_ssize_t i = 1; i < count; ++i) {
      QUORL_ASSIGN_OR_RETURN(bool is_opaque,
                             is_instance(PyTuple_GetItem(args.get(), i), names_.opaque.get()));
      if (is_opaque) return current;
    }
    current = PyRef::borrow(PyTuple_GetItem(args.get(), 0));
  }
}

// Collects the bits of each row reachable through aliases and the plain alternatives of unions,
// using a list of pending rows instead of recursion. The visited flags make it end on recursive
// aliases.
uint8_t AnnotationCompiler::first_class_mask(NodeIndex start) const {
  std::vector<bool> visited(rows_.size());
  std::vector<NodeIndex> pending{start};
  uint8_t mask = 0;
  while (!pending.empty()) {
    const NodeIndex row = pending.back();
    pending.pop_back();
    if (visited[row]) continue;
    visited[row] = true;
    // A row that has no node yet adds no bits.
    if (!rows_[row]) continue;
    const SchemaNode& node = *rows_[row];
    mask |= own_class_mask(node);
    if (const auto* union_node = std::get_if<UnionNode>(&node)) {
      pending.insert(pending.end(), union_node->alternatives.begin(), union_node->alternatives.end());
    } else if (const auto* alias = std::get_if<AliasNode>(&node)) {
      pending.push_back(alias->target);
    }
  }
  return mask;
}

}  // namespace quorl::py
