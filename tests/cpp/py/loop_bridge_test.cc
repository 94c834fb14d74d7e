// Awaited and Callback, driven by a real asyncio loop.
#include "interpreter.h"
#include "py/bridge/awaited.h"
#include "py/bridge/callback.h"
#include "py/bridge/stock_clock.h"
#include "py/binding/entry.h"

namespace quorl::py {
namespace {

using testing::InterpreterTest;

PyResult<PyRef> make_awaited(PyObject*, PyObject* future) {
  return create_awaited_object(PyRef::borrow(future));
}

// A Callback that appends the tuple of its arguments to `calls`, or raises
// ValueError when the first argument is "fail".
PyResult<PyRef> make_callback(PyObject*, PyObject* calls) {
  PyRef list = PyRef::borrow(calls);
  return create_callback_object([list = std::move(list)](PyObject* args) -> PyStatus {
    PyObject* first = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : nullptr;
    if (first != nullptr && PyUnicode_Check(first) &&
        PyUnicode_CompareWithASCIIString(first, "fail") == 0) {
      return raise_error(PyExc_ValueError, "the closure failed");
    }
    return checked_status(PyList_Append(list.get(), args));
  });
}

// The loop's time as the stock clock reads it, or None for a loop that
// does not keep asyncio's own clock.
PyResult<PyRef> stock_time(PyObject*, PyObject* loop) {
  if (!keeps_stock_clock(loop)) return PyRef::borrow(Py_None);
  QUORL_ASSIGN_OR_RETURN(double now, read_stock_clock(loop));
  return checked(PyFloat_FromDouble(now));
}

PyMethodDef make_awaited_definition = {"make_awaited", method(entry<&make_awaited>), METH_O,
                                       nullptr};
PyMethodDef make_callback_definition = {"make_callback", method(entry<&make_callback>), METH_O,
                                        nullptr};

PyMethodDef stock_time_definition = {"stock_time", method(entry<&stock_time>), METH_O, nullptr};

class LoopBridgeTest : public InterpreterTest {
 protected:
  void SetUp() override {
    InterpreterTest::SetUp();
    bind("make_awaited", PyRef::steal(PyCFunction_NewEx(&make_awaited_definition, nullptr, nullptr)));
    bind("make_callback",
         PyRef::steal(PyCFunction_NewEx(&make_callback_definition, nullptr, nullptr)));
    bind("stock_time", PyRef::steal(PyCFunction_NewEx(&stock_time_definition, nullptr, nullptr)));
    run("import asyncio, collections.abc\n"
        "loop = asyncio.new_event_loop()\n");
  }
  void TearDown() override {
    run("loop.close()");
    InterpreterTest::TearDown();
  }
};

TEST_F(LoopBridgeTest, AwaitGivesTheFuturesResult) {
  run("async def pending():\n"
      "    future = loop.create_future()\n"
      "    loop.call_soon(future.set_result, (1, 2))\n"
      "    return await make_awaited(future)\n"
      "async def done():\n"
      "    future = loop.create_future()\n"
      "    future.set_result('at once')\n"
      "    return await make_awaited(future)\n"
      "async def failed():\n"
      "    future = loop.create_future()\n"
      "    loop.call_soon(future.set_exception, KeyError('k'))\n"
      "    try:\n"
      "        await make_awaited(future)\n"
      "    except KeyError as error:\n"
      "        return repr(error)\n");
  // A tuple result arrives whole, not as the arguments of StopIteration.
  EXPECT_EQ(shown("loop.run_until_complete(pending())"), "(1, 2)");
  EXPECT_EQ(shown("loop.run_until_complete(done())"), "'at once'");
  EXPECT_EQ(shown("loop.run_until_complete(failed())"), "\"KeyError('k')\"");
  EXPECT_EQ(shown("isinstance(make_awaited(loop.create_future()), collections.abc.Awaitable)"),
            "True");
}

// The task is cancelled while it waits on the future, or before its first
// step, when the cancellation is thrown into the Awaited and the task never
// waited on the future.
TEST_F(LoopBridgeTest, CancellingTheAwaitingTaskCancelsTheFuture) {
  run("def cancelled(steps_first):\n"
      "    future = loop.create_future()\n"
      "    task = loop.create_task(make_awaited(future))\n"
      "    if steps_first:\n"
      "        loop.run_until_complete(asyncio.sleep(0))\n"
      "    task.cancel()\n"
      "    try:\n"
      "        loop.run_until_complete(task)\n"
      "    except asyncio.CancelledError:\n"
      "        pass\n"
      "    return task.cancelled(), future.cancelled()\n");
  EXPECT_EQ(shown("[cancelled(True), cancelled(False)]"), "[(True, True), (True, True)]");
}

TEST_F(LoopBridgeTest, StepsFollowTheCoroutineProtocol) {
  run("future = loop.create_future()\n"
      "awaited = make_awaited(future)\n"
      "first = awaited.send(5)\n");
  // The first step ignores a sent value; a pending future yields itself.
  EXPECT_EQ(shown("first is future"), "True");
  run("future.set_result('r')");
  EXPECT_EQ(shown("awaited.send(None)"), "StopIteration: r");

  // Closing before any step cancels the future; after a step it closes the
  // iterator and leaves the future as it is.
  run("unstepped = loop.create_future()\n"
      "make_awaited(unstepped).close()\n"
      "stepped = loop.create_future()\n"
      "awaited = make_awaited(stepped)\n"
      "next(awaited)\n"
      "closed = awaited.close()\n");
  EXPECT_EQ(shown("(unstepped.cancelled(), stepped.cancelled(), closed)"), "(True, False, None)");

  run("thrown_into = loop.create_future()\n"
      "awaited = make_awaited(thrown_into)\n");
  EXPECT_EQ(shown("awaited.throw(LookupError('thrown'))"), "LookupError: thrown");
  EXPECT_EQ(shown("thrown_into.cancelled()"), "True");
  EXPECT_EQ(shown("iter(awaited) is awaited and awaited.__await__() is awaited"), "True");
}

TEST_F(LoopBridgeTest, CallbackRunsItsClosureOnce) {
  run("calls = []\n"
      "callback = make_callback(calls)\n"
      "first = callback(1, 'two')\n"
      "second = callback(3)\n");
  EXPECT_EQ(shown("(calls, first, second)"), "([(1, 'two')], None, None)");

  run("callback = make_callback(calls)\n");
  EXPECT_EQ(shown("callback(key=1)"), "TypeError: Callback() got an unexpected keyword argument 'key'");
  EXPECT_EQ(shown("callback('fail')"), "ValueError: the closure failed");
  EXPECT_EQ(shown("callback('fail')"), "None");

  // The loop calls it as a done-callback, with the future.
  run("future = loop.create_future()\n"
      "future.add_done_callback(make_callback(calls))\n"
      "future.set_result(0)\n"
      "loop.run_until_complete(asyncio.sleep(0))\n");
  EXPECT_EQ(shown("calls[-1] == (future,)"), "True");
}

TEST_F(LoopBridgeTest, StockClockReadsTheLoopsOwnClockOrDefersToIt) {
  // Read between two reads of the loop's own, many times over: the same
  // clock, read the same way.
  run("def between(loop):\n"
      "    for _ in range(10000):\n"
      "        before = loop.time()\n"
      "        read = stock_time(loop)\n"
      "        after = loop.time()\n"
      "        if read is None or not before <= read <= after:\n"
      "            return (before, read, after)\n"
      "    return 'in order'\n");
  EXPECT_EQ(shown("between(loop)"), "'in order'");

  // Loops whose clock is not asyncio's own are not read.
  run("class OwnClock(asyncio.SelectorEventLoop):\n"
      "    def time(self):\n"
      "        return 5.0\n"
      "own = OwnClock()\n"
      "patched = asyncio.new_event_loop()\n"
      "patched.time = lambda: 7.0\n"
      "borrowed = asyncio.new_event_loop()\n"
      "borrowed.time = loop.time\n");
  EXPECT_EQ(shown("[stock_time(each) for each in (own, patched, borrowed)]"), "[None, None, None]");
  run("for each in (own, patched, borrowed): each.close()\n");

  // A time.monotonic replaced after the check is followed, and so is
  // asyncio's time module replaced.
  run("import time, types, asyncio.base_events as base_events\n"
      "genuine = time.monotonic\n"
      "time.monotonic = lambda: 11.0\n"
      "try:\n"
      "    read_replaced = stock_time(loop)\n"
      "finally:\n"
      "    time.monotonic = genuine\n"
      "base_events.time = types.SimpleNamespace(monotonic=lambda: 13.0)\n"
      "try:\n"
      "    module_replaced = stock_time(loop)\n"
      "finally:\n"
      "    base_events.time = time\n");
  EXPECT_EQ(shown("(read_replaced, module_replaced, between(loop))"), "(11.0, 13.0, 'in order')");
}

}  // namespace
}  // namespace quorl::py
