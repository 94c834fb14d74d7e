// The rows a compilation makes: shared and reserved rows, tagged copies,
// alias resolution, the state pages and dataclass builder that the
// activations use, and the reader on bytes from outside.
#include <random>

#include "interpreter.h"
#include "py/schema/compile/compiled_schema.h"
#include "py/system/module_types.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/schema/values/value_writer.h"
#include "testing/bytes.h"

namespace quorl::py {
namespace {

// The Python sources of the tests name Ref and dataclasses without importing them. SetUp binds Ref
// to the bridge's own class, so an annotation such as Ref[int] refers to the type the compiler
// knows.
class SchemaCompileTest : public testing::InterpreterTest {
 protected:
  void SetUp() override {
    InterpreterTest::SetUp();
    run_in_schema_module("schema_compile_cases");
    PyResult<PyTypeObject*> ref_class = ref_type.get();
    // The class is checked before its value is borrowed, since a failed result holds no type to
    // bind.
    ASSERT_TRUE(ref_class.ok());
    bind("Ref", PyRef::borrow(reinterpret_cast<PyObject*>(ref_class.value())));
  }

  // Compiles `annotation` into `schema`; false, with a failure recorded,
  // when it does not compile.
  bool compiled(const char* annotation, CompiledSchema& schema) {
    // The annotation is evaluated in the test's module, so the classes it names must have been
    // defined by an earlier run().
    PyRef object = eval(annotation);
    if (!object) {
      // ADD_FAILURE records the failure and goes on. The false returned next is what lets
      // ASSERT_TRUE in the test stop before it reads a schema that was not filled.
      ADD_FAILURE() << take_error();
      return false;
    }
    SchemaResult<CompiledSchema> result = compile_schema(object.get(), false);
    if (!result.ok()) {
      ADD_FAILURE() << "compiling " << annotation << " failed: " << result.error().message;
      return false;
    }
    // The schema is assigned on success only; after a failure the caller's object is as it was.
    schema = std::move(result).value();
    return true;
  }

  // The reference points into the schema's own rows, so a test must not move or reassign the
  // schema while it holds one. The row is not checked against the number of rows.
  const SchemaNode& node(const CompiledSchema& schema, NodeIndex row) {
    return schema.ir.nodes[row];
  }
};

// The row of Node has to exist before its fields are compiled: the 'Node' inside children then
// resolves to that row instead of starting another compilation, which would never end.
TEST_F(SchemaCompileTest, ARecursiveDataclassPointsBackAtItsOwnRow) {
  run("@dataclasses.dataclass(frozen=True)\n"
      "class Node:\n"
      "    children: tuple['Node', ...]\n");
  CompiledSchema schema;
  ASSERT_TRUE(compiled("Node", schema));
  // std::get throws when the row holds another kind of node, so each of these lookups also checks
  // the kind.
  const auto& root = std::get<DataclassNode>(node(schema, schema.ir.value_root));
  const auto& children = std::get<SequenceNode>(node(schema, root.fields[0].child));
  EXPECT_EQ(children.element, schema.ir.value_root);
  // The tagged form is a row of its own, added after the others. The value root keeps the untagged
  // form, which the recursion points at.
  EXPECT_EQ(schema.ir.message_root, schema.ir.nodes.size() - 1);
  EXPECT_TRUE(std::holds_alternative<TaggedDataclassNode>(node(schema, schema.ir.message_root)));
}

// What a ref's message row is depends on its target: a finished dataclass gives a tagged row, a
// scalar gives its plain row, and a dataclass still in progress gives the row reserved for it.
TEST_F(SchemaCompileTest, RefOfAFinishedDataclassPointsAtATaggedCopy) {
  run("@dataclasses.dataclass(frozen=True)\n"
      "class M:\n"
      "    x: int\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Chain:\n"
      "    next: Ref['Chain']\n");
  CompiledSchema to_message;
  ASSERT_TRUE(compiled("Ref[M]", to_message));
  const auto& ref = std::get<RefNode>(node(to_message, to_message.ir.value_root));
  EXPECT_EQ(std::get<TaggedDataclassNode>(node(to_message, ref.message)).name, "M");

  CompiledSchema to_int;
  ASSERT_TRUE(compiled("Ref[int]", to_int));
  const auto& int_ref = std::get<RefNode>(node(to_int, to_int.ir.value_root));
  // An int has no class name to carry, so the ref leads straight to the scalar row.
  EXPECT_EQ(std::get<ScalarNode>(node(to_int, int_ref.message)).cls, MsgClass::Int);

  // A ref met while its dataclass is still being compiled gets the plain row.
  CompiledSchema chain;
  ASSERT_TRUE(compiled("Chain", chain));
  const auto& root = std::get<DataclassNode>(node(chain, chain.ir.value_root));
  const auto& next = std::get<RefNode>(node(chain, root.fields[0].child));
  EXPECT_EQ(next.message, chain.ir.value_root);
}

// A generic dataclass is shared when its arguments have the same rows, not merely equal types. P
// is compiled to one row, so both Holder[P] fields meet in one. Each int gets a row of its own, so
// the two Holder[int] fields differ although they describe the same type.
TEST_F(SchemaCompileTest, GenericDataclassesShareRowsByArgumentRows) {
  run("@dataclasses.dataclass(frozen=True)\n"
      "class P:\n"
      "    x: int\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Holder[T]:\n"
      "    item: T\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Both:\n"
      "    a: Holder[P]\n"
      "    b: Holder[P]\n"
      "    c: Holder[int]\n"
      "    d: Holder[int]\n");
  CompiledSchema schema;
  ASSERT_TRUE(compiled("Both", schema));
  const auto& both = std::get<DataclassNode>(node(schema, schema.ir.value_root));
  EXPECT_EQ(both.fields[0].child, both.fields[1].child);
  EXPECT_NE(both.fields[2].child, both.fields[3].child);
  // The name in the row leaves out the type argument.
  EXPECT_EQ(std::get<DataclassNode>(node(schema, both.fields[2].child)).name, "Holder");
}

// The outer tuple has a fixed length and becomes a TupleNode; the inner one, with its ellipsis,
// becomes a SequenceNode. The Tree inside the inner one must lead back to the outer row.
TEST_F(SchemaCompileTest, ARecursiveAliasClosesOnItsTarget) {
  run("type Tree = tuple[int, tuple[Tree, ...]]\n");
  CompiledSchema schema;
  ASSERT_TRUE(compiled("Tree", schema));
  const auto& root = std::get<TupleNode>(node(schema, schema.ir.value_root));
  const auto& inner = std::get<SequenceNode>(node(schema, root.elements[1]));
  EXPECT_EQ(inner.element, schema.ir.value_root);
  // A tuple takes no tag, so one row serves as both the message root and the value root.
  EXPECT_EQ(schema.ir.message_root, schema.ir.value_root);
}

// A dataclass is stored as one page per field, under the field's name, and each page holds that
// field's value alone. A value of another type goes whole into the single page named \".\".
TEST_F(SchemaCompileTest, StateIsWrittenAsPagesAndReadBackThroughTheBuilder) {
  run("@dataclasses.dataclass(frozen=True)\n"
      "class Counter:\n"
      "    n: int\n"
      "    label: str = 'c'\n");
  CompiledSchema schema;
  ASSERT_TRUE(compiled("Counter", schema));
  PyRef value = eval("Counter(3, 'x')");
  SchemaResult<Pages> pages = encode_state_pages(schema, value.get());
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ(pages->size(), 2u);
  // In MessagePack a small integer is its own byte, so 3 is 03, and a1 opens a string of one byte,
  // here 78 for 'x'.
  EXPECT_EQ(::quorl::testing::hex(pages->at("n")), "03");
  EXPECT_EQ(::quorl::testing::hex(pages->at("label")), "a1 78");

  PyRef three = eval("3");
  // There is one slot per field, in the order of declaration, and null stands for a page that was
  // not found. The slots are bare pointers, so the object behind them must stay alive until the
  // builder returns.
  PyObject* slots[] = {three.get(), nullptr};
  SchemaResult<PyRef> built = build_dataclass(schema, schema.ir.value_root, slots);
  ASSERT_TRUE(built.ok());
  // The empty slot of label takes the default from the class.
  EXPECT_EQ(repr_text(built->get()).value(), "Counter(n=3, label='c')");

  PyObject* missing[] = {nullptr, nullptr};
  SchemaResult<PyRef> refused = build_dataclass(schema, schema.ir.value_root, missing);
  ASSERT_FALSE(refused.ok());
  // The field n has no default, so its empty slot is refused, with the class and field named.
  EXPECT_EQ(refused.error().message, "Counter.n is missing");

  CompiledSchema plain;
  ASSERT_TRUE(compiled("int", plain));
  SchemaResult<Pages> single = encode_state_pages(plain, three.get());
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(::quorl::testing::hex(single->at(".")), "03");

  PyRef text = eval("'x'");
  SchemaResult<Pages> wrong = encode_state_pages(schema, text.get());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "expected Counter, got str");
}

// The caller leaves reply_to as None and the writer puts in the target from its context, so the
// message object itself need not hold a ref.
TEST_F(SchemaCompileTest, AnAskPutsItsReplyTargetIntoReplyTo) {
  run("@dataclasses.dataclass(frozen=True)\n"
      "class Ask:\n"
      "    question: str\n"
      "    reply_to: Ref[int]\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Outer:\n"
      "    inner: Ask\n");
  CompiledSchema schema;
  ASSERT_TRUE(compiled("Ask", schema));
  const RequestRef target = RequestTarget{NodeId{std::nullopt, Incarnation{}}, 7};
  PyRef message = eval("Ask('q', None)");
  WriteContext context(schema, &target);
  MsgWriter out;
  ASSERT_TRUE(dump_value(context, schema.ir.message_root, message.get(), out).ok());
  // Read as MessagePack: 92 is an array of two, the tag \"Ask\" and then 82, a map of two fields.
  // After \"question\" and \"q\" comes \"reply_to\" with 94, an array of four: \"r\", c0 for the
  // absent address, c4 10 with the sixteen zero bytes of the incarnation, and the number 07.
  EXPECT_EQ(::quorl::testing::hex(out.view()),
            "92 a3 41 73 6b 82 a8 71 75 65 73 74 69 6f 6e a1 71 a8 72 65 70 6c 79 5f 74 6f "
            "94 a1 72 c0 c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07");
  // Writing the target also notes the row of the type that reply_to refers to, here the int of
  // Ref[int].
  ASSERT_TRUE(context.answer_row.has_value());
  EXPECT_EQ(std::get<ScalarNode>(node(schema, *context.answer_row)).cls, MsgClass::Int);

  // Only the first dataclass written takes the target.
  CompiledSchema outer;
  ASSERT_TRUE(compiled("Outer", outer));
  PyRef nested = eval("Outer(Ask('q', None))");
  WriteContext nested_context(outer, &target);
  MsgWriter nested_out;
  SchemaStatus written = dump_value(nested_context, outer.ir.message_root, nested.get(), nested_out);
  ASSERT_FALSE(written.ok());
  // Outer is the first dataclass written and has no reply_to, so the None in the inner Ask is
  // treated as an ordinary value and refused. The error lists the fields from the outside in.
  EXPECT_EQ(written.error().message, "inner: reply_to: NoneType is not a ref created by a system");
  // Nothing took the target, so no answer row was set.
  EXPECT_FALSE(nested_context.answer_row.has_value());
}

TEST_F(SchemaCompileTest, OutsideBytesAreReadOrRefusedNeverMore) {
  run("import datetime, uuid, enum\n"
      "from collections.abc import Mapping\n"
      "class Color(enum.Enum):\n"
      "    RED = 1\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Leaf:\n"
      "    a: int\n"
      "    b: str | None = None\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Mixed:\n"
      "    leaves: tuple[Leaf, ...]\n"
      "    table: Mapping[str, float]\n"
      "    when: datetime.datetime\n"
      "    moment: datetime.time\n"
      "    id: uuid.UUID\n"
      "    color: Color\n"
      "    either: Leaf | int | bytes\n"
      "    reply_to: Ref[Leaf]\n"
      "    again: tuple['Mixed', ...] = ()\n"
      "sample = Mixed((Leaf(1, 'x'),), {'k': 1.5},\n"
      "               datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),\n"
      "               datetime.time(1, 2, tzinfo=datetime.timezone.utc), uuid.UUID(int=7),\n"
      "               Color.RED, Leaf(2), None)\n");
  CompiledSchema schema;
  ASSERT_TRUE(compiled("Mixed", schema));
  // The root is copied out here because the schema is moved into its Python object further down.
  const NodeIndex root = schema.ir.message_root;
  PyRef sample = eval("sample");
  // The sample's reply_to is not a ref: write it with a reply target.
  const RequestRef target = EntityRef{"m:T", "k"};
  WriteContext context(schema, &target);
  MsgWriter out;
  ASSERT_TRUE(dump_value(context, root, sample.get(), out).ok());
  const Bytes valid(out.view().begin(), out.view().end());
  PyResult<PyRef> schema_object = create_schema_object(std::move(schema));
  ASSERT_TRUE(schema_object.ok());

  // The fixed seed makes the same payloads on every run, so a failure can be repeated.
  std::mt19937 random(7);
  auto read = [&](const Bytes& payload) {
    SchemaResult<PyRef> value = decode_with_schema(schema_object->get(), root, payload, nullptr);
    // Either outcome is accepted here. A refusal may leave a Python error pending, which must not
    // reach the next round.
    if (!value.ok()) PyErr_Clear();
  };
  // The unchanged bytes must decode first; otherwise the rounds below would start from a payload
  // that is refused anyway.
  ASSERT_TRUE(decode_with_schema(schema_object->get(), root, valid, nullptr).ok());
  for (int round = 0; round < 20000; ++round) {
    Bytes payload = valid;
    // Up to three edits in a row overwrite, remove or insert one byte, so lengths and type bytes
    // stop matching what follows them.
    for (int change = 0; change < 3; ++change) {
      const size_t at = random() % payload.size();
      switch (random() % 3) {
        case 0: payload[at] = static_cast<uint8_t>(random()); break;
        case 1: payload.erase(payload.begin() + static_cast<ptrdiff_t>(at)); break;
        default: payload.insert(payload.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(random()));
      }
      // The position is drawn modulo the size, so the payload must never be empty. The byte put
      // back, 0xc1, is one that MessagePack never uses.
      if (payload.empty()) payload.push_back(0xc1);
    }
    read(payload);
  }
  // A million nested arrays under a schema that nests without end.
  Bytes deep(1000000, 0x91);
  // Each 0x91 opens an array of one and this 0x90 is the empty array in the middle. The bytes are
  // therefore well formed and fit the type, and only their depth can be the reason for a refusal.
  deep.push_back(0x90);
  run("type Deep = tuple[Deep, ...]\n");
  CompiledSchema nesting;
  ASSERT_TRUE(compiled("Deep", nesting));
  const NodeIndex deep_root = nesting.ir.message_root;
  PyResult<PyRef> nesting_object = create_schema_object(std::move(nesting));
  ASSERT_TRUE(nesting_object.ok());
  SchemaResult<PyRef> refused = decode_with_schema(nesting_object->get(), deep_root, deep, nullptr);
  ASSERT_FALSE(refused.ok());
  // The reader must count its depth and stop with Python's own error before the native stack runs
  // out.
  EXPECT_EQ(type_name(refused.error().exception.get()), "RecursionError");

  // And a value nested as deep is refused by the writer.
  run("deep = ()\nfor _ in range(2000): deep = (deep,)\n");
  PyRef value = eval("deep");
  // The compiled schema now lives in the Python object, which has to outlive this context.
  WriteContext deep_context(*compiled_schema_of(nesting_object->get()));
  MsgWriter deep_out;
  SchemaStatus written = dump_value(deep_context, deep_root, value.get(), deep_out);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(type_name(written.error().exception.get()), "RecursionError");
}

// The times whose counts lie at the ends of 64 bits: the class refuses
// them in its own words, and no arithmetic on the way overflows (which the
// sanitizers' build would stop at).
TEST_F(SchemaCompileTest, TimesAtTheEndsOfSixtyFourBitsAreRefusedByTheirClass) {
  run("import datetime\n");
  // Each payload is an array of two, whose first element is a signed 64-bit number, marked d3. The
  // first elements are -2^63 + 249, -2^63, 2^63 - 1 and -2^63; the second ones are -1, 0, 127 and
  // 0. Scaling or adding to such a first element in 64 bits would overflow.
  const struct {
    const char* annotation;
    Bytes payload;
  } cases[] = {
      {"datetime.time", quorl::testing::bytes({0x92, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0xf9, 0xff})},
      {"datetime.time", quorl::testing::bytes({0x92, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"datetime.time",
       quorl::testing::bytes({0x92, 0xd3, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {"datetime.datetime", quorl::testing::bytes({0x92, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& [annotation, payload] : cases) {
    CompiledSchema schema;
    ASSERT_TRUE(compiled(annotation, schema));
    const NodeIndex root = schema.ir.value_root;
    PyResult<PyRef> schema_object = create_schema_object(std::move(schema));
    ASSERT_TRUE(schema_object.ok());
    SchemaResult<PyRef> value = decode_with_schema(schema_object->get(), root, payload, nullptr);
    ASSERT_FALSE(value.ok()) << annotation;
    const std::string kind = type_name(value.error().exception.get());
    // Which of the two errors comes is left open; another kind would mean that the refusal came
    // from elsewhere.
    EXPECT_TRUE(kind == "ValueError" || kind == "OverflowError") << annotation << ": " << kind;
  }
}

}  // namespace
}  // namespace quorl::py
