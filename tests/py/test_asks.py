"""Asks in one process: answers and the exceptions that stand for failures, time-outs, ask
cycles, cancellation, asks made by bodies, senders that wait for room, and the asks a
stopping system leaves unanswered."""

import asyncio
import dataclasses
import gc
import time
import weakref
from datetime import timedelta

import pytest
from actor_testing import Recorder, entity_ref, run, until

from quorl import (
    ActorFailed,
    ActorSystem,
    Context,
    MailboxFull,
    NotStarted,
    ReentrancyError,
    Ref,
    Unavailable,
    UnknownActor,
    actor,
    nobody,
)

seen: list = []
gates: dict[str, asyncio.Event] = {}
peers: dict[str, Ref] = {}


@pytest.fixture(autouse=True)
def fresh_sinks():
    for shared in (seen, gates, peers):
        shared.clear()


@dataclasses.dataclass(frozen=True)
class Ask:
    text: str
    reply_to: Ref[str]


@dataclasses.dataclass(frozen=True)
class Note:
    text: str


# A body's own exception class that has the name Unavailable.
OwnUnavailable = type("Unavailable", (Exception,), {})


@actor(initial=0)
async def answerer(ctx: Context[int, Ask]) -> None:
    async for ask in ctx.inbox:
        seen.append(ask.text)
        if ask.text in gates:
            await gates[ask.text].wait()
        if ask.text == "fail":
            raise ValueError("bad")
        if ask.text == "unavailable":
            raise OwnUnavailable("not now")
        if ask.text == "answer then fail":
            ask.reply_to.tell("answered")
            raise ValueError("after")
        if ask.text == "ignore":
            continue
        if ask.text == "reply ref":
            ask.reply_to.tell(repr(ask.reply_to))
            continue
        ask.reply_to.tell(ask.text.upper())


def test_answers_and_the_exceptions_of_failures():
    async def main():
        async with ActorSystem() as system:
            ref = system.ref(answerer, "k")
            assert await ref.ask(Ask("reply ref", nobody())) == "Ref(reply 0 to local)"
            assert await ref.ask(Ask("hi", nobody())) == "HI"
            with pytest.raises(ActorFailed) as failed:
                await ref.ask(Ask("fail", nobody()))
            with pytest.raises(Unavailable) as unavailable:
                await ref.ask(Ask("unavailable", nobody()))
            assert await ref.ask(Ask("answer then fail", nobody())) == "answered"
            return failed.value, unavailable.value

    failed, unavailable = run(main())
    name = answerer.name
    assert str(failed) == f"{name}/k raised ValueError: bad"
    assert (failed.actor, failed.key, failed.error, failed.message) == (name, "k", "ValueError", "bad")
    assert not any(hasattr(ActorFailed, field) for field in ("actor", "key", "error", "message"))
    assert repr(failed.__cause__) == "ValueError('bad')"
    # The text of the body's own Unavailable is the reason.
    assert str(unavailable) == f"{name}/k did not finish the message: not now"


@actor(initial=0, mailbox=1)
async def bounded(ctx: Context[int, Ask]) -> None:
    await answerer.body(ctx)


@actor
async def never_started(ctx: Context[int, Ask]) -> None:
    await answerer.body(ctx)


def test_refused_asks_raise_their_exceptions():
    async def main():
        async with ActorSystem() as system:
            unknown = entity_ref(system, "nowhere:Nobody", "k", Ask)
            with pytest.raises(UnknownActor, match="^the owner of nowhere:Nobody/k does not have the type nowhere:Nobody$"):
                await unknown.ask(Ask("x", nobody()))
            system._learn(never_started)
            with pytest.raises(NotStarted, match=f"^{never_started.name}/k was not started$"):
                await entity_ref(system, never_started.name, "k", Ask).ask(Ask("x", nobody()))
            gates["hold"] = asyncio.Event()
            full = system.ref(bounded, "k")
            full.tell(Ask("hold", nobody()))
            await until(lambda: "hold" in seen)
            queued = asyncio.ensure_future(full.ask(Ask("queued", nobody())))
            await asyncio.sleep(0)
            with pytest.raises(MailboxFull, match=f"^the mailbox of {bounded.name}/k is full$"):
                await full.ask(Ask("refused", nobody()))
            gates["hold"].set()
            assert await queued == "QUEUED"
            with pytest.raises(RuntimeError, match="^nobody is asked: this ref reaches nothing$"):
                nobody().ask(Ask("x", nobody()))
            with pytest.raises(TypeError, match=r"^Note\(text='x'\) has no reply_to to answer to; a message sent by ask is an Askable$"):
                entity_ref(system, never_started.name, "k", Note).ask(Note("x"))
        with pytest.raises(RuntimeError, match="^the system has stopped$"):
            full.ask(Ask("late", nobody()))

    run(main())


@actor(initial=0, ask_timeout=timedelta(milliseconds=20))
async def slow(ctx: Context[int, Ask]) -> None:
    async for ask in ctx.inbox:
        seen.append(ask.text)
        if ask.text in gates:
            await gates[ask.text].wait()
        await asyncio.sleep(0.05)
        ask.reply_to.tell("late")


def test_an_ask_times_out_after_its_types_ask_timeout():
    async def main():
        async with ActorSystem(ask_timeout=timedelta(hours=1)) as system:
            ref = system.ref(slow, "k")
            # The text names the key asked and how long the ask waited.
            with pytest.raises(
                TimeoutError,
                match=f"^the answer did not arrive in time: {slow.name}/k did not answer within 0.02 s$",
            ):
                await ref.ask(Ask("a", nobody()))
            # The late answer finds nothing waiting for it.
            await asyncio.sleep(0.1)

    run(main())
    assert seen == ["a"]


@actor(initial=0, ask_timeout=timedelta(seconds=1))
async def hurried(ctx: Context[int, Ask]) -> None:
    async for ask in ctx.inbox:
        seen.append(ask.text)


def test_asks_time_out_each_at_its_time_on_a_loop_with_a_clock_of_its_own():
    advanced = [1000.0]

    def loop_of_its_own_clock():
        # The stock loop schedules its timers by its `time`, replaced here; uvloop keeps a clock
        # of its own.
        loop = asyncio.SelectorEventLoop()
        loop.time = lambda: time.monotonic() + advanced[0]
        return loop

    async def main():
        async with ActorSystem(ask_timeout=timedelta(seconds=20)) as system:
            ref = system.ref(answerer, "k")
            assert await ref.ask(Ask("x", nobody())) == "X"
            # Due before the answered ask's time.
            early = asyncio.ensure_future(system.ref(hurried, "h").ask(Ask("h0", nobody())))
            await until(lambda: "h0" in seen)
            advanced[0] += 1.5
            await until(early.done)
            first = asyncio.ensure_future(ref.ask(Ask("ignore", nobody())))
            await until(lambda: "ignore" in seen)
            advanced[0] += 5
            second = asyncio.ensure_future(ref.ask(Ask("ignore", nobody())))
            # Answered asks, many more than those still waiting.
            answers = await asyncio.gather(*(ref.ask(Ask(f"x{i}", nobody())) for i in range(300)))
            assert answers == [f"X{i}" for i in range(300)]
            advanced[0] += 16
            await until(first.done)
            # Due before `second`, though asked after it.
            short = asyncio.ensure_future(system.ref(hurried, "h").ask(Ask("h", nobody())))
            await until(lambda: "h" in seen)
            await asyncio.sleep(0.05)
            assert not second.done() and not short.done()
            advanced[0] += 1.5
            await until(short.done)
            assert not second.done()
            advanced[0] += 5
            await until(second.done)
            for asked in (early, first, second, short):
                with pytest.raises(TimeoutError, match="^the answer did not arrive in time: "):
                    asked.result()

    # The clock moves 29 s in all: the run's own limit allows for that.
    run(main(), loop_factory=loop_of_its_own_clock, timeout=120)


class OffsetClockLoop(asyncio.SelectorEventLoop):
    """A loop whose class keeps a clock of its own."""

    def __init__(self, offset):
        super().__init__()
        self.offset = offset

    def time(self):
        return super().time() + self.offset


@pytest.mark.parametrize("replaced", ["by its class", "on the loop", "as time.monotonic"])
def test_asks_time_out_by_the_clock_the_loop_reads_however_it_was_replaced(replaced, monkeypatch):
    monotonic = time.monotonic

    def loop_factory(offset):
        if replaced == "by its class":
            return lambda: OffsetClockLoop(offset)
        if replaced == "on the loop":

            def own_clock_loop():
                loop = asyncio.new_event_loop()
                loop.time = lambda: monotonic() + offset
                return loop

            return own_clock_loop
        monkeypatch.setattr(time, "monotonic", lambda: monotonic() + offset)
        return None

    # A clock read anywhere but from the loop would time the first ask out at once, and
    # the second one 1,000 s late.
    async def clock_ahead():
        gates["late"] = asyncio.Event()
        async with ActorSystem(ask_timeout=timedelta(seconds=20)) as system:
            asked = asyncio.ensure_future(system.ref(answerer, "k").ask(Ask("late", nobody())))
            await asyncio.sleep(0.2)
            gates["late"].set()
            assert await asked == "LATE"

    async def clock_behind():
        gates["never"] = asyncio.Event()
        async with ActorSystem() as system:
            with pytest.raises(TimeoutError, match="^the answer did not arrive in time: "):
                await system.ref(slow, "k").ask(Ask("never", nobody()))

    run(clock_ahead(), loop_factory=loop_factory(1000.0))
    run(clock_behind(), loop_factory=loop_factory(-1000.0))


class RecordingLoop(asyncio.SelectorEventLoop):
    """A loop whose class replaces call_soon with one that records each callback."""

    def __init__(self):
        super().__init__()
        self.soon = []

    def call_soon(self, callback, *args, context=None):
        self.soon.append(callback)
        return super().call_soon(callback, *args, context=context)


@pytest.mark.parametrize("replaced", ["by its class", "on the loop", "checked in debug mode"])
def test_an_answer_wakes_its_asker_through_a_call_soon_the_loop_replaces(replaced):
    def recording_loop():
        if replaced == "by its class":
            return RecordingLoop()
        # The debug check is the stock loop's.
        debug = replaced == "checked in debug mode"
        loop = asyncio.SelectorEventLoop() if debug else asyncio.new_event_loop()
        loop.soon = []
        if replaced == "on the loop":
            stock = loop.call_soon

            def call_soon(callback, *args, context=None):
                loop.soon.append(callback)
                return stock(callback, *args, context=context)

            loop.call_soon = call_soon
        else:
            # In debug mode call_soon checks each callback it is given.
            loop.set_debug(True)
            check = loop._check_callback

            def check_callback(callback, method):
                loop.soon.append(callback)
                return check(callback, method)

            loop._check_callback = check_callback
        return loop

    async def main():
        async with ActorSystem() as system:
            loop = asyncio.get_running_loop()
            asker = asyncio.current_task()
            loop.soon.clear()
            assert await system.ref(answerer, "k").ask(Ask("x", nobody())) == "X"
            assert [callback for callback in loop.soon if getattr(callback, "__self__", None) is asker]

    run(main(), loop_factory=recording_loop)


@actor(initial=0, idle_after=timedelta(milliseconds=100))
async def idles(ctx: Context[int, Note]) -> None:
    async for note in ctx.inbox:
        seen.append(note.text)


def test_deadlines_follow_a_clock_the_loop_takes_after_the_system_was_entered():
    async def main():
        async with ActorSystem(ask_timeout=timedelta(milliseconds=100)) as system:
            monotonic = time.monotonic
            asyncio.get_running_loop().time = lambda: monotonic() - 1000.0
            gates["never"] = asyncio.Event()
            with pytest.raises(TimeoutError, match="^the answer did not arrive in time"):
                await asyncio.wait_for(system.ref(slow, "k").ask(Ask("never", nobody())), 5)
            system.ref(idles, "k").tell(Note("once"))
            await until(lambda: "once" in seen)
            await until(lambda: [activation.actor for activation in system.activations()] == [slow.name], 5)
            gates["never"].set()

    run(main())


@actor(initial=0)
async def cycle_a(ctx: Context[int, Ask]) -> None:
    async for ask in ctx.inbox:
        ask.reply_to.tell(await peers["b"].ask(Ask("from a", nobody())))


@actor(initial=0)
async def cycle_b(ctx: Context[int, Ask]) -> None:
    async for ask in ctx.inbox:
        seen.append(ctx.system._chain())
        try:
            answer = await peers["a"].ask(Ask("from b", nobody()))
        except ReentrancyError as error:
            answer = str(error)
        ask.reply_to.tell(answer)


@actor(initial=0)
async def asks_itself(ctx: Context[int, Ask]) -> None:
    async for ask in ctx.inbox:
        if ask.text == "outer":
            try:
                await ctx.self.ask(Ask("inner", nobody()))
            except ReentrancyError as error:
                ask.reply_to.tell(str(error))
        else:
            ask.reply_to.tell("read")


def test_an_ask_that_closes_a_cycle_of_waiting_bodies_is_refused():
    async def main():
        async with ActorSystem() as system:
            peers["a"], peers["b"] = system.ref(cycle_a, "a"), system.ref(cycle_b, "b")
            assert system._chain() == []
            cycle = await peers["a"].ask(Ask("start", nobody()))
            itself = await system.ref(asks_itself, "me").ask(Ask("outer", nobody()))
            return cycle, itself

    cycle, itself = run(main())
    a, b = f"{cycle_a.name}/a", f"{cycle_b.name}/b"
    assert cycle == f"ask cycle {a} -> {b} -> {a}: the first key waits for this answer and would never read it"
    assert seen == [[a, b]]
    me = f"{asks_itself.name}/me"
    assert itself == f"ask cycle {me} -> {me}: the first key waits for this answer and would never read it"


def test_a_cancelled_ask_is_taken_out_of_the_mailbox():
    async def main():
        async with ActorSystem() as system:
            ref = system.ref(answerer, "k")
            gates["hold"] = asyncio.Event()
            ref.tell(Ask("hold", nobody()))
            await until(lambda: "hold" in seen)
            cancelled = asyncio.ensure_future(ref.ask(Ask("cancelled", nobody())))
            kept = asyncio.ensure_future(ref.ask(Ask("kept", nobody())))
            await until(lambda: system._queued(answerer, "k") == 2)
            cancelled.cancel()
            await asyncio.sleep(0)
            assert system._queued(answerer, "k") == 1
            gates["hold"].set()
            assert await kept == "KEPT"
            assert system._queued(answerer, "nobody-here") is None
            # A cancellation that reaches the key after its answer changes nothing.
            answered = await system.ref(answerer, "k").ask(Ask("reply ref", nobody()))
            assert system._cancel(answerer, "k", nobody()) is None
            return answered

    run(main())
    assert seen == ["hold", "kept", "reply ref"]


@actor(initial=0)
async def delegator(ctx: Context[int, str]) -> None:
    async for message in ctx.inbox:
        if message == "go":
            ctx.ask(peers["target"], Ask("hi", nobody()), lambda answer: f"mapped {answer}")
            ctx.ask(peers["slow"], Ask("x", nobody()), str, failed=lambda error: f"failed {type(error).__name__}")
            ctx.ask(peers["slow"], Ask("y", nobody()), str)
            ctx.to_self(asyncio.sleep(0, "slept"))
            ctx.to_self(asyncio.sleep(0, 42))
        else:
            seen.append(message)


def test_a_body_hands_asks_and_work_off_and_reads_what_came_of_them():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder) as system:
            peers["target"] = system.ref(answerer, "t")
            peers["slow"] = system.ref(slow, "s")
            # The slow key is busy until both asks have timed out: each waits in its mailbox
            # when its time-out fires, however far apart the two fire.
            gates["hold"] = asyncio.Event()
            peers["slow"].tell(Ask("hold", nobody()))
            await until(lambda: "hold" in seen)
            system.ref(delegator, "d").tell("go")
            await until(lambda: len(told()) == 3 and len(recorder.dropped()) == 2)
            gates["hold"].set()

    def told():
        return [entry for entry in seen if entry.startswith(("mapped", "failed", "slept"))]

    run(main())
    assert sorted(told()) == ["failed TimeoutError", "mapped HI", "slept"]
    # The asks that timed out were cancelled at their key, whose body never read them.
    assert "x" not in seen and "y" not in seen
    slow_ref = f"Ref({slow.name}/s)"
    assert sorted(recorder.dropped()) == sorted([
        (
            "d",
            f"the ask to {slow_ref} raised TimeoutError: the answer did not arrive in time: "
            f"{slow.name}/s did not answer within 0.02 s",
        ),
        ("d", f"expected str, got int: {delegator.name} reads str"),
    ])


@actor(initial=0, mailbox=1, on_full="wait")
async def waiting(ctx: Context[int, Ask]) -> None:
    await answerer.body(ctx)


def test_senders_that_wait_for_room_are_sent_again_when_it_frees():
    async def main():
        async with ActorSystem() as system:
            ref = system.ref(waiting, "k")
            gates["hold"] = asyncio.Event()
            ref.tell(Ask("hold", nobody()))
            await until(lambda: "hold" in seen)
            asks = [asyncio.ensure_future(ref.ask(Ask(f"m{i}", nobody()))) for i in range(4)]
            await until(lambda: system._queued(waiting, "k") == 1)
            gates["hold"].set()
            return await asyncio.gather(*asks)

    assert run(main()) == ["M0", "M1", "M2", "M3"]


def test_asks_still_waiting_when_the_system_stops_fail():
    async def main():
        async with ActorSystem() as system:
            ignored = asyncio.ensure_future(system.ref(answerer, "k").ask(Ask("ignore", nobody())))
            await until(lambda: "ignore" in seen)
        with pytest.raises(Unavailable, match=f"^the system stopped before {answerer.name}/k answered$"):
            await ignored

    run(main())


@actor(initial=0)
async def leaves_work_behind(ctx: Context[int, str]) -> None:
    async for message in ctx.inbox:
        ctx.to_self(asyncio.sleep(3600, "never"))
        seen.append(message)


def test_work_still_running_when_the_system_stops_is_cancelled_and_tells_nothing():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder) as system:
            system.ref(leaves_work_behind, "k").tell("go")
            await until(lambda: seen)
        await asyncio.sleep(0)
        return [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]

    assert run(main()) == []
    assert recorder.dropped() == []


def test_an_awaited_ask_cannot_be_awaited_or_stepped_again():
    reused = "cannot reuse already awaited coroutine"

    async def main():
        async with ActorSystem() as system:
            asked = system.ref(answerer, "k").ask(Ask("once", nobody()))
            assert await asked == "ONCE"

            async def again():
                return await asked

            with pytest.raises(RuntimeError, match=reused):
                await asyncio.create_task(again())
            for step in (lambda: asked.send(None), lambda: asked.throw(ValueError("x"))):
                with pytest.raises(RuntimeError, match=reused):
                    step()
            assert asked.close() is None

            # Likewise once it ended in an exception.
            failed = system.ref(answerer, "k").ask(Ask("fail", nobody()))
            with pytest.raises(ActorFailed):
                await failed
            with pytest.raises(RuntimeError, match=reused):
                failed.send(None)

    run(main())


def test_an_ask_given_up_by_hand_leaves_the_mailbox_and_cannot_run_again():
    reused = "cannot reuse already awaited coroutine"

    async def main():
        async with ActorSystem() as system:
            ref = system.ref(answerer, "k")
            gates["hold"] = asyncio.Event()
            ref.tell(Ask("hold", nobody()))
            await until(lambda: "hold" in seen)
            for stepped in (False, True):
                for give_up in ("close", "throw"):
                    asked = ref.ask(Ask(f"{give_up} {stepped}", nobody()))
                    await until(lambda: system._queued(answerer, "k") == 1)
                    # Nothing of a future shows on it while no task waits on it.
                    assert not asyncio.isfuture(asked) and not hasattr(asked, "result")
                    if stepped:
                        asked.send(None)
                    if give_up == "close":
                        assert asked.close() is None
                    else:
                        with pytest.raises(ValueError, match="^given up$"):
                            asked.throw(ValueError("given up"))
                    await until(lambda: system._queued(answerer, "k") == 0)
                    with pytest.raises(RuntimeError, match=reused):
                        asked.send(None)
                    assert not hasattr(asked, "result")
            gates["hold"].set()
            return await ref.ask(Ask("after", nobody()))

    assert run(main()) == "AFTER"
    assert seen == ["hold", "after"]


def test_asks_given_up_by_their_callers_leave_every_other_ask_its_own_answer():
    async def main():
        async with ActorSystem() as system:
            gates["hold"] = asyncio.Event()
            held = system.ref(answerer, "held")
            held.tell(Ask("hold", nobody()))
            await until(lambda: "hold" in seen)
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(held.ask(Ask("given up", nobody())), 0.01)
            refs = [system.ref(answerer, f"k{i}") for i in range(3)]
            # More asks at once than the system keeps waiters for, over rounds that take the
            # waiters of the last round again, some of them cancelled while they wait.
            for round in range(3):
                texts = [f"m{round}-{i}" for i in range(400)]
                asks = [asyncio.ensure_future(refs[i % 3].ask(Ask(text, nobody()))) for i, text in enumerate(texts)]
                await asyncio.sleep(0)
                for cancelled in asks[::3]:
                    cancelled.cancel()
                answers = await asyncio.gather(*asks, return_exceptions=True)
                for i, (text, answer) in enumerate(zip(texts, answers)):
                    if i % 3 == 0 and isinstance(answer, asyncio.CancelledError):
                        continue
                    assert answer == text.upper()
            gates["hold"].set()
            return await held.ask(Ask("after", nobody()))

    assert run(main()) == "AFTER"
    assert "given up" not in seen


@dataclasses.dataclass(frozen=True)
class Blob:
    """A value whose life a weak reference shows."""

    text: str


@dataclasses.dataclass(frozen=True)
class AskBlob:
    answered: bool
    reply_to: Ref[Blob]


@actor(initial=0, ask_timeout=timedelta(milliseconds=50))
async def blobs(ctx: Context[int, AskBlob | Blob]) -> None:
    async for message in ctx.inbox:
        if isinstance(message, AskBlob) and message.answered:
            message.reply_to.tell(Blob("answer"))
        del message


def test_a_wait_that_is_over_keeps_nothing_alive():
    class Local:
        pass

    async def alive(kept):
        await asyncio.sleep(0)
        gc.collect()
        return sum(ref() is not None for ref in kept)

    async def main():
        async with ActorSystem() as system:
            ref = system.ref(blobs, "k")
            answers = await asyncio.gather(*(ref.ask(AskBlob(True, nobody())) for _ in range(3)))
            kept = list(map(weakref.ref, answers))
            del answers
            assert await alive(kept) == 0

            # The traceback of a time-out holds the asker's frame.
            async def asker():
                local = Local()
                kept.append(weakref.ref(local))
                with pytest.raises(TimeoutError):
                    await ref.ask(AskBlob(False, nobody()))

            await asyncio.gather(asker(), asker())
            assert await alive(kept) == 0

            # A read that waits is handed the message.
            message = Blob("message")
            kept.append(weakref.ref(message))
            ref.tell(message)
            del message
            await asyncio.sleep(0.01)
            assert await alive(kept) == 0

    run(main())


@actor(initial=0)
async def keeps_askers(ctx: Context[int, Ask]) -> None:
    async for ask in ctx.inbox:
        peers[ask.text] = ask.reply_to


def test_an_answer_reaches_only_an_ask_of_the_system_that_made_its_reply_target():
    recorder = Recorder()

    async def main():
        async with ActorSystem() as first, ActorSystem(observer=recorder) as second:
            # The first ask of each system: both have the same request id.
            asked = asyncio.ensure_future(first.ref(keeps_askers, "k").ask(Ask("first", nobody())))
            waiting = asyncio.ensure_future(second.ref(keeps_askers, "k").ask(Ask("second", nobody())))
            await until(lambda: len(peers) == 2)
            schema = first._schema(Ref[str])
            stray = second._decode(schema, first._encode(schema, peers["first"]))
            stray.tell("from the second system")
            await asyncio.sleep(0.01)
            assert not waiting.done()
            peers["second"].tell("b")
            peers["first"].tell("a")
            return await asked, await waiting

    assert run(main()) == ("a", "b")
    assert recorder.dropped() == [
        ("", "the answer is for an ask of another system, which this one does not reach")
    ]
