// Native results completing asyncio futures, awaitables run beside bodies,
// state updates chained to their writes, and the table of body tasks.
#include "loop_fixture.h"
#include "py/binding/entry.h"
#include "py/bridge/body_task_table.h"
#include "py/bridge/future_glue.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

using testing::LoopTest;

// Settles futures of the fixture's loop from native code and shows what they hold. The suites for
// spawning and for chained updates build on it.
class FutureGlueTest : public LoopTest {
 protected:
  // settle_future on a new future of the loop; the future's outcome.
  std::string settled(TaskAnswer answer) {
    // A new future for each answer, since a future can be completed only once.
    run("future = loop.create_future()");
    PyRef future = eval("future");
    if (!settle_future(std::move(answer), future.get()).ok()) return take_error();
    // exception() gives None for a future that succeeded, so the result is shown instead. On a
    // pending future it would raise, so this also requires settle_future to complete the future
    // before it returns, without a turn of the loop.
    return shown("future.exception() or future.result()");
  }
};

TEST_F(FutureGlueTest, ATaskAnswerCompletesItsFuture) {
  using namespace task_answer;
  EXPECT_EQ(settled(Completion{}), "None");
  // The kind of the failure chooses the exception class, and its message passes through unchanged.
  // Fenced becomes Fencing and TooLarge becomes MessageTooLarge, so the names on the two sides
  // differ.
  EXPECT_EQ(settled(Completion{WriteFailure{WriteFailure::Kind::Unavailable, "a/k: too few replicas confirmed the write"}}),
            "Unavailable('a/k: too few replicas confirmed the write')");
  EXPECT_EQ(settled(Completion{WriteFailure{WriteFailure::Kind::Fenced, "a/k moved to another owner"}}),
            "Fencing('a/k moved to another owner')");
  EXPECT_EQ(settled(Completion{WriteFailure{WriteFailure::Kind::TooLarge, "too large"}}),
            "MessageTooLarge('too large')");
  EXPECT_EQ(settled(StoredList{{{"a", "k", true}, {"b", "j", false}}}),
            "[('a', 'k', True), ('b', 'j', False)]");
  // A placement becomes a tuple that starts with its type's name, followed by the first node and
  // then the tuple of nodes. A node is a pair of address and id text, with None for an address
  // that is absent.
  EXPECT_EQ(settled(Placement{NodeId{"h:1", {}}, {NodeId{"h:1", {}}, NodeId{std::nullopt, {}}}}),
            "('Placement', (('h:1', '00000000-0000-0000-0000-000000000000'), (('h:1', "
            "'00000000-0000-0000-0000-000000000000'), (None, "
            "'00000000-0000-0000-0000-000000000000'))))");
}

// asyncio raises InvalidStateError when a result is set on a done future. An answer may arrive
// after its waiter has cancelled, so settle_future has to treat that as success and leave the
// future alone.
TEST_F(FutureGlueTest, AnAnswerForAFutureAlreadyDoneIsDropped) {
  run("future = loop.create_future()\nfuture.cancel()");
  PyRef future = eval("future");
  EXPECT_TRUE(settle_future(task_answer::Completion{}, future.get()).ok());
  EXPECT_EQ(shown("future.cancelled()"), "True");
}

// Lets Python code call forward_future_outcome: the first argument is the source future, the
// second the target.
PyResult<PyRef> forward(PyObject*, PyObject* const* args, Py_ssize_t) {
  QUORL_TRY(forward_future_outcome(args[0], args[1]));
  return PyRef::borrow(Py_None);
}
PyMethodDef forward_definition = {"forward", method(entry<&forward>), METH_FASTCALL, nullptr};

TEST_F(FutureGlueTest, AnOutcomeIsForwardedUnlessTheTargetIsDone) {
  // The source is finished before forward() runs, so its outcome is there to copy. Cancellation is
  // tested first because exception() raises on a cancelled future.
  run("def forwarded(source_outcome, target_done=False):\n"
      "    source, target = loop.create_future(), loop.create_future()\n"
      "    source_outcome(source)\n"
      "    if target_done:\n"
      "        target.set_result('kept')\n"
      "    forward(source, target)\n"
      "    return 'cancelled' if target.cancelled() else (target.exception() or target.result())\n");
  bind("forward", PyRef::steal(PyCFunction_NewEx(&forward_definition, nullptr, nullptr)));
  EXPECT_EQ(shown("forwarded(lambda f: f.set_result(1))"), "1");
  EXPECT_EQ(shown("forwarded(lambda f: f.set_exception(KeyError('k')))"), "KeyError('k')");
  EXPECT_EQ(shown("forwarded(lambda f: f.cancel())"), "'cancelled'");
  EXPECT_EQ(shown("forwarded(lambda f: f.set_result(1), target_done=True)"), "'kept'");
}

// Adds a system whose loop is set, which spawn_coroutine requires, and a Python list that gathers
// what the spawned awaitables gave.
class SpawnTest : public FutureGlueTest {
 protected:
  void SetUp() override {
    FutureGlueTest::SetUp();
    system_ = std::make_shared<SystemRecord>(SystemOptions{}, NodeId{}, eval("print"), PyRef(),
                                             nullptr);
    system_->loop_slot.with([&](PyRef& loop) { loop = eval("loop"); });
    run("reported = []");
  }

  // Spawns the awaitable `expression`; what it gave goes to `reported`.
  void spawn(const char* expression) {
    PyRef awaitable = eval(expression);
    PyRef reported = eval("reported");
    PyStatus spawned = spawn_coroutine(
        system_, awaitable.get(), [reported = std::move(reported)](SpawnOutcome outcome) -> PyStatus {
          // Each report is a pair (raised, value), where the value is the exception if the
          // awaitable raised. Py_BuildValue with "O" takes references of its own, so `outcome`
          // keeps the one it has.
          PyRef entry = PyRef::steal(Py_BuildValue("(OO)", outcome.raised ? Py_True : Py_False,
                                                   outcome.value.get()));
          return checked_status(PyList_Append(reported.get(), entry.get()));
        });
    ASSERT_TRUE(spawned.ok()) << take_error();
  }

  size_t side_tasks() {
    return system_->side_tasks.with([](const TaskSet& tasks) { return tasks.size(); });
  }

  std::shared_ptr<SystemRecord> system_;
};

// Three awaitables end in three ways, and each must leave side_tasks however it ended, while only
// the one that returned and the one that raised reach the callback.
TEST_F(SpawnTest, WhatAnAwaitableGivesIsReportedUnlessItWasCancelled) {
  run("async def gives(value):\n"
      "    return value\n"
      "async def raises():\n"
      "    raise KeyError('gone')\n"
      "async def waits():\n"
      "    await asyncio.sleep(3600)\n");
  spawn("gives(7)");
  spawn("raises()");
  spawn("waits()");
  // The loop has not run yet: the tasks are counted from the moment they are spawned.
  EXPECT_EQ(side_tasks(), 3u);
  // Unpacking into [task] also checks that one unfinished task is left, the one that sleeps. The
  // closing sleep(0) gives the loop another turn, so callbacks due after the cancelled task
  // finished have run before the set is counted.
  run("until(lambda: len(reported) == 2)\n"
      "[task] = asyncio.all_tasks(loop)\n"
      "task.cancel()\n"
      "until(lambda: task.done())\n"
      "loop.run_until_complete(asyncio.sleep(0))\n");
  EXPECT_EQ(shown("reported"), "[(False, 7), (True, KeyError('gone'))]");
  EXPECT_EQ(side_tasks(), 0u);
}

// Without a loop there is nothing to create a task on, so the spawn fails with an error and the
// callback is never needed.
TEST_F(SpawnTest, NothingIsSpawnedOnASystemThatHasNotStarted) {
  system_->loop_slot.with([](PyRef& loop) { loop.reset(); });
  PyRef awaitable = eval("asyncio.sleep(0)");
  EXPECT_FALSE(spawn_coroutine(system_, awaitable.get(), [](SpawnOutcome) -> PyStatus { return {}; }).ok());
  EXPECT_EQ(take_error(), "RuntimeError: the system has not started");
  run("awaitable = None");
}

// A chain has three links: the task `change` computes a value, the write takes it and answers with
// the future `written`, and that future settles `update`. The tests drive each link by hand
// through `release` and `written`.
class UpdateChainTest : public FutureGlueTest {
 protected:
  // Chains the task `change` to the future `update`; the write records the
  // value it is given and answers the future `written`, or raises when
  // `written` is None.
  void chain() {
    // The names are looked up on each call, so a test starts another chain by rebinding them and
    // calling chain() again.
    PyRef change = eval("change");
    PyRef update = eval("update");
    PyRef written = eval("written");
    PyRef wrote = eval("wrote");
    PyStatus chained = chain_update(
        change.get(), update.get(),
        [written = std::move(written), wrote = std::move(wrote)](PyObject* value) -> PyResult<PyRef> {
          // The value is recorded before the write can fail, so `wrote` tells a write that was
          // tried and failed from one that was never asked for.
          QUORL_TRY(checked_status(PyList_Append(wrote.get(), value)));
          if (written.get() == Py_None) return raise_error(PyExc_OSError, "the write did not start");
          // The callback keeps its own reference to `written` and hands out another one.
          return written.clone();
        });
    ASSERT_TRUE(chained.ok()) << take_error();
  }

  void SetUp() override {
    FutureGlueTest::SetUp();
    // `changes` waits for `release`, so a test can act while the change is still pending. Given an
    // exception it raises it, and any other value it returns.
    run("wrote = []\n"
        "written = loop.create_future()\n"
        "update = loop.create_future()\n"
        "release = loop.create_future()\n"
        "async def changes(value):\n"
        "    await release\n"
        "    if isinstance(value, Exception):\n"
        "        raise value\n"
        "    return value\n");
  }
};

TEST_F(UpdateChainTest, TheChangesResultIsWrittenAndTheWriteSettlesTheUpdate) {
  run("change = loop.create_task(changes('new'))");
  chain();
  // Waiting for `wrote` makes sure the write has been asked for before its future is completed.
  // The update is settled by that future and gives its None, not the value 'new' that was written.
  run("release.set_result(None)\n"
      "until(lambda: wrote)\n"
      "written.set_result(None)\n"
      "until(lambda: update.done())\n");
  EXPECT_EQ(shown("(wrote, update.result())"), "(['new'], None)");
}

// A change that raises never reaches the write, so `wrote` stays empty. A write that raises is
// recorded first, and its error becomes the update's.
TEST_F(UpdateChainTest, AChangeThatFailsOrCannotBeWrittenFailsTheUpdate) {
  run("change = loop.create_task(changes(KeyError('bad change')))");
  chain();
  run("release.set_result(None)\nuntil(lambda: update.done())");
  EXPECT_EQ(shown("(wrote, update.exception())"), "([], KeyError('bad change'))");

  // `release` is already done, so the second change goes straight through its await and needs no
  // new one.
  run("written = None\nupdate = loop.create_future()\nchange = loop.create_task(changes(1))");
  chain();
  run("until(lambda: update.done())");
  EXPECT_EQ(shown("(wrote, update.exception())"), "([1], OSError('the write did not start'))");
}

TEST_F(UpdateChainTest, CancellingTheUpdateCancelsTheChangeAndItsFailureIsNotReported) {
  run("change = loop.create_task(changes(KeyError('late')))");
  chain();
  run("update.cancel()\n"
      "until(lambda: change.done())\n");
  // The cancellation travels backwards from the update to the change, and since there is no
  // result, nothing is written.
  EXPECT_EQ(shown("(change.cancelled(), update.cancelled(), wrote)"), "(True, True, [])");

  // A change that fails after the update was cancelled leaves it cancelled.
  run("release = loop.create_future()\n"
      "update = loop.create_future()\n"
      "change = loop.create_task(changes(KeyError('late')))\n"
      "change.cancel = lambda *args: False\n");
  // The first cancellation also cancelled the future the task was waiting on, so `release` had to
  // be made anew. The replaced cancel() refuses, which lets this change run on and raise after its
  // update is gone.
  chain();
  // asyncio reports an exception nobody retrieved when the task is destroyed. Dropping the name
  // and collecting garbage forces that moment, so that a report, if there were one, would be in
  // loop.handled by the check below.
  run("update.cancel()\n"
      "release.set_result(None)\n"
      "until(lambda: change.done())\n"
      "loop.run_until_complete(asyncio.sleep(0))\n"
      "del change\n"
      "import gc\n"
      "gc.collect()\n");
  // Its exception was marked retrieved: asyncio reports nothing of it.
  EXPECT_EQ(shown("(update.cancelled(), loop.handled)"), "(True, [])");
}

// Runs a BodyTaskTable behind a Python function `current`, and counts the calls of
// asyncio.current_task to see when a lookup asks for the running task.
class BodyTaskTableTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    run("import asyncio\n"
        "asked = []\n"
        "real_current_task = asyncio.current_task\n"
        "def counting_current_task(*args):\n"
        "    asked.append(1)\n"
        "    return real_current_task(*args)\n"
        "asyncio.current_task = counting_current_task\n");
    bind("current", PyRef::steal(PyCFunction_NewEx(&current_definition, nullptr, nullptr)));
    table = new BodyTaskTable;
  }
  // asyncio.current_task is an attribute of a shared module, so the real function is put back
  // before the next test; otherwise the wrappers would pile up.
  void TearDown() override {
    delete table;
    run("asyncio.current_task = real_current_task");
    LoopTest::TearDown();
  }

  // A C function gets no fixture object, so this is static and reaches the table through the
  // static pointer. No entry for the running task gives None.
  static PyResult<PyRef> current(PyObject*, PyObject*) {
    std::optional<BodyRun> run = table->current_activation();
    if (!run) return PyRef::borrow(Py_None);
    // "K" reads an unsigned long long from the variable arguments, so the run number is cast to
    // exactly that type.
    return checked(Py_BuildValue("(OK)", run->activation.get(),
                                 static_cast<unsigned long long>(run->run)));
  }
  static inline PyMethodDef current_definition = {"current", method(entry<&current>), METH_NOARGS,
                                                  nullptr};
  static inline BodyTaskTable* table = nullptr;
};

// An entry belongs to one task, not to the loop: `body` and `other` run the same coroutine
// function, and only the remembered one finds an activation.
TEST_F(BodyTaskTableTest, TheCurrentBodyTaskIsFoundByItsTask) {
  run("async def inside():\n"
      "    return current()\n"
      "outside = current()\n");
  // An empty table answers without asking asyncio.
  EXPECT_EQ(shown("(outside, asked)"), "(None, [])");

  // Creating the tasks does not start them, so the entries can be added before either asks for its
  // activation.
  run("body = loop.create_task(inside())\nother = loop.create_task(inside())");
  PyRef body = eval("body");
  PyRef first = eval("'first activation'");
  PyRef second = eval("'second activation'");
  table->remember_task(body.get(), first.get(), 1);
  table->remember_task(body.get(), second.get(), 2);  // the same task: one entry, the latest
  run("results = loop.run_until_complete(asyncio.gather(body, other))");
  EXPECT_EQ(shown("results"), "[('second activation', 2), None]");

  table->forget_task(body.get());
  table->forget_task(body.get());  // no entry: nothing happens
  // Forgetting the only entry empties the table again, so even a lookup inside a running task must
  // not ask asyncio. `asked` is cleared first because the lookups above may have added to it.
  run("asked.clear()\nbody = loop.create_task(inside())\nlate = loop.run_until_complete(body)");
  EXPECT_EQ(shown("(late, asked)"), "(None, [])");
}

}  // namespace
}  // namespace quorl::py
