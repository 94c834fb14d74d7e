// Keys in one process, driven from Python on a loop of the test's own: the
// start of a key, its reads, a failure and its restart, the idle end, a
// release that hands queued messages on, a key that moved before its first
// round ended, both exits of a system, schedules,
// a change of behaviour and a key of a collection. The
// Python tests check what users see; these run the same roads under the
// sanitizers.
#include "loop_fixture.h"
#include "net/runtime/channel.h"
#include "net/runtime/worker_pool.h"
#include "py/bridge/inbox.h"
#include "py/cluster/cluster_node.h"
#include "py/delivery/cancellation.h"
#include "py/delivery/local_delivery.h"
#include "py/system/module_functions.h"
#include "py/system/module_types.h"
#include "py/system/system_record.h"
#include "py/types/actor_type.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// Gives each test a Python namespace with the native types bound by name and a few ready actors.
// Tests steer the bodies through gates, and judge them by seen, the messages bodies read, and
// observed, the events reported to the system's observer.
class ActivationTest : public testing::LoopTest {
 protected:
  // The base runs first: the script below uses asyncio and package, which are not bound here. A
  // failed ASSERT in SetUp makes googletest skip the test body, so no test runs with half of its
  // names.
  void SetUp() override {
    LoopTest::SetUp();
    for (auto [name, cell] : {std::pair{"ActorSystem", &actor_system_type},
                              std::pair{"Context", &context_type}, std::pair{"Ref", &ref_type}}) {
      PyResult<PyTypeObject*> type = cell->get();
      ASSERT_TRUE(type.ok()) << take_error();
      bind(name, PyRef::borrow(reinterpret_cast<PyObject*>(type.value())));
    }
    // PyCFunction_New returns a new reference, so it is handed over with steal, whereas the type
    // objects above are borrowed.
    bind("actor", PyRef::steal(PyCFunction_New(&actor_function, nullptr)));
    bind("nobody", PyRef::steal(PyCFunction_New(&nobody_function, nullptr)));
    // __name__ is set first because functions take their __module__ from it. The body of worker
    // notes a message before it fails or waits, so seen also holds the ones that were never
    // finished. A message whose text is a key of gates holds the body until that event is set,
    // which lets a test queue more behind it. stubborn never reads its inbox and never returns, so
    // it ends only when it is stopped from outside.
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

  // The text passed in must define an async main and end with a newline, since the call is
  // appended to it. The 30 second limit is what ends a hang: the wait_for helper of the fixture
  // polls without a limit.
  void run_on_loop(const std::string& main) {
    run(main + "loop.run_until_complete(asyncio.wait_for(main(), 30))\n");
  }
};

// The idle time of 20 ms ends the first activation after 'b'. The second is held inside 'hold'
// while 'next' queues up behind it, and the release is put on the loop before the gate opens, so
// 'next' is left for a third activation to read.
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
  // Each failing message appears once: after a failure the restarted body goes on with the next
  // message and does not read the failed one again.
  EXPECT_EQ(shown("seen"),
            "[('k', 'a'), ('k', 'fail1'), ('k', 'fail2'), ('k', 'b'), ('k', 'hold'), ('k', 'next')]");
  // A restart reports no new start, so the two failures fall between one start and one end. The
  // three start and end pairs are the idle end, the release, and the activation that read 'next'.
  EXPECT_EQ(shown("kinds()"),
            "['ActivationStarted', 'ActivationFailed', 'ActivationFailed', 'ActivationEnded', "
            "'ActivationStarted', 'ActivationEnded', 'ActivationStarted', 'ActivationEnded']");
}

// The first system leaves its block normally, the second by a KeyError while a body is held. The
// short leave_timeout is there for stubborn, whose body would never finish on its own. Three ends
// are awaited, one each for 's', 'k' and 'j', so taking a ref to 's' is enough to start it.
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
  // 'a' and 'b' were read although the block was left right after they were sent, while 'queued'
  // never reached the body of 'j'.
  EXPECT_EQ(shown("seen"), "[('k', 'a'), ('k', 'b'), ('j', 'hold')]");
  // Nothing was sent to 's' and 'k' read all it had, so both drops belong to 'j': 'hold', read but
  // not finished, and 'queued'.
  EXPECT_EQ(shown("[event[1][2] for event in observed if event[0] == 'MessageDropped']"),
            "['the node is shutting down', 'the node is shutting down']");
}

// Covers the ways an ask can end: a reply, a time-out, a cancellation while still queued, and the
// system going away. It also covers asks made from inside a body.
TEST_F(ActivationTest, AsksAreAnsweredTimeOutAreCancelledAndAreMadeByBodies) {
  // The texts steer answer: 'mute' is read but gets no reply, and a text in gates is held first.
  // Callers fill reply_to with nobody(), yet the reply reaches them, so ask puts its own address
  // in that field. delegate gets the mapped reply and the result of its coroutine back as ordinary
  // messages to itself.
  run("import dataclasses\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Ask:\n"
      "    text: str\n"
      "    reply_to: Ref[str]\n"
      "async def answer(ctx: Context[int, Ask]):\n"
      "    async for ask in ctx.inbox:\n"
      "        seen.append(ask.text)\n"
      "        if ask.text in gates:\n"
      "            await gates[ask.text].wait()\n"
      "        if ask.text != 'mute':\n"
      "            ask.reply_to.tell(ask.text.upper())\n"
      "answerer = actor(answer, initial=0)\n"
      // A type of its own name: one named like answerer would replace it, time-out and all.
      "async def answer_hastily(ctx: Context[int, Ask]):\n"
      "    await answer(ctx)\n"
      "hasty = actor(answer_hastily, initial=0, ask_timeout=ms(10))\n"
      "async def delegate(ctx: Context[int, str]):\n"
      "    async for message in ctx.inbox:\n"
      "        if message == 'go':\n"
      "            ctx.ask(target, Ask('relayed', nobody()), lambda text: 'got ' + text)\n"
      "            ctx.to_self(asyncio.sleep(0, 'slept'))\n"
      "        else:\n"
      "            seen.append(message)\n"
      "delegator = actor(delegate, initial=0)\n");
  // target must be global because delegate looks it up by name. The cancelled ask waits in the
  // queue behind 'hold', and the poll of _queued makes sure it is there before it is cancelled.
  // The last wait counts two 'mute' since the ask that timed out left the first, and the block is
  // then left with that ask open.
  run_on_loop(
      "async def main():\n"
      "    global target\n"
      "    system = ActorSystem(observer=observed.append)\n"
      "    async with system:\n"
      "        target = system.ref(answerer, 'k')\n"
      "        assert await target.ask(Ask('hi', nobody())) == 'HI'\n"
      "        try:\n"
      "            await system.ref(hasty, 'h').ask(Ask('mute', nobody()))\n"
      "        except TimeoutError:\n"
      "            seen.append('timed out')\n"
      "        gates['hold'] = asyncio.Event()\n"
      "        target.tell(Ask('hold', nobody()))\n"
      "        cancelled = asyncio.ensure_future(target.ask(Ask('cancelled', nobody())))\n"
      "        await wait_for(lambda: system._queued(answerer, 'k') == 1)\n"
      "        await asyncio.sleep(0)\n"
      "        cancelled.cancel()\n"
      "        gates['hold'].set()\n"
      "        system.ref(delegator, 'd').tell('go')\n"
      "        await wait_for(lambda: len(seen) == 7)\n"
      "        pending = asyncio.ensure_future(target.ask(Ask('mute', nobody())))\n"
      "        await wait_for(lambda: seen.count('mute') == 2)\n"
      "    try:\n"
      "        await pending\n"
      "    except Exception as error:\n"
      "        seen.append(type(error).__name__)\n");
  // 'cancelled' appears nowhere in seen: the request was dropped before the body could read it.
  EXPECT_EQ(shown("seen[:4]"), "['hi', 'mute', 'timed out', 'hold']");
  // Sorted because the order is not fixed: 'slept' comes from a coroutine of its own and may land
  // before or after the relayed ask and its reply.
  EXPECT_EQ(shown("sorted(seen[4:7])"), "['got RELAYED', 'relayed', 'slept']");
  // An ask still open when its system exits fails with Unavailable instead of waiting for ever.
  EXPECT_EQ(shown("seen[7:]"), "['mute', 'Unavailable']");
}

// Calls the native functions directly, without entering an ActorSystem, to reach the case where a
// cancellation overtakes the request it is for. The table of such cancellations must not grow
// without end, so an entry goes when its request arrives, or by expiry.
TEST_F(ActivationTest, ACancellationThatComesFirstDropsItsRequestUntilItExpires) {
  auto system = std::make_shared<SystemRecord>(SystemOptions{}, NodeId{}, eval("observed.append"),
                                               PyRef(), nullptr);
  // Set by hand, since no Python code enters this system and gives it a loop.
  system->loop_slot.with([&](PyRef& loop) { loop = eval("loop"); });
  // The two requests differ in their number alone, so the table has to tell them apart by it.
  const RequestRef first = RequestTarget{NodeId{}, 1};
  const RequestRef second = RequestTarget{NodeId{}, 2};
  ASSERT_TRUE(cancel_request(system, "app:Nobody", "k", first).ok()) << take_error();
  ASSERT_TRUE(cancel_request(system, "app:Nobody", "k", second).ok()) << take_error();
  // The ASSERT inside returns from the lambda and not from the test, so a wrong size is reported
  // while the lines below still run.
  system->cancelled_requests.with([&](CancelledRequests& table) {
    ASSERT_EQ(table.size(), 2u);
    table[second] = 0;  // long expired
  });
  // The payload c0 is a MessagePack nil, and nothing decodes it here because the type is unknown.
  // std::get would throw if the reference held something other than a RequestTarget.
  auto deliver = [&](const RequestRef& reply) {
    return deliver_local(system, command::Deliver{"app:Nobody", "k", {0xc0},
                                                  std::get<RequestTarget>(reply), {}});
  };
  // The cancelled request is dropped unanswered; the expired cancellation
  // lets its request through, to be refused as one of a type this system
  // does not have. Both entries are gone.
  ASSERT_TRUE(deliver(first).ok()) << take_error();
  ASSERT_TRUE(deliver(second).ok()) << take_error();
  // Empty covers both roads: the entry of first was used up by its request, and that of second was
  // removed as expired when its request came.
  EXPECT_TRUE(system->cancelled_requests.with([](CancelledRequests& table) { return table.empty(); }));
  // Neither the dropped request nor the refused one is reported to the observer.
  EXPECT_EQ(shown("observed"), "[]");
  // A later cancellation purges what expired before it.
  system->cancelled_requests.with([&](CancelledRequests& table) { table[first] = 0; });
  ASSERT_TRUE(cancel_request(system, "app:Nobody", "k", second).ok()) << take_error();
  // The sum tells which entries are left: first counts 1 and second 2, so 2 means second alone,
  // and 3 would mean that the expired first was not purged.
  EXPECT_EQ(system->cancelled_requests.with([&](CancelledRequests& table) {
              return table.count(first) + 2 * table.count(second);
            }),
            2u);
}

// The body of the counter is just pass, so the answers to Add and Get cannot come from it: the
// module and qualified name it is given mark it as the collection's own type, and must be set
// before actor is called. planner notes a tick before counting, so the count of 2 includes the one
// in hand. It cancels the schedule before it becomes other, or later ticks would go to follower.
TEST_F(ActivationTest, SchedulesFireABodyBecomesAnotherTypeAndACollectionKeyCounts) {
  run_on_loop(
      "import dataclasses\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Add:\n"
      "    delta: int\n"
      "    reply_to: Ref[None]\n"
      "@dataclasses.dataclass(frozen=True)\n"
      "class Get:\n"
      "    reply_to: Ref[int]\n"
      "async def counter_body(ctx: Context[int, Add | Get]):\n"
      "    pass\n"
      "counter_body.__module__, counter_body.__qualname__ = 'quorl.collections', 'counter.actor'\n"
      "counter = actor(counter_body, initial=0)\n"
      "async def planner(ctx: Context[int, str]):\n"
      "    async for message in ctx.inbox:\n"
      "        seen.append(('planner', message))\n"
      "        if message == 'start':\n"
      "            await ctx.schedule('tick', ms(0), ms(5), 'tick')\n"
      "        elif message == 'tick' and seen.count(('planner', 'tick')) == 2:\n"
      "            await ctx.schedules['tick'].cancel()\n"
      "            await ctx.become(other, 7)\n"
      "async def follower(ctx: Context[int, str]):\n"
      "    async for message in ctx.inbox:\n"
      "        seen.append(('follower', message, ctx.state.value))\n"
      "planned = actor(planner, initial=0)\n"
      "other = actor(follower, initial=0)\n"
      "async def main():\n"
      "    async with ActorSystem(observer=observed.append) as system:\n"
      "        ref = system.ref(planned, 'k')\n"
      "        ref.tell('start')\n"
      "        await wait_for(lambda: seen.count(('planner', 'tick')) == 2)\n"
      "        ref.tell('after')\n"
      "        await wait_for(lambda: ('follower', 'after', 7) in seen)\n"
      "        numbers = system.ref(counter, 'c')\n"
      "        await asyncio.gather(*(numbers.ask(Add(2, nobody())) for _ in range(3)))\n"
      "        seen.append(await numbers.ask(Get(nobody())))\n");
  // Exactly two ticks show that the cancel took effect. 'after' is read by follower with the state
  // 7 given to become, and 6 is three additions of 2, all awaited before the Get.
  EXPECT_EQ(shown("seen"),
            "[('planner', 'start'), ('planner', 'tick'), ('planner', 'tick'), "
            "('follower', 'after', 7), 6]");
}

// A key of a system with a node, started with a state and asked once, whose
// first round the node ends because the key moved to another owner: no
// body read the ask, so the loop returns the Start with its state and the
// ask to its node with the untrack, in order, for the new owner, rather
// than answer the ask Unreached.
TEST_F(ActivationTest, AKeyThatMovesBeforeItsFirstRoundEndsRoutesItsStartAndAsksAgain) {
  // Named apart, not bound as a pair: clang 14 lambdas cannot capture structured bindings.
  auto channel = make_channel<NodeCommand>();
  auto& commands = channel.first;
  auto& received = channel.second;
  NodeId self{"10.0.0.1:7000", {}};
  NodeId asker{"10.0.0.2:7000", {}};
  auto system = std::make_shared<SystemRecord>(SystemOptions{}, self, eval("lambda event: None"), PyRef(), nullptr);
  system->loop_slot.with([&](PyRef& loop) { loop = eval("loop"); });
  // The handle gets the sending end of the channel and the test keeps the receiving end, so the
  // test plays the node: it sees each command and decides the answer.
  system->node_slot.with([&](std::optional<NodeHandle>& slot) {
    slot.emplace(self, std::move(commands), nullptr, nullptr, 4194304);
  });
  auto waker = open_inbox(eval("loop").get());
  ASSERT_TRUE(waker.ok()) << take_error();
  auto pool = WorkerPool::start(1);
  ASSERT_TRUE(pool.ok());
  auto node = std::make_shared<ClusterNode>(pool.value(), waker.value());
  system->cluster_node.with([&](std::shared_ptr<ClusterNode>& held) { held = node; });
  PyRef worker = eval("worker");
  auto type = actor_type_of(worker.get());
  ASSERT_TRUE(type.ok()) << take_error();
  // The type must be known before anything is delivered; the deliveries for app:Nobody above show
  // that a message for an unknown type is refused.
  learn_actor_type(*system, worker.get(), type.value());
  const std::string actor = type.value()->name;

  // Encoded to fit the type of worker: 05 is the integer 5, its state, and a2 followed by two
  // letters is the text 'hi', its message.
  const Bytes state{0x05};
  const Bytes message{0xa2, 'h', 'i'};
  const RequestTarget reply{asker, 7};
  // The Start goes first and the ask second, and the same order is expected back at the end.
  ASSERT_TRUE(deliver_local(system, Command(command::Start{actor, "k", state})).ok()) << take_error();
  // From another node, which numbered it: routed again, it keeps its
  // sender and number.
  const command::Deliver delivered{actor, "k", message, reply, {}, 3, asker};
  ASSERT_TRUE(deliver_local(system, Command(delivered)).ok()) << take_error();

  // What the loop sends its node, while it runs.
  std::vector<NodeCommand> sent;
  // Each turn runs the loop for about a millisecond and then empties the channel into sent. After
  // 3000 turns it gives up without failing, so the caller has to assert that what it waited for
  // came.
  auto run_until = [&](auto done) {
    for (int turn = 0; turn < 3000 && !done(); ++turn) {
      run("loop.run_until_complete(asyncio.sleep(0.001))\n");
      while (std::optional<NodeCommand> command = received.try_recv()) sent.push_back(std::move(*command));
    }
  };
  std::optional<node_command::ActivateKey> activate;
  // Takes the first ActivateKey and moves it out of sent, because the answer it carries is needed
  // after sent is cleared.
  run_until([&] {
    for (NodeCommand& command : sent) {
      if (auto* found = std::get_if<node_command::ActivateKey>(&command); found && !activate) {
        activate = std::move(*found);
      }
    }
    return activate.has_value();
  });
  ASSERT_TRUE(activate);
  // From here on sent holds just what follows the refusal, so the search for an Answer below
  // covers the time after it. The refusal is of kind Fenced, which tells the loop that another
  // owner has the key.
  sent.clear();
  (void)std::move(activate->answer)
      .send(WriteFailure{WriteFailure::Kind::Fenced, actor + "/k moved to another owner"});

  std::optional<node_command::UntrackActivation> untracked;
  run_until([&] {
    for (NodeCommand& command : sent) {
      if (auto* untrack = std::get_if<node_command::UntrackActivation>(&command)) untracked = std::move(*untrack);
    }
    return untracked.has_value();
  });
  // The streamed text is evaluated only when the check fails, which is when answer is not null, so
  // the null case never reaches answer->outcome.
  for (const NodeCommand& command : sent) {
    const auto* answer = std::get_if<node_command::Answer>(&command);
    EXPECT_EQ(answer, nullptr) << "the ask was answered, with outcome " << answer->outcome.index();
  }
  ASSERT_TRUE(untracked);
  // An ASSERT, because the next lines index the queue and must not run on a shorter one.
  ASSERT_EQ(untracked->queue.size(), 2u);
  EXPECT_EQ(untracked->queue[0], Command(command::Start{actor, "k", state}));
  // Compares the whole command, so the reply target, the number 3 and the sender asker must all
  // have survived the way through the activation.
  EXPECT_EQ(untracked->queue[1], Command(delivered));
  // Once the key is handed back the system must keep no activation for it, or later messages would
  // find one that has ended.
  EXPECT_FALSE(system->find_activation(actor, "k"));
}

}  // namespace
}  // namespace quorl::py
