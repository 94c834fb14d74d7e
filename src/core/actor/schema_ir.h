// SchemaIr: a compiled value schema as a flat table of typed nodes.
//
// The schema compiler turns a Python annotation into a raw node table, where
// a recursive type refers to a node still being built through an AliasNode.
// finish_ir resolves those aliases, gives a dataclass root a second, tagged
// form for messages, and computes for every node the set of msgpack classes a
// value of that node can begin with; the value writer and reader then walk the
// finished table. The payloads beyond the children (class and hook indices,
// names, sub-kind and canonical bytes) belong to the value schemas and are
// carried along unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/msgpack/msg_reader.h"
#include "core/base/result.h"

namespace quorl {

// A node index into SchemaIr::nodes.
using NodeIndex = uint32_t;

// The kind byte of a node: its index in the SchemaNode variant.
enum class SchemaKind : uint8_t {
  Never = 0,
  Scalar = 1,
  Literal = 2,
  DateTime = 3,
  Date = 4,
  Time = 5,
  TimeDelta = 6,
  Decimal = 7,
  Uuid = 8,
  Path = 9,
  Enum = 10,
  Opaque = 11,
  Sequence = 12,
  Tuple = 13,
  Mapping = 14,
  Dataclass = 15,
  TaggedDataclass = 16,
  Union = 17,
  Ref = 18,
  Alias = 19,
};

// typing.Never: no value has this type.
struct NeverNode {
  friend bool operator==(const NeverNode&, const NeverNode&) = default;
};

// None, bool, int, float, str or bytes (MsgClass Nil to Bin).
struct ScalarNode {
  MsgClass cls = MsgClass::Nil;
  friend bool operator==(const ScalarNode&, const ScalarNode&) = default;
};

using LiteralValue = std::variant<bool, int64_t, std::string>;

struct LiteralNode {
  std::vector<LiteralValue> values;
  friend bool operator==(const LiteralNode&, const LiteralNode&) = default;
};

struct DateTimeNode {
  friend bool operator==(const DateTimeNode&, const DateTimeNode&) = default;
};
struct DateNode {
  friend bool operator==(const DateNode&, const DateNode&) = default;
};
struct TimeNode {
  friend bool operator==(const TimeNode&, const TimeNode&) = default;
};
struct TimeDeltaNode {
  friend bool operator==(const TimeDeltaNode&, const TimeDeltaNode&) = default;
};
struct DecimalNode {
  friend bool operator==(const DecimalNode&, const DecimalNode&) = default;
};
struct UuidNode {
  friend bool operator==(const UuidNode&, const UuidNode&) = default;
};

// A pathlib class, named by its index in the compiler's class list.
struct PathNode {
  uint32_t class_index = 0;
  friend bool operator==(const PathNode&, const PathNode&) = default;
};

struct EnumNode {
  std::string name;
  std::vector<std::string> members;
  uint32_t class_index = 0;
  friend bool operator==(const EnumNode&, const EnumNode&) = default;
};

// A value written by a user's encode hook, named by its index in the
// compiler's hook list.
struct OpaqueNode {
  std::string name;
  uint32_t hook_index = 0;
  friend bool operator==(const OpaqueNode&, const OpaqueNode&) = default;
};

struct SequenceNode {
  enum class Collection : uint8_t { Tuple = 0, FrozenSet = 1 };  // tuple[X, ...], frozenset[X]
  Collection collection = Collection::Tuple;
  uint8_t canonical = 0;
  NodeIndex element = 0;
  friend bool operator==(const SequenceNode&, const SequenceNode&) = default;
};

struct TupleNode {
  std::vector<NodeIndex> elements;
  friend bool operator==(const TupleNode&, const TupleNode&) = default;
};

struct MappingNode {
  uint8_t canonical = 0;
  NodeIndex key = 0;
  NodeIndex value = 0;
  friend bool operator==(const MappingNode&, const MappingNode&) = default;
};

struct FieldEntry {
  std::string name;
  NodeIndex child = 0;
  bool mandatory = true;  // a field without a default must be present when read
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

// A dataclass as a value: a map of its fields.
struct DataclassNode {
  std::string name;
  std::vector<FieldEntry> fields;
  uint32_t class_index = 0;
  friend bool operator==(const DataclassNode&, const DataclassNode&) = default;
};

// A dataclass as a message: [name, {fields}].
struct TaggedDataclassNode : DataclassNode {
  friend bool operator==(const TaggedDataclassNode&, const TaggedDataclassNode&) = default;
};

struct NamedAlternative {
  std::string name;
  NodeIndex child = 0;
  friend bool operator==(const NamedAlternative&, const NamedAlternative&) = default;
};

// The alternatives that are not dataclasses, and the dataclass ones, which
// travel as [name, {fields}] and are picked by name.
struct UnionNode {
  std::vector<NodeIndex> alternatives;
  std::vector<NamedAlternative> dataclasses;
  friend bool operator==(const UnionNode&, const UnionNode&) = default;
};

struct RefNode {
  NodeIndex message = 0;
  friend bool operator==(const RefNode&, const RefNode&) = default;
};

// A reference to a node still being built (a recursive type).
struct AliasNode {
  NodeIndex target = 0;
  friend bool operator==(const AliasNode&, const AliasNode&) = default;
};

// The alternatives are in kind order: kind_of(node) is the variant's index.
using SchemaNode =
    std::variant<NeverNode, ScalarNode, LiteralNode, DateTimeNode, DateNode, TimeNode,
                 TimeDeltaNode, DecimalNode, UuidNode, PathNode, EnumNode, OpaqueNode,
                 SequenceNode, TupleNode, MappingNode, DataclassNode, TaggedDataclassNode,
                 UnionNode, RefNode, AliasNode>;

inline SchemaKind kind_of(const SchemaNode& node) {
  return static_cast<SchemaKind>(node.index());
}

// The bit of a class in a node's first-class mask.
constexpr uint8_t class_bit(MsgClass cls) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(cls));
}

// The first classes that `node` gives of itself, without its children's: a
// union gives the array class when it has tagged dataclasses, never and an
// alias give none.
uint8_t own_class_mask(const SchemaNode& node);

struct SchemaIr {
  std::vector<SchemaNode> nodes;
  std::vector<uint8_t> masks;  // one per node: class_bit of every class a value can begin with
  NodeIndex value_root = 0;
  NodeIndex message_root = 0;  // value_root, or the tagged copy of a dataclass root
};

// For every node index in order, the first non-alias node of its alias chain,
// or the error text when a chain never leaves the aliases.
Result<std::vector<NodeIndex>, std::string> resolve_aliases(std::span<const SchemaNode> nodes);

// The finished schema of a raw node table and its root, or the error text of
// a recursion that no container or dataclass breaks.
Result<SchemaIr, std::string> finish_ir(std::vector<SchemaNode> nodes, NodeIndex root);

// "{path}: {message}".
std::string prefix_error(std::string_view path, std::string message);

// "expected {expected}, got {got}".
std::string expected_got(std::string_view expected, std::string_view got);

}  // namespace quorl
