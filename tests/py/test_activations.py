"""Keys in one process: tells start them, bodies read their inbox in order, fail and restart
after their back-off, idle out, are released, and drain when their system leaves."""

import asyncio
import dataclasses
import gc
import os
import threading
import weakref
from datetime import timedelta

import pytest
from actor_testing import Recorder, entity_ref, run, until

from quorl import (
    ActivationEnded,
    ActivationFailed,
    ActivationStarted,
    ActorFailed,
    ActorSystem,
    Backoff,
    Context,
    Ref,
    SchemaError,
    Unavailable,
    actor,
    nobody,
)

# What the bodies below saw and what steers them, emptied before each test.
seen: list = []
gates: dict[str, asyncio.Event] = {}
refs: dict[str, Ref] = {}
feed: list = []


@pytest.fixture(autouse=True)
def fresh_sinks():
    for shared in (seen, gates, refs, feed):
        shared.clear()


@actor(initial=0)
async def collector(ctx: Context[int, str]) -> None:
    async for message in ctx.inbox:
        seen.append((ctx.key, message))
        if message in gates:
            await gates[message].wait()
        if message in refs:
            refs[message].tell("late")


bounded = actor(collector.body, initial=0, mailbox=1)


@actor
async def unstarted(ctx: Context[int, str]) -> None:
    async for message in ctx.inbox:
        seen.append(message)


@actor(initial=0)
async def leaves_at_once(ctx: Context[int, str]) -> None:
    seen.append((ctx.key, "ran"))


def test_a_tell_starts_its_key_whose_body_reads_in_arrival_order():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder) as system:
            system._learn(collector)
            targets = {key: entity_ref(system, collector.name, key) for key in "ab"}
            for i in range(50):
                for key, ref in targets.items():
                    ref.tell(f"{key}{i}")
            await until(lambda: len(seen) == 100)

    run(main())
    for key in "ab":
        assert [message for owner, message in seen if owner == key] == [f"{key}{i}" for i in range(50)]
    assert sorted(event.key for event in recorder.of(ActivationStarted)) == ["a", "b"]
    assert sorted(event.key for event in recorder.of(ActivationEnded)) == ["a", "b"]


def test_refused_tells_are_reported_with_their_reasons():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder) as system:
            entity_ref(system, "nowhere:Nobody", "unknown").tell("lost")
            system._learn(unstarted)
            entity_ref(system, unstarted.name, "never").tell("lost")
            gates["hold"] = asyncio.Event()
            full = system.ref(bounded, "full")
            full.tell("hold")
            await until(lambda: ("full", "hold") in seen)
            full.tell("queued")
            full.tell("refused")
            gates["hold"].set()
            system.ref(leaves_at_once, "quits").tell("unread")
            await until(lambda: ("quits", "the body ended without reading it") in recorder.dropped())
            # Read while the system leaves, "relay" tells a key that has no activation.
            system._learn(collector)
            refs["relay"] = entity_ref(system, collector.name, "elsewhere")
            gates["wait"] = asyncio.Event()
            busy = system.ref(collector, "busy")
            busy.tell("wait")
            busy.tell("relay")
            await until(lambda: ("busy", "wait") in seen)
            asyncio.get_running_loop().call_soon(gates["wait"].set)

    run(main())
    assert recorder.dropped() == [
        ("unknown", "this node does not have the type"),
        ("never", "the key was not started"),
        ("full", "the mailbox is full"),
        ("quits", "the body ended without reading it"),
        ("elsewhere", "the node is shutting down"),
    ]
    assert [message for key, message in seen if key == "full"] == ["hold", "queued"]
    assert seen.count(("quits", "ran")) == 1 and ("busy", "relay") in seen


@actor(initial=0)
async def merger(ctx: Context[int, str]) -> None:
    async def source():
        while True:
            seen.append(("polled",))
            while not feed:
                await asyncio.sleep(0.001)
            item = feed.pop(0)
            seen.append(("ready", item))
            yield item

    async for value in ctx.merge(source()):
        seen.append(value)
        if value in gates:
            await gates[value].wait()


def test_a_merged_source_takes_its_place_in_arrival_order():
    async def ready(item):
        feed.append(item)
        await until(lambda: ("ready", item) in seen)
        # The source task's done-callback runs on the turn after it yields.
        await asyncio.sleep(0.01)

    async def main():
        async with ActorSystem() as system:
            ref = system.ref(merger, "k")
            gates["m1"], gates["m3"] = asyncio.Event(), asyncio.Event()
            # The body waits on both; m1 comes first, and the item becomes ready while
            # the body handles it, before m2 is queued: the item is read first.
            await until(lambda: seen.count(("polled",)) == 1)
            ref.tell("m1")
            await until(lambda: "m1" in seen)
            await ready("i1")
            ref.tell("m2")
            gates["m1"].set()
            # Again, but m4 is queued before the item becomes ready: m4 is read first.
            await until(lambda: seen.count(("polled",)) == 2)
            ref.tell("m3")
            await until(lambda: "m3" in seen)
            ref.tell("m4")
            await ready("i2")
            gates["m3"].set()
            await until(lambda: "i2" in seen)

    run(main())
    assert [value for value in seen if isinstance(value, str)] == ["m1", "i1", "m2", "m3", "m4", "i2"]


class DelayLoop(asyncio.SelectorEventLoop):
    """A loop that records the delay of every timer armed on it."""

    def __init__(self):
        super().__init__()
        self.delays = []

    def call_later(self, delay, callback, *args, **kwargs):
        self.delays.append(delay)
        return super().call_later(delay, callback, *args, **kwargs)


runs: list = []


@actor(
    initial=0,
    idle_after=timedelta(hours=1),
    backoff=Backoff(first=timedelta(milliseconds=7), limit=timedelta(milliseconds=40), factor=2.0),
)
async def flaky(ctx: Context[int, str]) -> None:
    inbox = ctx.inbox
    runs.append(inbox)
    async for message in inbox:
        seen.append(message)
        if message.startswith("fail"):
            raise ValueError(message)


def test_a_failing_body_restarts_after_its_backoff():
    recorder = Recorder()
    runs.clear()
    loop = None

    def make_loop():
        nonlocal loop
        loop = DelayLoop()
        return loop

    messages = ["fail1", "fail2", "fail3", "fail4", "fail5", "read", "fail6"]

    async def main():
        async with ActorSystem(observer=recorder) as system:
            ref = system.ref(flaky, "k")
            for message in messages:
                ref.tell(message)
            await until(lambda: len(recorder.of(ActivationFailed)) == 6)
            # An inbox of an earlier run ends at once.
            with pytest.raises(StopAsyncIteration):
                await runs[0].__anext__()

    run(main(), make_loop)
    assert seen == messages
    assert [str(event.error) for event in recorder.of(ActivationFailed)] == [
        m for m in messages if m.startswith("fail")
    ]
    restarts = [round(delay, 6) for delay in loop.delays if 0.001 < delay < 1]
    # Doubling from 7 ms up to the 40 ms limit; a message handled to its end starts
    # the count again.
    assert restarts == [0.007, 0.014, 0.028, 0.04, 0.04, 0.007]
    assert len(recorder.of(ActivationStarted)) == 1


idling = actor(collector.body, initial=0, idle_after=timedelta(milliseconds=20))


def test_an_idle_key_ends_and_a_later_tell_starts_it_again():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder) as system:
            ref = system.ref(idling, "k")
            ref.tell("first")
            await until(lambda: len(recorder.of(ActivationEnded)) == 1)
            ref.tell("second")
            await until(lambda: ("k", "second") in seen)

    run(main())
    assert seen == [("k", "first"), ("k", "second")]
    assert [type(event) for event in recorder.events] == [
        ActivationStarted,
        ActivationEnded,
        ActivationStarted,
        ActivationEnded,
    ]


patient = actor(collector.body, initial=0, idle_after=timedelta(milliseconds=300))


def test_a_message_before_the_idle_deadline_starts_the_wait_again():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder) as system:
            ref = system.ref(patient, "k")
            ref.tell("first")
            await until(lambda: ("k", "first") in seen)
            await asyncio.sleep(0.1)
            ref.tell("second")
            await until(lambda: recorder.of(ActivationEnded))
            ref.tell("third")
            await until(lambda: ("k", "third") in seen)

    run(main())
    assert seen == [("k", "first"), ("k", "second"), ("k", "third")]
    assert [type(event) for event in recorder.events] == [
        ActivationStarted,
        ActivationEnded,
        ActivationStarted,
        ActivationEnded,
    ]


def test_release_hands_the_queued_messages_to_the_next_activation():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder) as system:
            ref = system.ref(collector, "k")
            gates["hold"] = asyncio.Event()
            ref.tell("hold")
            await until(lambda: ("k", "hold") in seen)
            ref.tell("second")
            ref.tell("third")
            released = asyncio.ensure_future(system.release(collector, "k"))
            again = asyncio.ensure_future(system.release(collector, "k"))
            gates["hold"].set()
            assert await released is True and await again is True
            await until(lambda: len(seen) == 3)
            assert await system.release(collector, "nobody-here") is False

    run(main())
    assert seen == [("k", "hold"), ("k", "second"), ("k", "third")]
    assert [type(event) for event in recorder.events[:3]] == [
        ActivationStarted,
        ActivationEnded,
        ActivationStarted,
    ]
    assert recorder.dropped() == []


@dataclasses.dataclass(frozen=True)
class Tally:
    count: int


@actor(initial=Tally(0))
async def tally(ctx: Context[Tally, str]) -> None:
    async for message in ctx.inbox:
        await ctx.state.set(Tally(ctx.state.value.count + 1))
        seen.append(weakref.ref(ctx.state.value))


def test_a_key_that_ended_keeps_nothing_alive():
    async def main():
        async with ActorSystem() as system:
            for key in ("released", "stays"):
                system.ref(tally, key).tell("one")
            await until(lambda: len(seen) == 2)
            # The body waits for its next message, its idle end a minute away.
            await asyncio.sleep(0.01)
            assert await system.release(tally, "released") is True
            gc.collect()
            return [kept() for kept in seen]

    assert run(main()) == [None, Tally(1)]


@actor(initial=0)
async def stubborn(ctx: Context[int, str]) -> None:
    try:
        while True:
            await asyncio.sleep(0.001)
    finally:
        seen.append("stopped")


def test_a_clean_exit_drains_and_stops_a_body_that_ignores_its_end():
    recorder = Recorder()

    async def main():
        async with ActorSystem(observer=recorder, leave_timeout=timedelta(milliseconds=50)) as system:
            gates["first"] = asyncio.Event()
            ref = system.ref(collector, "k")
            for message in ("first", "second", "third"):
                ref.tell(message)
            system.ref(stubborn, "s")
            await until(lambda: ("k", "first") in seen)
            asyncio.get_running_loop().call_soon(gates["first"].set)
            # A key still loading when the system leaves begins, and reads what it was told.
            system.ref(collector, "late").tell("just in time")
        with pytest.raises(RuntimeError, match="^the system has stopped$"):
            ref.tell("after")

    run(main())
    assert [entry for entry in seen if entry[0] == "k"] == [("k", "first"), ("k", "second"), ("k", "third")]
    assert ("late", "just in time") in seen and seen[-1] == "stopped"
    assert sorted(event.key for event in recorder.of(ActivationEnded)) == ["k", "late", "s"]
    assert recorder.dropped() == []


def test_an_exit_by_an_exception_cancels_every_body_at_once():
    recorder = Recorder()

    async def main():
        with pytest.raises(KeyError):
            async with ActorSystem(observer=recorder) as system:
                system.ref(stubborn, "s")
                ref = system.ref(collector, "k")
                gates["hold"] = asyncio.Event()
                ref.tell("hold")
                ref.tell("queued")
                await until(lambda: ("k", "hold") in seen)
                raise KeyError("boom")
        await until(lambda: len(recorder.of(ActivationEnded)) == 2)

    run(main())
    assert ("k", "queued") not in seen and "stopped" in seen
    # The message in hand is dropped as the close of a stopped key drops it, the queued one
    # as a leaving system refuses it.
    assert recorder.dropped() == [("k", "the node is shutting down"), ("k", "the node is shutting down")]


def open_descriptors():
    return set(os.listdir("/proc/self/fd"))


def test_entering_starts_no_thread_and_opens_no_socket():
    async def main():
        threads, descriptors = threading.active_count(), open_descriptors()
        async with ActorSystem() as system:
            system.ref(collector, "k").tell("hello")
            await until(lambda: seen)
            assert threading.active_count() == threads
            assert open_descriptors() == descriptors

    run(main())


def test_a_system_is_entered_on_a_running_loop_only():
    system = ActorSystem()
    with pytest.raises(RuntimeError, match="^the system has not started$"):
        system.ref(collector, "k")
    with pytest.raises(RuntimeError, match="no running event loop"):
        system.__aenter__()
    with pytest.raises(RuntimeError, match="^the system has not started$"):
        system.__aexit__(None, None, None)


@dataclasses.dataclass(frozen=True)
class Probe:
    reply_to: Ref[int]


class PlainCall:
    """A body that only its first call shows to be no coroutine function."""

    def __init__(self, name):
        self.__module__ = __name__
        self.__qualname__ = name

    def __call__(self, ctx: Context[int, Probe]) -> None:
        pass


called_plainly = actor(initial=0)(PlainCall("called_plainly"))


@actor(initial=0, durable="write")
async def stored_elsewhere(ctx: Context[int, Probe]) -> None:
    async for message in ctx.inbox:
        seen.append(message)


@actor(initial=0)
async def never_reads(ctx: Context[int, Probe]) -> None:
    seen.append("ran")


@actor(initial=0)
async def fails_before_reading(ctx: Context[int, Probe]) -> None:
    raise ValueError("no connection")


class MisfitStore:
    """Answers every load with a state whose page holds a str where the type keeps an int."""

    async def load(self, actor, key):
        return bytes(32), b"\x92\xa5State\x81\xa5pages\x91\x92\xa1.\xc4\x02\xa1x"

    async def save(self, actor, key, version, state):
        pass

    async def drop(self, actor, key, version):
        pass


@pytest.mark.parametrize(
    "kind, error",
    [
        (
            called_plainly,
            f"TypeError: the body of {called_plainly.name} is a plain function: define it "
            "with `async def` and read its messages with `async for message in ctx.inbox`",
        ),
        (stored_elsewhere, "SchemaError: expected int, got str"),
    ],
    ids=["plain body", "stored state that does not fit"],
)
def test_a_key_that_cannot_start_is_reported_once_with_its_name(kind, error):
    recorder = Recorder()
    handled = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: handled.append(context))
        async with ActorSystem(store=MisfitStore(), observer=recorder) as system:
            ref = system.ref(kind, "k")
            ref.tell(Probe(nobody()))
            with pytest.raises(Unavailable) as raised:
                await ref.ask(Probe(nobody()))
            await until(lambda: recorder.of(ActivationEnded))
            return raised.value

    # The asker learns the cause, in its text and as its __cause__.
    unavailable = run(main())
    assert str(unavailable) == f"{kind.name}/k did not process the message: {error}"
    assert f"{type(unavailable.__cause__).__name__}: {unavailable.__cause__}" == error
    [failed] = recorder.of(ActivationFailed)
    assert str(failed) == f"{kind.name}/k raised {error}"
    assert recorder.dropped() == []
    assert handled == []


def test_the_asks_of_a_body_that_never_reads_are_answered_at_once_with_its_end():
    async def main():
        # An ask left to its time-out would fail this test's own time limit.
        async with ActorSystem(ask_timeout=timedelta(hours=1)) as system:
            ended = system.ref(never_reads, "k")
            with pytest.raises(Unavailable) as unread:
                await ended.ask(Probe(nobody()))
            failing = system.ref(fails_before_reading, "k")
            asks = [failing.ask(Probe(nobody())) for _ in range(2)]
            failures = await asyncio.wait_for(asyncio.gather(*asks, return_exceptions=True), 5)
            return unread.value, failures

    unread, failures = run(main(), timeout=10)
    assert str(unread) == f"{never_reads.name}/k did not process the message: the body ended without reading it"
    for failure in failures:
        assert isinstance(failure, ActorFailed)
        assert str(failure) == f"{fails_before_reading.name}/k raised ValueError: no connection"
        assert repr(failure.__cause__) == "ValueError('no connection')"


def test_what_keeps_a_key_from_starting_is_refused_where_it_is_first_known():
    def plain(ctx: Context[int, str]) -> None:
        pass

    async def body(ctx: Context[Tally, str]) -> None:
        pass

    with pytest.raises(TypeError, match=r"^the body of \S+\.plain is a plain function: define it with `async def`"):
        actor(initial=0)(plain)
    with pytest.raises(SchemaError, match=r"^\S+\.body: initial: count: expected int, got str$"):
        actor(initial=Tally("zero"))(body)

    async def main():
        async with ActorSystem() as system:
            with pytest.raises(TypeError, match=f"^{stored_elsewhere.name} is durable: this system has no store, which a durable type needs: pass store= to its ActorSystem$"):
                system.ref(stored_elsewhere, "k")

    run(main())


def future_behaviour(waiting, loop):
    """What a future's own calls give on `waiting`, pending and then cancelled, and the done
    callbacks it keeps for the loop."""

    def outcome(call):
        try:
            return ("returned", call())
        except BaseException as error:
            return (type(error).__name__, str(error))

    called = []
    removed = called.append
    waiting.add_done_callback(lambda done: called.append(done is waiting))
    waiting.add_done_callback(removed)
    observed = [outcome(call) for call in (waiting.done, waiting.cancelled, waiting.result, waiting.exception)]
    observed.append(outcome(lambda: waiting.remove_done_callback(removed)))
    observed += [outcome(lambda: waiting.cancel("stop")), outcome(waiting.cancel)]
    observed += [outcome(call) for call in (waiting.done, waiting.cancelled, waiting.result, waiting.exception)]
    observed.append(waiting.get_loop() is loop)
    # The collector sees the object's one reference to its class once.
    observed.append(gc.get_referents(waiting).count(type(waiting)))
    return observed, called


@actor(initial=0)
async def gives_up_reads(ctx: Context[int, str]) -> None:
    async for message in ctx.inbox:
        if message == "probe":
            # Nothing is queued: the read waits, and acts as a loop future does.
            loop = asyncio.get_running_loop()
            read, read_calls = future_behaviour(anext(ctx.inbox), loop)
            future, future_calls = future_behaviour(loop.create_future(), loop)
            await asyncio.sleep(0)
            seen.append(read == future and read_calls == future_calls == [True])
        elif message == "time out":
            for _ in range(3):
                try:
                    seen.append(await asyncio.wait_for(anext(ctx.inbox), 0.01))
                except TimeoutError:
                    seen.append("timed out")
        else:
            seen.append(message)


def test_a_read_given_up_by_its_body_loses_no_message():
    async def main():
        async with ActorSystem() as system:
            ref = system.ref(gives_up_reads, "k")
            ref.tell("probe")
            await until(lambda: seen)
            ref.tell("time out")
            await until(lambda: seen.count("timed out") == 3)
            ref.tell("a")
            ref.tell("b")
            await until(lambda: len(seen) == 6)

    run(main())
    assert seen == [True, "timed out", "timed out", "timed out", "a", "b"]
