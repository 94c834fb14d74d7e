"""Durable types in one process: what the store is asked and when, the records and versions it
keeps, its failures and time-outs with their texts and events, and what a clean stop saves."""

import asyncio
import concurrent.futures
import dataclasses
import struct
from datetime import timedelta

import pytest
from actor_testing import Recorder, entity_ref, run, until

from quorl import ActorFailed, ActorSystem, Backoff, Context, Ref, Unavailable, WriteFailed, actor, nobody

NO_STORE = "this system has no store, which a durable type needs: pass store= to its ActorSystem"


def record(value: int) -> bytes:
    """The stored record of an int state of 0 to 127: one page "." holding it."""
    return b"\x92\xa5State\x81\xa5pages\x91\x92\xa1.\xc4\x01" + bytes([value])


def version(round_: int, counter: int) -> bytes:
    return struct.pack(">Q", round_) + bytes(16) + struct.pack(">Q", counter)


class MemoryStore:
    """Keeps records in a dict and every call in `calls`; `load_answer`, `failures` and `hold`
    make it answer otherwise."""

    def __init__(self):
        self.records: dict = {}
        self.calls: list = []
        self.failures: list[BaseException] = []  # raised by the next calls, one each
        self.hold: asyncio.Event | None = None  # saves wait for it
        self.load_answer = None

    async def load(self, actor, key):
        self.calls.append(("load", key))
        if self.failures:
            raise self.failures.pop(0)
        if self.load_answer is not None:
            return self.load_answer
        return self.records.get((actor, key))

    async def save(self, actor, key, version, state):
        self.calls.append(("save", key, version, state))
        if self.hold is not None:
            await self.hold.wait()
        if self.failures:
            raise self.failures.pop(0)
        self.records[(actor, key)] = (version, state)

    async def drop(self, actor, key, version):
        self.calls.append(("drop", key, version))
        if self.failures:
            raise self.failures.pop(0)
        if self.records.get((actor, key), (None,))[0] == version:
            del self.records[(actor, key)]

    def saves(self, key):
        return [call[2:] for call in self.calls if call[0] == "save" and call[1] == key]


@dataclasses.dataclass(frozen=True)
class Do:
    op: str  # "set", "delete" or "read"
    value: int
    reply_to: Ref[int | str]  # the state after the op, or what the write raised


async def serve(ctx) -> None:
    async for do in ctx.inbox:
        try:
            if do.op == "set":
                await ctx.state.set(do.value)
            elif do.op == "delete":
                await ctx.state.delete()
            do.reply_to.tell(ctx.state.value)
        except Unavailable as error:
            do.reply_to.tell(f"Unavailable: {error}")


@actor(initial=0, durable="write")
async def saved(ctx: Context[int, Do]) -> None:
    await serve(ctx)


@actor(initial=0, durable=timedelta(seconds=60))
async def saved_later(ctx: Context[int, Do]) -> None:
    await serve(ctx)


@actor(initial=0, durable=timedelta(milliseconds=50))
async def saved_soon(ctx: Context[int, Do]) -> None:
    await serve(ctx)


@actor(initial=0, durable="write", write_timeout=timedelta(milliseconds=250))
async def saved_quickly(ctx: Context[int, Do]) -> None:
    await serve(ctx)


async def do(system, kind, key, *ops):
    ref = system.ref(kind, key)
    return [await ref.ask(Do(op, value, nobody())) for op, value in ops]


def test_every_write_is_saved_and_a_new_system_reads_it_back():
    store = MemoryStore()

    async def main():
        async with ActorSystem(store=store) as system:
            assert await do(system, saved, "k", ("set", 1), ("set", 2), ("set", 3)) == [1, 2, 3]
        async with ActorSystem(store=store) as system:
            return await do(system, saved, "k", ("read", 0), ("set", 4))

    assert run(main()) == [3, 4]
    assert store.calls[0] == ("load", "k")
    assert store.saves("k") == [(version(1, 1), record(1)), (version(1, 2), record(2)), (version(1, 3), record(3)),
                                (version(2, 1), record(4))]
    assert [call[0] for call in store.calls] == ["load", "save", "save", "save", "load", "save"]


def test_writes_within_the_delay_make_one_save_and_a_final_write_saves_at_once():
    store = MemoryStore()

    async def main():
        async with ActorSystem(store=store) as system:
            assert await do(system, saved_later, "k", ("set", 1), ("set", 2), ("set", 3)) == [1, 2, 3]
            assert store.saves("k") == []
            assert await system.release(saved_later, "k")
            await until(lambda: store.saves("k"))
            assert store.saves("k") == [(version(1, 4), record(3))]
            await do(system, saved_soon, "soon", ("set", 5))
            await until(lambda: store.saves("soon"))
            assert store.saves("soon") == [(version(1, 1), record(5))]

    run(main())


def test_a_clean_stop_saves_the_writes_that_wait_for_their_delay():
    store = MemoryStore()

    async def main():
        async with ActorSystem(store=store) as system:
            await do(system, saved_later, "a", ("set", 1), ("set", 2))
            await do(system, saved_later, "b", ("set", 7))
            store.hold = asyncio.Event()
            asyncio.get_running_loop().call_later(0.05, store.hold.set)
        return dict(store.records)

    assert run(main()) == {
        (saved_later.name, "a"): (version(1, 2), record(2)),
        (saved_later.name, "b"): (version(1, 1), record(7)),
    }


def test_a_clean_stop_waits_for_a_store_that_never_answers_no_longer_than_leave_timeout():
    store = MemoryStore()

    async def main():
        async with ActorSystem(store=store, leave_timeout=timedelta(milliseconds=50)) as system:
            await do(system, saved_later, "a", ("set", 1))
            store.hold = asyncio.Event()

    run(main())
    assert store.saves("a") == [(version(1, 1), record(1))] and store.records == {}


def test_a_deletion_is_saved_at_once_and_dropped_after_leave_timeout():
    store = MemoryStore()
    recorder = Recorder()

    async def main():
        async with ActorSystem(store=store, observer=recorder, leave_timeout=timedelta(milliseconds=50)) as system:
            await do(system, saved, "k", ("set", 1))
            assert await do(system, saved, "k", ("delete", 0)) == [0]
            assert await system._stored() == [(saved.name, "k", True)]
            store.failures.append(OSError("busy"))
            await until(lambda: not store.records)
            await do(system, saved_later, "d", ("set", 2), ("delete", 0))
            while await system._stored():  # until the cache forgets the dropped deletions
                await asyncio.sleep(0.001)

    run(main())
    assert store.calls == [
        ("load", "k"),
        ("save", "k", version(1, 1), record(1)),
        ("save", "k", version(1, 2), None),
        ("drop", "k", version(1, 2)),
        ("drop", "k", version(1, 2)),
        ("load", "d"),
        ("save", "d", version(1, 2), None),
        ("drop", "d", version(1, 2)),
    ]
    [failed] = recorder.of(WriteFailed)
    assert (failed.kind, failed.reason) == ("write", "unavailable")
    assert failed.message == f"{saved.name}/k: the store did not forget the deletion: OSError: busy"


class NeverAnswers:
    def __await__(self):
        return asyncio.get_running_loop().create_future().__await__()


@pytest.mark.parametrize(
    "store_setup, kind, expected",
    [
        (None, saved, f"the store could not be read: {NO_STORE}"),
        (lambda store: store.failures.append(OSError("gone")), saved, "the store could not be read: OSError: gone"),
        (lambda store: store.failures.append(OSError()), saved, "the store could not be read: OSError"),
        (lambda store: setattr(store, "load", lambda actor, key: NeverAnswers()), saved_quickly,
         "the store could not be read: it did not answer within 0.25 s"),
        # A load whose call gives no awaitable: written with def, as a blocking one is.
        (lambda store: setattr(store, "load", lambda actor, key: None), saved,
         "the store could not be read: the store's load returned None, not an awaitable: define it "
         "with async def"),
        (lambda store: setattr(store, "load", lambda actor, key: (bytes(32), None)), saved,
         "the store could not be read: the store's load returned a tuple, not an awaitable"),
        (lambda store: setattr(store, "load_answer", [b"", None]), saved,
         "the store could not be read: load answered [b'', None], which is neither None nor a "
         "(version: bytes, state: bytes | None) pair"),
        (lambda store: setattr(store, "load_answer", (bytes(32), None, None)), saved, "which is neither"),
        (lambda store: setattr(store, "load_answer", (bytearray(32), None)), saved, "which is neither"),
        (lambda store: setattr(store, "load_answer", (bytes(32), "state")), saved, "which is neither"),
        (lambda store: setattr(store, "load_answer", (bytes(31), None)), saved,
         "the store could not be read: load answered a record this version of quorl cannot read: "
         "the payload ends in the middle of a value"),
        (lambda store: setattr(store, "load_answer", (bytes(32), b"\x92\xa4Stat\x80")), saved,
         "the store could not be read: load answered a record this version of quorl cannot read: "
         "msgpack marker 0x00 is not a value of this library"),
    ],
)
def test_a_key_whose_store_cannot_be_read_does_not_start(store_setup, kind, expected):
    recorder = Recorder()
    store = None
    if store_setup is not None:
        store = MemoryStore()
        store_setup(store)

    async def main():
        async with ActorSystem(store=store, observer=recorder) as system:
            # Without a store, `ref` refuses the type: a ref read from a message reaches it.
            ref = system.ref(kind, "k") if store else entity_ref(system, kind.name, "k", Do)
            ref.tell(Do("read", 0, nobody()))
            with pytest.raises(Unavailable) as asked:
                await ref.ask(Do("read", 0, nobody()))
            return str(asked.value)

    asked = run(main())
    [failed] = recorder.of(WriteFailed)
    assert asked == f"{kind.name}/k did not process the message: {failed.message}"
    assert (failed.actor, failed.key, failed.kind, failed.reason) == (kind.name, "k", "activate", "unavailable")
    assert failed.message.startswith(f"{kind.name}/k: ") and expected in failed.message
    assert not failed.message.rstrip().endswith(":"), "an exception without a text is named alone"
    # The tell is dropped with the text of the activation's Unavailable.
    assert recorder.dropped() == [("k", failed.message)]
    if store is None:
        assert failed.message == f"{kind.name}/k: {expected}"


def test_a_write_the_store_does_not_keep_fails_with_its_text():
    recorder = Recorder()
    store = MemoryStore()

    async def main():
        async with ActorSystem(store=store, observer=recorder) as system:
            await do(system, saved, "k", ("read", 0))
            store.failures.append(RuntimeError("disk full"))
            return await do(system, saved, "k", ("set", 2), ("read", 0))

    text = f"{saved.name}/k: the store did not keep the write: RuntimeError: disk full"
    assert run(main()) == [f"Unavailable: {text}", 0]
    [failed] = recorder.of(WriteFailed)
    assert (failed.kind, failed.reason, failed.message) == ("write", "unavailable", text)


@pytest.mark.parametrize(
    "method, returned, text",
    [
        ("save", None, "the store did not keep the write: the store's save returned None"),
        ("save", concurrent.futures.Future(), "the store did not keep the write: the store's save returned a Future"),
        ("drop", 0, "the store did not forget the deletion: the store's drop returned an int"),
    ],
)
def test_a_save_or_drop_that_returns_no_awaitable_fails_with_what_it_returned(method, returned, text):
    recorder = Recorder()
    store = MemoryStore()
    setattr(store, method, lambda *arguments: returned)

    async def main():
        async with ActorSystem(store=store, observer=recorder, leave_timeout=timedelta(milliseconds=50)) as system:
            answers = await do(system, saved, "k", ("set", 1), ("delete", 0))
            await until(lambda: recorder.of(WriteFailed))
            return answers

    answers = run(main())
    message = f"{saved.name}/k: {text}, not an awaitable: define it with async def"
    assert recorder.of(WriteFailed)[0].message == message
    if method == "save":
        assert answers[0] == f"Unavailable: {message}"


def to_thread(function):
    return lambda *arguments: asyncio.to_thread(function, *arguments)


def in_executor(function):
    return lambda *arguments: asyncio.get_running_loop().run_in_executor(None, function, *arguments)


def done_future(function):
    def call(*arguments):
        future = asyncio.get_running_loop().create_future()
        future.set_result(function(*arguments))
        return future

    return call


def inner_coroutine(function):
    def call(*arguments):
        async def called():
            return function(*arguments)

        return called()

    return call


class AsyncCall:
    def __init__(self, function):
        self.function = function

    async def __call__(self, *arguments):
        return self.function(*arguments)


class BlockingStore:
    """Rows behind blocking methods, which `shape` turns into the store's load, save and drop."""

    def __init__(self, shape):
        self.rows = {}
        self.load, self.save, self.drop = shape(self.read), shape(self.write), shape(self.forget)

    def read(self, actor, key):
        return self.rows.get((actor, key))

    def write(self, actor, key, version, state):
        self.rows[actor, key] = (version, state)

    def forget(self, actor, key, version):
        if self.rows.get((actor, key), (None,))[0] == version:
            del self.rows[actor, key]


@pytest.mark.parametrize("shape", [to_thread, in_executor, done_future, inner_coroutine, AsyncCall])
def test_a_store_whose_methods_return_awaitables_saves_loads_and_drops(shape):
    store = BlockingStore(shape)

    async def main():
        async with ActorSystem(store=store, leave_timeout=timedelta(milliseconds=50)) as system:
            assert await do(system, saved, "k", ("set", 1), ("set", 2)) == [1, 2]
        assert list(store.rows.values()) == [(version(1, 2), record(2))]
        async with ActorSystem(store=store, leave_timeout=timedelta(milliseconds=50)) as system:
            assert await do(system, saved, "k", ("read", 0), ("delete", 0)) == [2, 0]
            await until(lambda: not store.rows)

    run(main())


def test_a_failed_delayed_save_is_reported_and_tried_again():
    recorder = Recorder()
    store = MemoryStore()

    async def main():
        async with ActorSystem(store=store, observer=recorder) as system:
            await do(system, saved_soon, "k", ("read", 0))
            store.failures.append(RuntimeError("disk full"))
            await do(system, saved_soon, "k", ("set", 1))
            await until(lambda: store.records)

    run(main())
    assert store.saves("k") == [(version(1, 1), record(1))] * 2
    [failed] = recorder.of(WriteFailed)
    assert failed.message == f"{saved_soon.name}/k: the store did not keep a write: RuntimeError: disk full"


class SlowStore(MemoryStore):
    """Takes longer over each save than the schedule below waits between two firings."""

    async def save(self, actor, key, version, state):
        await asyncio.sleep(0.05)
        await super().save(actor, key, version, state)


runs: list = []


@actor(initial=0, durable="write", backoff=Backoff(first=timedelta(milliseconds=10)))
async def ticking(ctx: Context[int, str | Do]) -> None:
    runs.append(ctx.key)
    if runs.count(ctx.key) == 1:
        # Each firing rewrites the schedule's page, so a write is always in flight.
        await ctx.schedule("tick", timedelta(0), timedelta(milliseconds=20), "tick")
        if ctx.key == "raises":
            raise RuntimeError("once")
        return
    async for message in ctx.inbox:
        if isinstance(message, Do):
            message.reply_to.tell(ctx.state.value)


def test_a_run_that_ends_while_writes_go_on_waits_only_for_those_in_flight_then():
    runs.clear()

    async def main():
        async with ActorSystem(store=SlowStore()) as system:
            # An ask waiting while the body raises before it reads gets that failure at once;
            # the body restarts, and its next run answers.
            ref = system.ref(ticking, "raises")
            with pytest.raises(ActorFailed, match="raised RuntimeError: once$"):
                await ref.ask(Do("read", 0, nobody()))
            assert await ref.ask(Do("read", 0, nobody())) == 0
            # A body that returned lets its key be released.
            system.ref(ticking, "returns")
            await until(lambda: "returns" in runs)
            assert await system.release(ticking, "returns")

    run(main())
    assert runs.count("raises") == 2


class InterruptingStore(MemoryStore):
    def __init__(self, raised):
        super().__init__()
        self.raised = raised

    def load(self, actor, key):  # raises as the loop calls it, before any awaitable
        raise self.raised


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_an_interrupt_or_exit_raised_by_the_store_stops_the_program(raised):
    carried_on = []

    async def main():
        async with ActorSystem(store=InterruptingStore(raised)) as system:
            system.ref(saved, "k").tell(Do("read", 0, nobody()))
            await asyncio.sleep(0.5)
            carried_on.append(True)

    with pytest.raises(type(raised)):
        run(main())
    assert carried_on == []
