// The shared record of a system: its slots before and after entering, its
// activation table and its hold numbers.
#include "loop_fixture.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

using SystemRecordTest = testing::LoopTest;

// Each getter fails with a Python error pending, and take_error() fetches it before the next
// getter is called, so every message belongs to its own call.
TEST_F(SystemRecordTest, ASystemNotEnteredHasNoLoopAndNoSystemObject) {
  SystemRecord system(SystemOptions{}, NodeId{}, eval("print"), PyRef(), nullptr);
  EXPECT_FALSE(system.system_loop().ok());
  EXPECT_EQ(take_error(), "RuntimeError: the system has not started");
  EXPECT_FALSE(system.loop_time().ok());
  EXPECT_EQ(take_error(), "RuntimeError: the system has not started");
  EXPECT_FALSE(system.system_object().ok());
  EXPECT_EQ(take_error(), "RuntimeError: the system has not started");
  EXPECT_EQ(system.event_mask(), 0xffff);
  EXPECT_FALSE(system.stopping() || system.stopped());

  // Filling the loop slot is enough for loop_time(); the system need not be entered.
  system.loop_slot.with([&](PyRef& loop) { loop = eval("loop"); });
  PyResult<double> now = system.loop_time();
  ASSERT_TRUE(now.ok());
  // The loop's clock never runs backwards, so a reading taken later cannot be smaller.
  EXPECT_LE(now.value(), PyFloat_AsDouble(eval("loop.time()").get()));
}

// Lookup compares actor and key by case, and returns the very object that was stored, not a copy.
TEST_F(SystemRecordTest, ActivationsAreFoundByTheirExactNames) {
  SystemRecord system(SystemOptions{}, NodeId{}, eval("print"), PyRef(), nullptr);
  PyRef activation = eval("object()");
  system.activations.with([&](ActivationTable& table) {
    table.emplace(ActorKey{"app:Counter", "k"}, activation.clone());
  });
  EXPECT_EQ(system.find_activation("app:Counter", "k").get(), activation.get());
  EXPECT_FALSE(system.find_activation("app:counter", "k"));
  EXPECT_FALSE(system.find_activation("app:Counter", "K"));
  system.activations.with([](ActivationTable& table) { table.clear(); });
}

TEST_F(SystemRecordTest, HoldNumbersFollowEachOtherFromARandomStart) {
  SystemRecord first(SystemOptions{}, NodeId{}, eval("print"), PyRef(), nullptr);
  SystemRecord second(SystemOptions{}, NodeId{}, eval("print"), PyRef(), nullptr);
  const uint64_t hold = first.next_hold();
  EXPECT_EQ(first.next_hold(), hold + 1);
  // A counter shared by both records would give exactly hold + 2 here. Separate random starts give
  // it only by a rare chance.
  EXPECT_NE(second.next_hold(), hold + 2);
}

}  // namespace
}  // namespace quorl::py
