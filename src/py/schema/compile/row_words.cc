/*
 * Walks the nodes of a compiled schema from one row and builds the text of its type. Each call of
 * row_words() makes its own walker, whose words() keeps the path of open rows and passes the node
 * to own_words(). That method writes simple kinds directly and calls words() again for child rows,
 * through joined() where there is a list of them. A failure in any child ends the walk and is
 * returned in place of the text.
 */
#include "py/schema/compile/row_words.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "py/schema/schema_calls.h"
#include "py/schema/values/literal_values.h"

namespace quorl::py {
namespace {

// The order is fixed by the numeric values of ScalarNode's cls, which indexes this table directly:
// value 2 gives "int".
constexpr std::array<const char*, 6> kScalarWords = {"None", "bool", "int", "float", "str",
                                                     "bytes"};

class RowWords {
 public:
  explicit RowWords(const CompiledSchema& schema) : schema_(schema) {}

  SchemaResult<std::string> words(NodeIndex row) {
    // Only rows still open count, so a row used twice side by side is written out both times. An
    // alias for a union of int and a sequence of the alias itself gives "int | tuple[..., ...]":
    // the inner "..." is the alias row found on the path.
    if (std::find(path_.begin(), path_.end(), row) != path_.end()) return std::string("...");
    path_.push_back(row);
    SchemaResult<std::string> found = own_words(schema_.ir.nodes[row]);
    // A failure is held in `found` like a text, so the row leaves the path either way.
    path_.pop_back();
    return found;
  }

 private:
  SchemaResult<std::string> joined(const std::vector<NodeIndex>& rows,
                                   std::string_view separator) {
    std::string text;
    for (NodeIndex each : rows) {
      QUORL_ASSIGN_OR_RETURN(std::string item, words(each));
      if (!text.empty()) text += separator;
      text += item;
    }
    return text;
  }

  SchemaResult<std::string> own_words(const SchemaNode& node) {
    switch (kind_of(node)) {
      case SchemaKind::Never: return std::string("Never");
      case SchemaKind::Scalar:
        return std::string(kScalarWords[static_cast<size_t>(std::get_if<ScalarNode>(&node)->cls)]);
      case SchemaKind::Literal: {
        std::string values;
        for (const LiteralValue& value : std::get_if<LiteralNode>(&node)->values) {
          // The value becomes a Python object first so that Python's own repr supplies quotes and
          // escapes, as in Literal['a', 1].
          QUORL_ASSIGN_OR_RETURN(PyRef object, literal_object(value));
          QUORL_ASSIGN_OR_RETURN(std::string shown, repr_of(object.get()));
          values += (values.empty() ? "" : ", ") + shown;
        }
        return fmt::format("Literal[{}]", values);
      }
      case SchemaKind::DateTime: return std::string("datetime");
      case SchemaKind::Date: return std::string("date");
      case SchemaKind::Time: return std::string("time");
      case SchemaKind::TimeDelta: return std::string("timedelta");
      case SchemaKind::Decimal: return std::string("Decimal");
      case SchemaKind::Uuid: return std::string("UUID");
      case SchemaKind::Path:
        return class_qualname(schema_.class_at(std::get_if<PathNode>(&node)->class_index));
      case SchemaKind::Enum: return std::get_if<EnumNode>(&node)->name;
      case SchemaKind::Opaque: return std::get_if<OpaqueNode>(&node)->name;
      case SchemaKind::Sequence: {
        const auto& sequence = *std::get_if<SequenceNode>(&node);
        QUORL_ASSIGN_OR_RETURN(std::string element, words(sequence.element));
        if (sequence.collection == SequenceNode::Collection::FrozenSet) {
          return fmt::format("frozenset[{}]", element);
        }
        return fmt::format("tuple[{}, ...]", element);
      }
      case SchemaKind::Tuple: {
        QUORL_ASSIGN_OR_RETURN(std::string elements,
                               joined(std::get_if<TupleNode>(&node)->elements, ", "));
        return fmt::format("tuple[{}]", elements);
      }
      case SchemaKind::Mapping: {
        const auto& mapping = *std::get_if<MappingNode>(&node);
        QUORL_ASSIGN_OR_RETURN(std::string key, words(mapping.key));
        QUORL_ASSIGN_OR_RETURN(std::string value, words(mapping.value));
        return fmt::format("Mapping[{}, {}]", key, value);
      }
      case SchemaKind::Dataclass: return std::get_if<DataclassNode>(&node)->name;
      case SchemaKind::TaggedDataclass: return std::get_if<TaggedDataclassNode>(&node)->name;
      case SchemaKind::Union: {
        const auto& union_node = *std::get_if<UnionNode>(&node);
        std::vector<NodeIndex> rows;
        // The node keeps dataclasses and other alternatives in separate lists, so the order
        // between them is lost: `int | Join` is written "Join | int".
        for (const NamedAlternative& alternative : union_node.dataclasses) {
          rows.push_back(alternative.child);
        }
        rows.insert(rows.end(), union_node.alternatives.begin(), union_node.alternatives.end());
        return joined(rows, " | ");
      }
      case SchemaKind::Ref: {
        QUORL_ASSIGN_OR_RETURN(std::string message, words(std::get_if<RefNode>(&node)->message));
        return fmt::format("Ref[{}]", message);
      }
      // An alias shows as the words of its target, not by its name. Its row stays on the path
      // meanwhile, which is what stops a recursive alias.
      case SchemaKind::Alias: return words(std::get_if<AliasNode>(&node)->target);
    }
    // Each case above returns, so only a kind without a case gets here.
    return std::string();
  }

  const CompiledSchema& schema_;
  std::vector<NodeIndex> path_;  // the rows being described, outermost first
};

}  // namespace

SchemaResult<std::string> row_words(const CompiledSchema& schema, NodeIndex row) {
  return RowWords(schema).words(row);
}

}  // namespace quorl::py
