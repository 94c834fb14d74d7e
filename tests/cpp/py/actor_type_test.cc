// Actor types: those of quorl.collections run the native collection their
// name binds them to, and a system tells its node which types it hosts.
#include "interpreter.h"
#include "net/runtime/channel.h"
#include "py/system/module_types.h"
#include "py/system/system_record.h"
#include "py/types/actor_type.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

class ActorTypeTest : public testing::InterpreterTest {
 protected:
  void SetUp() override {
    InterpreterTest::SetUp();
    run_in_schema_module("actor_type_cases");
    PyResult<PyTypeObject*> context = context_type.get();
    ASSERT_TRUE(context.ok());
    bind("Context", PyRef::borrow(reinterpret_cast<PyObject*>(context.value())));
    run("async def body(context: Context[int, str]): ...\n"
        "def named(module, qualname):\n"
        "    body.__module__, body.__qualname__ = module, qualname\n"
        "    return body\n");
  }

  // The display name of the collection the type named module:qualname
  // runs, or "" for a Python body.
  std::string collection_of(const std::string& module, const std::string& qualname) {
    PyRef body = eval("named('" + module + "', '" + qualname + "')");
    auto type = define_actor_type(body.get(), ActorOptions{}, PyRef());
    if (!type.ok()) return take_error();
    const auto& behavior = type.value()->behavior;
    return behavior ? std::string(behavior->name()) : "";
  }
};

TEST_F(ActorTypeTest, ATypeOfTheCollectionsModuleRunsTheCollectionItsNameBinds) {
  EXPECT_EQ(collection_of("quorl.collections", "counter.actor"), "Counter");
  EXPECT_EQ(collection_of("quorl.collections", "table_segment_3_majority"), "Segment");
  EXPECT_EQ(collection_of("quorl.collections", "Counter.actor"), "");
  EXPECT_EQ(collection_of("app", "counter.actor"), "");
}

TEST_F(ActorTypeTest, AConfiguredCopySharesTheBehaviour) {
  PyRef body = eval("named('quorl.collections', 'semaphore.actor')");
  auto type = define_actor_type(body.get(), ActorOptions{}, PyRef());
  ASSERT_TRUE(type.ok()) << take_error();
  auto copy = copy_actor_type(*type.value(), "quorl.collections:semaphore_1_all", 1, WriteLevel::kAll);
  EXPECT_EQ(copy->behavior, type.value()->behavior);
  EXPECT_EQ(copy->settings(), (TypeSettings{"quorl.collections:semaphore_1_all", std::nullopt,
                                            DurableMode::none(), 1, false, WriteLevel::kAll}));
}

TEST_F(ActorTypeTest, ASystemWithANodeTellsItTheTypesItHostsAndTheNamesThatFail) {
  // Named apart, not bound as a pair: clang 14 lambdas cannot capture structured bindings.
  auto channel = make_channel<NodeCommand>();
  auto& commands = channel.first;
  auto& received = channel.second;
  SystemRecord system(SystemOptions{}, NodeId{}, eval("print"), PyRef(), nullptr);
  system.node_slot.with([&](std::optional<NodeHandle>& slot) {
    slot.emplace(NodeId{}, std::move(commands), nullptr, nullptr, 4194304);
  });
  auto next_command = [&received]() -> std::optional<NodeCommand> { return received.try_recv(); };

  ActorOptions options;
  options.replicas = 2;
  auto learned = define_actor_type(eval("named('app', 'learned')").get(), options, PyRef());
  ASSERT_TRUE(learned.ok()) << take_error();
  PyRef learned_object = wrap_actor_type(learned.value()).value();
  learn_actor_type(system, learned_object.get(), learned.value());
  auto told = next_command();
  ASSERT_TRUE(told && std::holds_alternative<node_command::HostType>(*told));
  EXPECT_EQ(std::get<node_command::HostType>(*told).settings, learned.value()->settings());
  // The same object again changes nothing, and the node, whose ownership epoch each HostType
  // moves, is not told; another object of the type replaces it and is.
  learn_actor_type(system, learned_object.get(), learned.value());
  EXPECT_FALSE(next_command());
  PyRef relearned_object = wrap_actor_type(learned.value()).value();
  learn_actor_type(system, relearned_object.get(), learned.value());
  told = next_command();
  ASSERT_TRUE(told && std::holds_alternative<node_command::HostType>(*told));

  // A name that resolves by its import, and one that does not.
  run("import sys, types\n"
      "hosted = types.ModuleType('actor_type_hosted')\n"
      "sys.modules['actor_type_hosted'] = hosted\n");
  auto defined = define_actor_type(eval("named('actor_type_hosted', 'f')").get(), ActorOptions{},
                                   PyRef());
  ASSERT_TRUE(defined.ok()) << take_error();
  PyRef defined_object = wrap_actor_type(defined.value()).value();
  PyObject_SetAttrString(eval("hosted").get(), "f", defined_object.get());
  ASSERT_TRUE(resolve_actor_type(system, "actor_type_hosted:f"));
  told = next_command();
  ASSERT_TRUE(told && std::holds_alternative<node_command::HostType>(*told));
  EXPECT_EQ(std::get<node_command::HostType>(*told).settings.name, "actor_type_hosted:f");

  EXPECT_FALSE(resolve_actor_type(system, "actor_type_missing:f"));
  told = next_command();
  ASSERT_TRUE(told && std::holds_alternative<node_command::UnhostType>(*told));
  EXPECT_EQ(std::get<node_command::UnhostType>(*told).name, "actor_type_missing:f");

  // Known and failed names are answered from the tables: nothing more is told.
  resolve_actor_type(system, "actor_type_hosted:f");
  resolve_actor_type(system, "actor_type_missing:f");
  EXPECT_FALSE(next_command());
  run("del sys.modules['actor_type_hosted'], hosted");
}

}  // namespace
}  // namespace quorl::py
