// Calls of the program's store on the loop: the store job a node posts
// through the host bridge, the failures that become texts, and the saves of
// a system without a node, which stop trying without a store or once the
// system stops, and which a clean stop flushes.
#include "py/store/store_calls.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "loop_fixture.h"
#include "py/bridge/inbox.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/loop_host_bridge.h"
#include "py/store/durable_saves.h"
#include "py/system/system_record.h"
#include "testing/replication.h"

namespace quorl::py {
namespace {

using quorl::testing::page_map;
using quorl::testing::stamp_of;
using testing::LoopTest;

// The Python Store is steered through its attributes: answer is what load returns, hold makes a
// save wait, and failures are raised by one save each. The system's events go to the list
// observed, and the tests compare both sides after running the loop.
class StoreCallsTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // A save is recorded before it waits or fails, so a test can count the saves that are still
    // held. A drop raises without being recorded.
    run("observed = []\n"
        "class Store:\n"
        "    def __init__(self):\n"
        "        self.calls, self.hold, self.failures, self.answer = [], None, [], None\n"
        "    async def load(self, actor, key):\n"
        "        self.calls.append(('load', actor, key))\n"
        "        return self.answer\n"
        "    async def save(self, actor, key, version, state):\n"
        "        self.calls.append(('save', key, version.hex(), state))\n"
        "        if self.hold:\n"
        "            await self.hold.wait()\n"
        "        if self.failures:\n"
        "            raise self.failures.pop(0)\n"
        "    async def drop(self, actor, key, version):\n"
        "        raise OSError('gone')\n"
        "store = Store()\n");
  }

  void TearDown() override {
    // An exception that escapes from a callback or task ends up in this list, so every test also
    // checks that none did. The check comes first because the base TearDown drops the loop.
    EXPECT_EQ(shown("loop.handled"), "[]");
    LoopTest::TearDown();
  }

  // Runs `call` on the running loop, as the loop's own callbacks do.
  void on_loop(MoveOnlyFunction<PyStatus()> call) {
    PyRef loop = eval("loop");
    // The callable can only be moved, hence the move into the capture, and the lambda is mutable
    // so that it may call it.
    ASSERT_TRUE(py::call_soon(loop.get(), [call = std::move(call)](PyObject*) mutable {
                  return call();
                }).ok());
    // The loop runs its ready callbacks in the order they were queued, so the call has run when
    // this returns. Callers may therefore capture their locals by reference for the call itself.
    run("loop.run_until_complete(asyncio.sleep(0))\n");
  }

  // An empty store reference makes a system without a store.
  std::shared_ptr<SystemRecord> make_system(PyRef store, SystemOptions options = {}) {
    auto system = std::make_shared<SystemRecord>(options, NodeId{}, eval("observed.append"),
                                                 std::move(store), nullptr);
    // The loop slot is filled by hand, since these systems are never entered; without it the
    // record reports that the system has not started.
    system->loop_slot.with([&](PyRef& loop) { loop = eval("loop"); });
    return system;
  }

  // What the store answered, each result as the node would see it.
  struct Answers {
    // The lock covers completions that may run on another thread than the test's.
    std::mutex lock;
    std::vector<StoreResult> results;

    // The completion keeps a pointer to this object, which must outlive every call it was given
    // to.
    StoreCompletion completion() {
      return [this](StoreResult result) {
        std::lock_guard guard(lock);
        results.push_back(std::move(result));
      };
    }
    size_t size() {
      std::lock_guard guard(lock);
      return results.size();
    }
  };
};

// Four requests are posted from a thread other than the loop's: a save, a save without pages, a
// load and a drop. The test then checks what the store was called with and what the node gets
// back.
TEST_F(StoreCallsTest, TheStoreJobOfANodeCallsTheStoreAndAnswersWithWhatItGave) {
  const PageMap pages = page_map({{".", "\x01"}});
  // The load answers with a version of the 32 bytes 0 to 31 and with the same state bytes that the
  // save of pages is expected to write below, so both directions are held to one format.
  run("store.answer = (bytes(range(32)), " + std::string("b'") +
      "\\x92\\xa5State\\x81\\xa5pages\\x91\\x92\\xa1.\\xc4\\x01\\x01')\n");
  std::shared_ptr<SystemRecord> system = make_system(eval("store"));
  PyRef loop = eval("loop");
  auto waker = open_inbox(loop.get());
  ASSERT_TRUE(waker.ok()) << take_error();
  std::shared_ptr<HostBridge> bridge = make_host_bridge(system, std::move(waker).value());
  const Stamp stamp = stamp_of(2, quorl::testing::node_id("h:1", 7), 3);
  Answers answers;
  std::thread node_task([&] {
    bridge->store(
        StoreRequest{StoreOp{StoreOp::Kind::kSave, pages, stamp}, "app:f", "k", Duration{5, 0}, 1},
        answers.completion());
    // A save without pages reaches the store with None as its state.
    bridge->store(StoreRequest{StoreOp{StoreOp::Kind::kSave, std::nullopt, stamp}, "app:f", "d",
                               Duration{5, 0}, 2},
                  answers.completion());
    // A default StoreOp is a load, as the recorded calls show.
    bridge->store(StoreRequest{StoreOp{}, "app:f", "k", Duration{5, 0}, 3}, answers.completion());
    bridge->store(StoreRequest{StoreOp{StoreOp::Kind::kDrop, std::nullopt, stamp}, "app:f", "k",
                               Duration{5, 0}, 4},
                  answers.completion());
  });
  // The loop does not run until after this join, so store() must return without waiting for its
  // answer; otherwise both threads would wait for good.
  node_task.join();
  // Only three calls are awaited because the drop is not recorded. The short sleep leaves time for
  // the remaining answers.
  run("until(lambda: len(store.calls) == 3)\n"
      "loop.run_until_complete(asyncio.sleep(0.01))\n");
  ASSERT_EQ(answers.size(), 4u);
  // The version is 32 bytes in hex: eight for the round, 2, sixteen for the node's incarnation,
  // ending in 7, and eight for the version, 3.
  EXPECT_EQ(
      shown("store.calls"),
      "[('save', 'k', '0000000000000002000000000000000000000000000000070000000000000003', "
      "b'\\x92\\xa5State\\x81\\xa5pages\\x91\\x92\\xa1.\\xc4\\x01\\x01'), "
      "('save', 'd', '0000000000000002000000000000000000000000000000070000000000000003', None), "
      "('load', 'app:f', 'k')]");
  std::vector<StoreResult>& results = answers.results;
  EXPECT_TRUE(results[0].ok() && results[0].value() == LoadedState::nothing());
  EXPECT_TRUE(results[1].ok() && results[1].value() == LoadedState::nothing());
  // The stamp is taken from the bytes 0 to 31 in the same layout: bytes 0 to 7 are the round, 8 to
  // 23 the incarnation and 24 to 31, which are 0x18 to 0x1f, the version. The numbers are
  // big-endian.
  Stamp loaded;
  for (uint8_t i = 0; i < 16; ++i) loaded.epoch.node.incarnation[i] = static_cast<uint8_t>(8 + i);
  loaded.epoch.round = 0x0001020304050607;
  loaded.version = 0x18191a1b1c1d1e1f;
  ASSERT_TRUE(results[2].ok());
  EXPECT_EQ(results[2].value(), LoadedState::state(pages, loaded));
  ASSERT_FALSE(results[3].ok());
  EXPECT_EQ(results[3].error(), "OSError: gone");
}

// Each method fails in its own way: load raises before it returns an awaitable, save returns a
// future that nobody completes, and drop raises an exception without a text.
TEST_F(StoreCallsTest, EveryFailureOfAStoreCallBecomesItsText) {
  run("class Odd:\n"
      "    def load(self, actor, key):\n"
      "        raise KeyError(key)\n"
      "    def save(self, actor, key, version, state):\n"
      "        return asyncio.get_running_loop().create_future()\n"
      "    async def drop(self, actor, key, version):\n"
      "        raise RuntimeError()\n"
      "odd = Odd()\n");
  PyRef odd = eval("odd");
  // An empty optional means not answered yet, which differs from an answer that is an error.
  std::vector<std::optional<StoreResult>> results(3);
  auto keep = [&](size_t index) {
    return [&results, index](StoreResult result) -> PyStatus {
      results[index] = std::move(result);
      return {};
    };
  };
  on_loop([&]() -> PyStatus {
    // A method that raises answers before the call returns.
    QUORL_TRY(invoke_store(odd.get(), "a:f", "k", StoreOp{}, 1, keep(0)));
    EXPECT_TRUE(results[0].has_value());
    QUORL_TRY(invoke_store(odd.get(), "a:f", "k", StoreOp{StoreOp::Kind::kSave, PageMap{}, {}},
                           0.02, keep(1)));
    return invoke_store(odd.get(), "a:f", "k", StoreOp{StoreOp::Kind::kDrop, std::nullopt, {}}, 1,
                        keep(2));
  });
  ASSERT_TRUE(results[0]);
  // The text of a KeyError is the repr of its key, hence the quotes.
  EXPECT_EQ(results[0]->error(), "KeyError: 'k'");
  // The save is still pending here, as its future can end only by the time limit of 0.02 s.
  EXPECT_FALSE(results[1]);
  run("loop.run_until_complete(asyncio.sleep(0.1))\n");
  ASSERT_TRUE(results[1] && results[2]);
  EXPECT_EQ(results[1]->error(), "it did not answer within 0.02 s");
  EXPECT_EQ(results[2]->error(), "RuntimeError") << "an exception without a text is named alone";
}

TEST_F(StoreCallsTest, ATimeOutIsShownAsTheShortestDecimalWithoutAnExponent) {
  // The cases lie where common formats fall short: 1e-7 and 1e20 would turn to exponents, and
  // 30.000000001 needs more than the six digits that %g gives.
  const std::pair<double, const char*> cases[] = {
      {5, "5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {30.000000001, "30.000000001"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(seconds_text(seconds), text);
}

TEST_F(StoreCallsTest, ASaveThatFailsIsTriedAgainOnlyWithAStoreAndWhileTheSystemRuns) {
  const Stamp stamp = stamp_of(1, NodeId{}, 1);
  const StoreOperation save = StoreOperation::save_state(page_map({{".", "x"}}), stamp);
  const Duration delay = Duration::from_millis(1);
  std::shared_ptr<SystemRecord> without_store = make_system(PyRef());
  std::shared_ptr<SystemRecord> stopping = make_system(eval("store"));
  // One failure is enough: the system without a store never calls save, so the stopping system's
  // save takes it.
  run("store.failures.append(OSError('full'))\n");
  // The system is already stopping when its save fails, which is the case in which no further try
  // may be planned.
  stopping->set_stopping();
  for (auto& system : {without_store, stopping}) {
    system->durable_states.with([&](DurableStates& states) {
      states.record("a:f", "k", page_map({{".", "x"}}), true, false);
    });
    on_loop([&] { return save_durable_snapshot(system, "a:f", "k", save, delay, 1); });
  }
  // The extra 10 ms are longer than the retry delay of 1 ms, so a retry that was wrongly planned
  // would have time to show itself.
  run("until(lambda: len(observed) == 2)\n"
      "loop.run_until_complete(asyncio.sleep(0.01))\n");
  // Each event is a pair of name and arguments, so event[1][4] is the fifth argument, the text.
  EXPECT_EQ(shown("[event[1][4] for event in observed]"),
            "['a:f/k: the store did not keep a write: this system has no store, which a durable "
            "type needs: pass store= to its ActorSystem', 'a:f/k: the store did not keep a write: "
            "OSError: full']");
  for (auto& system : {without_store, stopping}) {
    // A planned retry would sit in this table as a job.
    EXPECT_TRUE(system->deadlines.with([](DeadlineTable& table) { return table.jobs.empty(); }));
  }
  // The stopping system keeps the key dirty for its last flush; without a
  // store there is nothing to flush.
  auto dirty = [](SystemRecord& system) {
    // A save can be taken only for a dirty key, so having a value is the test for dirt. Each
    // system is asked once, because taking may change the state.
    return system.durable_states.with(
        [](DurableStates& states) { return states.take_save("a:f", "k").has_value(); });
  };
  EXPECT_FALSE(dirty(*without_store));
  EXPECT_TRUE(dirty(*stopping));
}

TEST_F(StoreCallsTest, AFlushSavesEveryDirtyKeyAndWaitsNoLongerThanLeaveTimeout) {
  SystemOptions options;
  options.leave_timeout = Duration::from_millis(20);
  std::shared_ptr<SystemRecord> system = make_system(eval("store"), options);
  system->durable_states.with([&](DurableStates& states) {
    for (const char* key : {"a", "b"}) {
      states.record("a:f", key, page_map({{".", key}}), true, false);
      states.mark_dirty("a:f", key);
    }
  });
  // The event is never set in the first half, so both saves hang and only the timeout can end the
  // flush.
  run("store.hold = asyncio.Event()\n");
  bool done = false;
  auto flush = [&] {
    return flush_durable_saves(system, [&]() -> PyStatus {
      done = true;
      return {};
    });
  };
  on_loop(flush);
  run("until(lambda: len(store.calls) == 2)\n");
  EXPECT_FALSE(done);
  // 50 ms is well beyond the leave timeout of 20 ms.
  run("loop.run_until_complete(asyncio.sleep(0.05))\n");
  EXPECT_TRUE(done);

  // With the store answering, the flush ends with the last answer.
  done = false;
  // Only the key a is made dirty again, so the store sees one more call, the third in all.
  system->durable_states.with([&](DurableStates& states) { states.mark_dirty("a:f", "a"); });
  on_loop(flush);
  run("store.hold.set()\n"
      "until(lambda: len(store.calls) == 3)\n");
  // The wait is kept shorter than the 20 ms timeout, so that the end of the flush should come from
  // the store's answer.
  run("loop.run_until_complete(asyncio.sleep(0.005))\n");
  EXPECT_TRUE(done);
  // The count must return to zero for the two saves that were held past the timeout as well, not
  // just for the last one.
  EXPECT_EQ(system->store_calls.with([](StoreCalls& calls) { return calls.in_flight; }), 0u);
}

}  // namespace
}  // namespace quorl::py
