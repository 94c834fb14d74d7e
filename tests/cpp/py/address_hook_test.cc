// The address hook: a dial on a worker thread asks the program's
// address_map on the loop, and goes on with the address as given whenever
// the map cannot answer with a str in time.
#include <chrono>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "loop_fixture.h"
#include "py/bridge/inbox.h"
#include "py/client/address_hook.h"
#include "py/system/system_record.h"
#include "testing/async.h"

namespace quorl::py {
namespace {

using testing::LoopTest;

class AddressHookTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    run("calls = []\n"
        "def recorded(answer):\n"
        "    def address_map(address):\n"
        "        calls.append(address)\n"
        "        return answer(address)\n"
        "    return address_map\n"
        "def fail(address):\n"
        "    raise LookupError(address)\n");
    system = std::make_shared<SystemRecord>(SystemOptions{}, NodeId{}, PyRef::borrow(Py_None),
                                            PyRef(), nullptr);
    PyRef loop = eval("loop");
    auto opened = open_inbox(loop.get());
    ASSERT_TRUE(opened.ok()) << take_error();
    waker = std::move(opened).value();
  }

  void TearDown() override {
    system.reset();
    waker.reset();
    LoopTest::TearDown();
  }

  // The hook over the map `answer` makes with recorded(...).
  AddressMap hook(const char* answer, Duration wait = kAddressMapWait) {
    PyRef address_map = eval(std::string("recorded(") + answer + ")");
    return make_address_hook(address_map.get(), system, waker, wait);
  }

  // The lookup is posted at once; its wait runs on a worker thread, as a
  // dial's does.
  std::future<std::string> look_up(const AddressMap& map, std::string address) {
    return asio::co_spawn(asio::make_strand(pool->context()), map(std::move(address)),
                          asio::use_future);
  }

  // Runs the loop until the lookup has its answer.
  std::string answer_of(std::future<std::string>& lookup) {
    const auto give_up = std::chrono::steady_clock::now() + quorl::testing::kHangLimit;
    while (lookup.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= give_up) return "(no answer)";
      run("loop.run_until_complete(asyncio.sleep(0.001))");
    }
    return lookup.get();
  }

  std::shared_ptr<WorkerPool> pool = quorl::testing::start_pool(2);
  std::shared_ptr<SystemRecord> system;
  std::shared_ptr<InboxWaker> waker;
};

TEST_F(AddressHookTest, TheDialGoesToWhatTheMapAnswersOrElseToTheAddressAsGiven) {
  struct Case {
    const char* answer;
    const char* dialled;
  };
  const Case cases[] = {
      {"lambda address: address", "seed.internal:7100"},
      {"lambda address: '127.0.0.1:' + address.rpartition(':')[2]", "127.0.0.1:7100"},
      {"fail", "seed.internal:7100"},
      {"lambda address: 7100", "seed.internal:7100"},
      {"lambda address: address.encode()", "seed.internal:7100"},
  };
  for (const Case& each : cases) {
    run("calls.clear()");
    std::future<std::string> lookup = look_up(hook(each.answer), "seed.internal:7100");
    EXPECT_EQ(answer_of(lookup), each.dialled) << each.answer;
    EXPECT_EQ(shown("calls"), "['seed.internal:7100']") << each.answer;
  }
  EXPECT_EQ(shown("loop.handled"), "[]");
}

TEST_F(AddressHookTest, EveryDialAsksTheMapAgain) {
  AddressMap map = hook("lambda address: 'localhost:1'");
  for (int dial = 0; dial < 2; ++dial) {
    std::future<std::string> lookup = look_up(map, "seed:1");
    EXPECT_EQ(answer_of(lookup), "localhost:1");
  }
  EXPECT_EQ(shown("calls"), "['seed:1', 'seed:1']");
}

TEST_F(AddressHookTest, ALoopThatDoesNotAnswerInTimeLeavesTheAddressAsGiven) {
  std::future<std::string> lookup =
      look_up(hook("lambda address: 'late:1'", Duration::from_millis(20)), "seed:1");
  // The loop does not run until the wait is over.
  quorl::testing::wait_or_stop(lookup);
  EXPECT_EQ(lookup.get(), "seed:1");
  run("until(lambda: calls == ['seed:1'])");
  EXPECT_EQ(shown("loop.handled"), "[]");
}

TEST_F(AddressHookTest, ASystemThatIsGoneAnswersAtOnceWithTheAddressAsGiven) {
  const Duration forever{3600, 0};
  // Gone before the dial: nothing is posted.
  AddressMap early = hook("lambda address: 'mapped:1'", forever);
  // Gone after the dial posted its lookup, before the loop ran it.
  AddressMap late = hook("lambda address: 'mapped:1'", forever);
  std::future<std::string> posted = look_up(late, "seed:1");
  system.reset();
  std::future<std::string> unposted = look_up(early, "seed:2");
  quorl::testing::wait_or_stop(unposted);
  EXPECT_EQ(unposted.get(), "seed:2");
  EXPECT_EQ(answer_of(posted), "seed:1");
  EXPECT_EQ(shown("calls"), "[]");
}

}  // namespace
}  // namespace quorl::py
