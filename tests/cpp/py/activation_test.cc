// Keys in one process, driven from Python on a loop of the test's own: the
// start of a key, its reads, a failure and its restart, the idle end, a
// release that hands queued messages on, and both exits of a system. The
// Python tests check what users see; these run the same roads under the
// sanitizers.
#include "loop_fixture.h"
#include "py/system/module_functions.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

class ActivationTest : public testing::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    for (auto [name, cell] : {std::pair{"ActorSystem", &actor_system_type},
                              std::pair{"Context", &context_type}}) {
      PyResult<PyTypeObject*> type = cell->get();
      ASSERT_TRUE(type.ok()) << take_error();
      bind(name, PyRef::borrow(reinterpret_cast<PyObject*>(type.value())));
    }
    bind("actor", PyRef::steal(PyCFunction_New(&actor_function, nullptr)));
    run("__name__ = 'activation_cases'\n"
        "import datetime, types\n"
        "package.Opaque = type('Opaque', (), {})\n"
        "ms = lambda count: datetime.timedelta(milliseconds=count)\n"
        "seen, observed, gates = [], [], {}\n"
        "async def body(ctx: Context[int, str]):\n"
        "    async for message in ctx.inbox:\n"
        "        seen.append((ctx.key, message))\n"
        "        if message.startswith('fail'):\n"
        "            raise ValueError(message)\n"
        "        if message in gates:\n"
        "            await gates[message].wait()\n"
        "worker = actor(body, initial=0, idle_after=ms(20),\n"
        "               backoff=types.SimpleNamespace(first=ms(1), limit=ms(4), factor=2.0))\n"
        "async def forever(ctx: Context[int, str]):\n"
        "    while True:\n"
        "        await asyncio.sleep(0.001)\n"
        "stubborn = actor(forever, initial=0)\n"
        "async def wait_for(condition):\n"
        "    while not condition():\n"
        "        await asyncio.sleep(0.001)\n"
        "def kinds():\n"
        "    return [event[0] for event in observed]\n");
  }

  void run_on_loop(const std::string& main) {
    run(main + "loop.run_until_complete(asyncio.wait_for(main(), 30))\n");
  }
};

TEST_F(ActivationTest, AKeyReadsFailsRestartsIdlesOutAndIsReleased) {
  run_on_loop(
      "async def main():\n"
      "    system = ActorSystem(observer=observed.append)\n"
      "    async with system:\n"
      "        ref = system.ref(worker, 'k')\n"
      "        for message in ('a', 'fail1', 'fail2', 'b'):\n"
      "            ref.tell(message)\n"
      "        await wait_for(lambda: kinds().count('ActivationEnded') == 1)\n"
      "        gates['hold'] = asyncio.Event()\n"
      "        ref.tell('hold')\n"
      "        await wait_for(lambda: seen[-1] == ('k', 'hold'))\n"
      "        ref.tell('next')\n"
      "        released = asyncio.ensure_future(system.release(worker, 'k'))\n"
      "        gates['hold'].set()\n"
      "        assert await released\n"
      "        await wait_for(lambda: seen[-1] == ('k', 'next'))\n");
  EXPECT_EQ(shown("seen"),
            "[('k', 'a'), ('k', 'fail1'), ('k', 'fail2'), ('k', 'b'), ('k', 'hold'), ('k', 'next')]");
  EXPECT_EQ(shown("kinds()"),
            "['ActivationStarted', 'ActivationFailed', 'ActivationFailed', 'ActivationEnded', "
            "'ActivationStarted', 'ActivationEnded', 'ActivationStarted', 'ActivationEnded']");
}

TEST_F(ActivationTest, ACleanExitDrainsAndAnExitByAnExceptionStopsAtOnce) {
  run_on_loop(
      "async def main():\n"
      "    system = ActorSystem(observer=observed.append, leave_timeout=ms(20))\n"
      "    async with system:\n"
      "        system.ref(stubborn, 's')\n"
      "        ref = system.ref(worker, 'k')\n"
      "        for message in ('a', 'b'):\n"
      "            ref.tell(message)\n"
      "    aborted = ActorSystem(observer=observed.append)\n"
      "    try:\n"
      "        async with aborted:\n"
      "            gates['hold'] = asyncio.Event()\n"
      "            other = aborted.ref(worker, 'j')\n"
      "            other.tell('hold')\n"
      "            other.tell('queued')\n"
      "            await wait_for(lambda: ('j', 'hold') in seen)\n"
      "            raise KeyError('j')\n"
      "    except KeyError:\n"
      "        pass\n"
      "    await wait_for(lambda: kinds().count('ActivationEnded') == 3)\n");
  EXPECT_EQ(shown("seen"), "[('k', 'a'), ('k', 'b'), ('j', 'hold')]");
  EXPECT_EQ(shown("[event[1][2] for event in observed if event[0] == 'MessageDropped']"),
            "['the key moved to another node', 'the node is shutting down']");
}

}  // namespace
}  // namespace quorl::py
