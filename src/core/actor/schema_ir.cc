/*
 * Turns a raw node table into a finished schema. finish_ir runs the steps in a fixed order: it
 * checks every index, resolves the alias chains, rewrites child links past them, adds the tagged
 * form of a dataclass root, and computes the masks last. The later steps index the table without
 * checks of their own, so they rely on the first. Errors come back as text, and no partial schema
 * is returned.
 */
#include "core/actor/schema_ir.h"

#include <optional>
#include <type_traits>

#include <fmt/format.h>

namespace quorl {
namespace {

constexpr uint8_t kArrayBit = class_bit(MsgClass::Array);

const char kAliasCycle[] = "a recursive type refers to itself outside of a container or dataclass";

// Calls `visit` with a reference to every child index of `node` (a
// SchemaNode, const or not).
template <class Node, class Visit>
void for_each_child(Node& node, Visit visit) {
  // Kinds without a branch here have no children and are passed over. A new kind that holds node
  // indices needs a branch, or its links would be neither checked nor rewritten.
  std::visit(
      [&](auto& data) {
        using Kind = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<Kind, SequenceNode>) {
          visit(data.element);
        } else if constexpr (std::is_same_v<Kind, TupleNode>) {
          for (auto& element : data.elements) visit(element);
        } else if constexpr (std::is_same_v<Kind, MappingNode>) {
          visit(data.key);
          visit(data.value);
        } else if constexpr (std::is_base_of_v<DataclassNode, Kind>) {
          // The base-class test covers the tagged form too, which derives from DataclassNode.
          for (auto& field : data.fields) visit(field.child);
        } else if constexpr (std::is_same_v<Kind, UnionNode>) {
          for (auto& alternative : data.alternatives) visit(alternative);
          for (auto& dataclass : data.dataclasses) visit(dataclass.child);
        } else if constexpr (std::is_same_v<Kind, RefNode>) {
          visit(data.message);
        } else if constexpr (std::is_same_v<Kind, AliasNode>) {
          visit(data.target);
        }
      },
      node);
}

// One bit for each class among the values: the literals 1, 2 and "a" give the Int and Str bits.
uint8_t literal_mask(const LiteralNode& literal) {
  uint8_t mask = 0;
  for (const LiteralValue& value : literal.values) {
    if (std::holds_alternative<bool>(value)) {
      mask |= class_bit(MsgClass::Bool);
    } else if (std::holds_alternative<int64_t>(value)) {
      mask |= class_bit(MsgClass::Int);
    } else {
      mask |= class_bit(MsgClass::Str);
    }
  }
  return mask;
}

// The first classes of `node`, given the current masks of its children.
uint8_t node_mask(const SchemaNode& node, const std::vector<uint8_t>& masks) {
  uint8_t mask = own_class_mask(node);
  if (const auto* union_node = std::get_if<UnionNode>(&node)) {
    for (const NodeIndex alternative : union_node->alternatives) mask |= masks[alternative];
  }
  return mask;
}

// Only union masks depend on other masks, and masks only gain bits, so the
// passes end after at most one pass per bit of every union.
std::vector<uint8_t> first_class_masks(const std::vector<SchemaNode>& nodes) {
  std::vector<uint8_t> masks(nodes.size(), 0);
  bool changed = true;
  while (changed) {
    changed = false;
    // Masks are updated in place, and a union may come before its alternatives. With union 0
    // holding union 1, which holds scalar 2, the first pass sets only mask 2, the second mask 1,
    // the third mask 0, and a fourth finds no change and ends the loop.
    for (size_t i = 0; i < nodes.size(); ++i) {
      const uint8_t mask = node_mask(nodes[i], masks);
      if (mask != masks[i]) {
        masks[i] = mask;
        changed = true;
      }
    }
  }
  return masks;
}

std::string index_error(NodeIndex index) {
  return fmt::format("a schema node refers to node {}, which is past the end of its table", index);
}

// The compiler never produces an index outside its table; a table that holds
// one is refused rather than read out of bounds.
Result<void, std::string> check_indices(std::span<const SchemaNode> nodes, NodeIndex root) {
  std::optional<NodeIndex> outside;
  // The root is looked at first, then children in table order; the first bad index found is the
  // one reported.
  if (root >= nodes.size()) outside = root;
  for (const SchemaNode& node : nodes) {
    for_each_child(node, [&](NodeIndex child) {
      if (child >= nodes.size() && !outside) outside = child;
    });
  }
  if (outside) return fail(index_error(*outside));
  return {};
}

}  // namespace

uint8_t own_class_mask(const SchemaNode& node) {
  switch (kind_of(node)) {
    case SchemaKind::Never:
    case SchemaKind::Alias:
      // An alias adds nothing because finish_ir points every link past it; the alias node itself
      // stays in the table, so that other indices keep their meaning.
      return 0;
    case SchemaKind::Scalar:
      return class_bit(std::get<ScalarNode>(node).cls);
    case SchemaKind::Literal:
      return literal_mask(std::get<LiteralNode>(node));
    case SchemaKind::Date:
    case SchemaKind::TimeDelta:
      return class_bit(MsgClass::Int);
    case SchemaKind::Decimal:
    case SchemaKind::Path:
    case SchemaKind::Enum:
      return class_bit(MsgClass::Str);
    case SchemaKind::Uuid:
    case SchemaKind::Opaque:
      return class_bit(MsgClass::Bin);
    case SchemaKind::Dataclass:
      return class_bit(MsgClass::Map);
    case SchemaKind::DateTime:
    case SchemaKind::Time:
    case SchemaKind::Sequence:
    case SchemaKind::Tuple:
    case SchemaKind::Mapping:
    case SchemaKind::TaggedDataclass:
    case SchemaKind::Ref:
      return kArrayBit;
    case SchemaKind::Union:
      // Only the tagged dataclasses count here; node_mask adds the bits of the other alternatives.
      return std::get<UnionNode>(node).dataclasses.empty() ? 0 : kArrayBit;
  }
  return 0;
}

Result<std::vector<NodeIndex>, std::string> resolve_aliases(std::span<const SchemaNode> nodes) {
  // Marks of indices not yet resolved, and of those on the chain being
  // followed: meeting one of the latter again closes a cycle.
  constexpr NodeIndex kUnresolved = UINT32_MAX;
  // The two marks take the top values of the index type, so the table must be small enough that no
  // real index equals them.
  constexpr NodeIndex kOnChain = UINT32_MAX - 1;
  const size_t count = nodes.size();
  std::vector<NodeIndex> resolved(count, kUnresolved);
  std::vector<NodeIndex> chain;
  for (size_t start = 0; start < count; ++start) {
    NodeIndex current = static_cast<NodeIndex>(start);
    chain.clear();
    // Follows one chain until it meets a node that is already marked or is no alias. With 0 an
    // alias of 1, 1 an alias of 2 and 2 a scalar, the chain holds 0 and 1, node 2 resolves to
    // itself, and both links then get 2. The later starts at 1 and 2 find their answers at once,
    // so each node is followed only once.
    while (resolved[current] == kUnresolved) {
      const auto* alias = std::get_if<AliasNode>(&nodes[current]);
      if (alias == nullptr) {
        resolved[current] = current;
        break;
      }
      // Needed before the target becomes the current index, because this function can be called
      // without check_indices.
      if (alias->target >= count) return fail(index_error(alias->target));
      resolved[current] = kOnChain;
      chain.push_back(current);
      current = alias->target;
    }
    // An alias of itself ends here: it is marked as on the chain, then met again.
    if (resolved[current] == kOnChain) return fail(std::string(kAliasCycle));
    for (const NodeIndex link : chain) resolved[link] = resolved[current];
  }
  return resolved;
}

Result<SchemaIr, std::string> finish_ir(std::vector<SchemaNode> nodes, NodeIndex root) {
  QUORL_TRY(check_indices(nodes, root));
  QUORL_ASSIGN_OR_RETURN(const std::vector<NodeIndex> resolved, resolve_aliases(nodes));
  for (SchemaNode& node : nodes) {
    // Recursion through a container becomes a direct loop in the table: for a sequence 0 whose
    // element is alias 1 of node 0, the element becomes 0. Code that walks the finished nodes must
    // therefore expect cycles.
    for_each_child(node, [&](NodeIndex& child) { child = resolved[child]; });
  }

  SchemaIr ir;
  ir.value_root = resolved[root];
  ir.message_root = ir.value_root;
  if (const auto* dataclass = std::get_if<DataclassNode>(&nodes[ir.value_root])) {
    // The copy is made before the table grows, since growth may move the nodes and leave
    // `dataclass` dangling. Its field links are already rewritten at this point.
    TaggedDataclassNode tagged{*dataclass};
    // The size before the append is the index of the new node: in a table of 5 nodes the tagged
    // form becomes node 5.
    ir.message_root = static_cast<NodeIndex>(nodes.size());
    nodes.emplace_back(std::move(tagged));
  }
  // Runs after the append, so that the tagged node gets a mask as well, and before the move below,
  // which gives the table away.
  ir.masks = first_class_masks(nodes);
  ir.nodes = std::move(nodes);
  return ir;
}

std::string prefix_error(std::string_view path, std::string message) {
  return fmt::format("{}: {}", path, message);
}

std::string expected_got(std::string_view expected, std::string_view got) {
  return fmt::format("expected {}, got {}", expected, got);
}

}  // namespace quorl
