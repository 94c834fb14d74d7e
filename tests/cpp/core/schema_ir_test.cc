/*
 * Checks how finish_ir turns a table of schema nodes, which refer to each other by index, into its
 * final form. Child indices are rewritten past aliases, a dataclass root gets a tagged copy as the
 * message root, and each node gets a mask of the message classes its values can have. Alias cycles
 * and indices outside the table come back as errors, and the tests compare their exact texts.
 */
#include <gtest/gtest.h>

#include "core/actor/schema_ir.h"

namespace quorl {
namespace {

const char kCycle[] = "a recursive type refers to itself outside of a container or dataclass";

// One bit per class, so the masks of several members combine with a bitwise or.
constexpr uint8_t kNil = class_bit(MsgClass::Nil), kBool = class_bit(MsgClass::Bool),
                  kInt = class_bit(MsgClass::Int), kFloat = class_bit(MsgClass::Float),
                  kStr = class_bit(MsgClass::Str), kBin = class_bit(MsgClass::Bin),
                  kArray = class_bit(MsgClass::Array), kMap = class_bit(MsgClass::Map);

SchemaNode scalar(MsgClass cls) { return ScalarNode{cls}; }

TEST(SchemaIr, MasksOfEveryKind) {
  // A node that accepts nothing has mask 0, as has an empty literal. A dataclass alone is a map,
  // but tagged, or as a member of a union, it is an array.
  const std::pair<SchemaNode, uint8_t> cases[] = {
      {NeverNode{}, 0},
      {scalar(MsgClass::Nil), kNil},
      {scalar(MsgClass::Bool), kBool},
      {scalar(MsgClass::Int), kInt},
      {scalar(MsgClass::Float), kFloat},
      {scalar(MsgClass::Str), kStr},
      {scalar(MsgClass::Bin), kBin},
      {LiteralNode{{std::string("a"), std::string("b")}}, kStr},
      {LiteralNode{{true, int64_t{3}}}, kBool | kInt},
      {LiteralNode{}, 0},
      {DateTimeNode{}, kArray},
      {DateNode{}, kInt},
      {TimeNode{}, kArray},
      {TimeDeltaNode{}, kInt},
      {DecimalNode{}, kStr},
      {UuidNode{}, kBin},
      {PathNode{2}, kStr},
      {EnumNode{"Color", {"RED"}, 1}, kStr},
      {OpaqueNode{"Blob", 0}, kBin},
      {SequenceNode{SequenceNode::Collection::FrozenSet, 1, 0}, kArray},
      {TupleNode{{0, 0}}, kArray},
      {MappingNode{0, 0, 0}, kArray},
      {DataclassNode{"Point", {}, 0}, kMap},
      {TaggedDataclassNode{{"Point", {}, 0}}, kArray},
      {UnionNode{{}, {{"Point", 0}}}, kArray},
      {RefNode{0}, kArray},
  };
  for (const auto& [node, mask] : cases) {
    // Node 0 is an int scalar for the kinds that need a child.
    auto ir = finish_ir({scalar(MsgClass::Int), node}, 1);
    ASSERT_TRUE(ir.ok()) << ir.error();
    EXPECT_EQ(ir->masks[1], mask) << "kind " << int(kind_of(node));
  }
}

TEST(SchemaIr, UnionMasksReachAFixpointWhateverTheOrder) {
  // The outer union comes before the inner one, so one pass is not enough.
  auto nested = finish_ir({UnionNode{{1}, {}}, UnionNode{{2}, {}}, scalar(MsgClass::Int)}, 0);
  ASSERT_TRUE(nested.ok());
  // In table order node 0 sees node 1 while its mask is still 0; node 1 then takes kInt from node
  // 2, and only a further pass brings it to node 0.
  EXPECT_EQ(nested->masks, (std::vector<uint8_t>{kInt, kInt, kInt}));

  auto mixed = finish_ir({scalar(MsgClass::Int), scalar(MsgClass::Str), UnionNode{{0, 1}, {}}}, 2);
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->masks[2], kInt | kStr);

  auto with_dataclass = finish_ir({scalar(MsgClass::Int), scalar(MsgClass::Str),
                                   DataclassNode{"Point", {}, 0},
                                   UnionNode{{0, 1}, {{"Point", 2}}}},
                                  3);
  ASSERT_TRUE(with_dataclass.ok());
  // The dataclass adds kArray, for its tagged form, and not the kMap of its own node 2.
  EXPECT_EQ(with_dataclass->masks[3], kInt | kStr | kArray);

  // A union that contains itself through an alias gains nothing from itself.
  auto self = finish_ir({UnionNode{{1, 2}, {}}, AliasNode{0}, scalar(MsgClass::Nil)}, 0);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->masks[0], kNil);
}

TEST(SchemaIr, AliasCyclesAreRefused) {
  const std::vector<SchemaNode> cycles[] = {
      {AliasNode{0}},
      {AliasNode{1}, AliasNode{2}, AliasNode{0}},
      {scalar(MsgClass::Int), AliasNode{2}, AliasNode{3}, AliasNode{1}},
      {TupleNode{{1}}, AliasNode{2}, AliasNode{1}},  // reachable only through a child
  };
  for (const auto& nodes : cycles) {
    EXPECT_EQ(resolve_aliases(nodes).error(), kCycle);
    // In the third table the root is a plain int that refers to nothing, yet the cycle in nodes 1
    // to 3 is refused: an alias is resolved whether or not the root reaches it.
    EXPECT_EQ(finish_ir(nodes, 0).error(), kCycle);
  }
}

TEST(SchemaIr, ResolveAliasesGivesTheEndOfEachChain) {
  const std::vector<SchemaNode> nodes = {AliasNode{3}, scalar(MsgClass::Int), AliasNode{0},
                                         AliasNode{4}, scalar(MsgClass::Str), AliasNode{1}};
  // Node 0 goes 0, 3, 4 and node 2 goes 2, 0, 3, 4, so both end at 4. A node that is not an alias
  // resolves to itself.
  EXPECT_EQ(resolve_aliases(nodes).value(), (std::vector<NodeIndex>{4, 1, 4, 4, 4, 1}));

  // A long chain resolves in one walk.
  std::vector<SchemaNode> chain;
  // Node i points to i + 1, up to the NeverNode at 100,000. Walking each chain to its end anew
  // would take about 5 billion steps.
  for (NodeIndex i = 0; i < 100'000; ++i) chain.emplace_back(AliasNode{i + 1});
  chain.emplace_back(NeverNode{});
  const auto resolved = resolve_aliases(chain);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->front(), 100'000u);
}

TEST(SchemaIr, RecursiveDataclassFinishesThroughItsAlias) {
  // Node: {value: int, next: Node | None}, with the recursion through an alias.
  std::vector<SchemaNode> nodes = {
      DataclassNode{"Node", {{"value", 1, true}, {"next", 3, false}}, 7},
      scalar(MsgClass::Int),
      AliasNode{0},
      UnionNode{{4}, {{"Node", 2}}},
      scalar(MsgClass::Nil),
  };
  auto ir = finish_ir(nodes, 2);
  ASSERT_TRUE(ir.ok()) << ir.error();
  EXPECT_EQ(ir->nodes.size(), nodes.size() + 1);
  // The root given, 2, is an alias of node 0. The value root is the dataclass itself, and the
  // message root is its tagged copy, appended as node 5.
  EXPECT_EQ(ir->value_root, 0u);
  EXPECT_EQ(ir->message_root, 5u);
  EXPECT_EQ(std::get<UnionNode>(ir->nodes[3]).dataclasses[0].child, 0u);
  // The tagged copy carries the name, the fields and the class index.
  const auto& tagged = std::get<TaggedDataclassNode>(ir->nodes[5]);
  EXPECT_EQ(tagged.name, "Node");
  EXPECT_EQ(tagged.fields, std::get<DataclassNode>(ir->nodes[0]).fields);
  EXPECT_EQ(tagged.class_index, 7u);
  // The alias has mask 0. The union has kNil from node 4 and kArray for the tagged dataclass.
  EXPECT_EQ(ir->masks, (std::vector<uint8_t>{kMap, kInt, 0, kNil | kArray, kNil, kArray}));
  // The alias stays in the table, unreached.
  EXPECT_EQ(kind_of(ir->nodes[2]), SchemaKind::Alias);
}

TEST(SchemaIr, EveryChildIsRewrittenPastItsAliases) {
  // Node 1 is an alias of node 0; every container refers to node 1.
  const std::vector<SchemaNode> nodes = {
      scalar(MsgClass::Str),
      AliasNode{0},
      SequenceNode{SequenceNode::Collection::Tuple, 0, 1},
      TupleNode{{1, 0, 1}},
      MappingNode{1, 1, 1},
      DataclassNode{"A", {{"a", 1, true}}, 0},
      TaggedDataclassNode{{"A", {{"a", 1, false}}, 0}},
      UnionNode{{1}, {{"A", 1}}},
      RefNode{1},
      AliasNode{1},
  };
  // The root is the str scalar, which refers to nothing, so the checks below also show that nodes
  // not reached from the root are rewritten.
  auto ir = finish_ir(nodes, 0);
  ASSERT_TRUE(ir.ok());
  EXPECT_EQ(std::get<AliasNode>(ir->nodes[1]).target, 0u);
  EXPECT_EQ(std::get<SequenceNode>(ir->nodes[2]).element, 0u);
  EXPECT_EQ(std::get<TupleNode>(ir->nodes[3]).elements, (std::vector<NodeIndex>{0, 0, 0}));
  // The first number is not a node index and stays 1.
  EXPECT_EQ(std::get<MappingNode>(ir->nodes[4]), (MappingNode{1, 0, 0}));
  EXPECT_EQ(std::get<DataclassNode>(ir->nodes[5]).fields[0].child, 0u);
  EXPECT_EQ(std::get<TaggedDataclassNode>(ir->nodes[6]).fields[0].child, 0u);
  EXPECT_EQ(std::get<UnionNode>(ir->nodes[7]), (UnionNode{{0}, {{"A", 0}}}));
  EXPECT_EQ(std::get<RefNode>(ir->nodes[8]).message, 0u);
  // An alias of an alias is rewritten to the end of its chain too.
  EXPECT_EQ(std::get<AliasNode>(ir->nodes[9]).target, 0u);
}

TEST(SchemaIr, RootsAndTheTaggedCopy) {
  // A root that is not a dataclass serves as both roots, and no node is added.
  auto plain = finish_ir({scalar(MsgClass::Int), TupleNode{{0}}}, 1);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->nodes.size(), 2u);
  EXPECT_EQ(plain->value_root, 1u);
  EXPECT_EQ(plain->message_root, 1u);

  // A tagged dataclass root is not copied again.
  auto tagged = finish_ir({TaggedDataclassNode{{"A", {}, 0}}}, 0);
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->nodes.size(), 1u);
  EXPECT_EQ(tagged->message_root, 0u);

  // Payloads of the value schemas pass through unchanged.
  const EnumNode color{"Color", {"RED", "GREEN"}, 4};
  auto carried = finish_ir({color, OpaqueNode{"Blob", 9}, PathNode{3}}, 0);
  ASSERT_TRUE(carried.ok());
  EXPECT_EQ(std::get<EnumNode>(carried->nodes[0]), color);
  EXPECT_EQ(std::get<OpaqueNode>(carried->nodes[1]).hook_index, 9u);
  EXPECT_EQ(std::get<PathNode>(carried->nodes[2]).class_index, 3u);
}

TEST(SchemaIr, IndicesOutsideTheTableAreRefused) {
  EXPECT_EQ(finish_ir({RefNode{5}}, 0).error(),
            "a schema node refers to node 5, which is past the end of its table");
  // The root index is checked like a child's. An empty table has no valid root, so there even 0 is
  // refused.
  EXPECT_EQ(finish_ir({NeverNode{}}, 1).error(),
            "a schema node refers to node 1, which is past the end of its table");
  EXPECT_FALSE(finish_ir({}, 0).ok());
  // resolve_aliases makes the same check when called alone.
  const std::vector<SchemaNode> stray_alias = {AliasNode{8}};
  EXPECT_EQ(resolve_aliases(stray_alias).error(),
            "a schema node refers to node 8, which is past the end of its table");
}

TEST(SchemaIr, ErrorTexts) {
  EXPECT_EQ(prefix_error("x", "m"), "x: m");
  EXPECT_EQ(prefix_error("items[0].name", expected_got("int", "str")),
            "items[0].name: expected int, got str");
}

}  // namespace
}  // namespace quorl
