// Actor types of quorl.collections run the native collection their name
// binds them to.
#include "interpreter.h"
#include "py/system/actor_type.h"
#include "py/system/module_types.h"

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

}  // namespace
}  // namespace quorl::py
