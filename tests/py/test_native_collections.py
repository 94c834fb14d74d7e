"""Keys of the collection types of quorl.collections in one process: the runner takes their
messages one at a time, replies once the pages are written, keeps a key with a pending deadline,
waits for the answers of follow-up asks, and deletes a released key that holds nothing more."""

import asyncio
import dataclasses
import time
from datetime import timedelta

from actor_testing import Recorder, run, until

from quorl import ActivationEnded, ActorFailed, ActorSystem, Context, Ref, actor, nobody


def collection(name, message_type, **options):
    """The actor type of quorl.collections bound to the collection `name`."""

    async def body(ctx: Context[int, message_type]) -> None:
        raise AssertionError("a collection runs no body")

    body.__module__ = "quorl.collections"
    body.__qualname__ = f"{name}.actor"
    return actor(initial=0, **options)(body)


@dataclasses.dataclass(frozen=True)
class Add:
    delta: int
    reply_to: Ref[None]


@dataclasses.dataclass(frozen=True)
class Get:
    reply_to: Ref[int]


@dataclasses.dataclass(frozen=True)
class Put:
    value: bytes | None
    reply_to: Ref[None]


@dataclasses.dataclass(frozen=True)
class Fetch:
    reply_to: Ref[bytes | None]


Fetch.__name__ = Fetch.__qualname__ = "Get"


@dataclasses.dataclass(frozen=True)
class Arrive:
    id: bytes
    parties: int
    until: float
    reply_to: Ref[bool]


@dataclasses.dataclass(frozen=True)
class Advance:
    head: int
    tail: int
    reply_to: Ref[tuple[int, int]]


@dataclasses.dataclass(frozen=True)
class Offer:
    value: bytes
    at: int
    index: Ref[Advance]
    reply_to: Ref[bool]


counter = collection("counter", Add | Get)
brief_counter = collection("counter", Add | Get, idle_after=timedelta(milliseconds=50))
register = collection("register", Put | Fetch)
barrier = collection("barrier", Arrive, idle_after=timedelta(milliseconds=50))
segment = collection("queue_segment", Offer)

answering: list[bool] = []


@actor(initial=0, ask_timeout=timedelta(milliseconds=100))
async def index(ctx: Context[int, Advance]) -> None:
    async for advance in ctx.inbox:
        if answering.pop(0):
            advance.reply_to.tell((0, 0))


class HeldStore:
    """Saves wait for `hold`, and each save is kept in `saved`."""

    def __init__(self):
        self.hold = asyncio.Event()
        self.saved = []

    async def load(self, actor, key):
        return None

    async def save(self, actor, key, version, state):
        await self.hold.wait()
        self.saved.append(state)

    async def drop(self, actor, key, version):
        pass


def test_messages_are_handled_in_order_each_after_the_write_of_the_one_before():
    durable_counter = collection("counter", Add | Get, durable="write")

    async def main():
        store = HeldStore()
        async with ActorSystem(store=store) as system:
            ref = system.ref(durable_counter, "c")
            first, second = (asyncio.ensure_future(ref.ask(Add(delta, nobody()))) for delta in (2, 3))
            await asyncio.sleep(0.05)
            assert not first.done() and not second.done()
            store.hold.set()
            assert await asyncio.gather(first, second) == [None, None]
            assert await ref.ask(Get(nobody())) == 5
            # Each write is of the pages the one before it left.
            assert [state[-1] for state in store.saved] == [2, 5]

    run(main())


def test_a_refused_write_fails_the_message_and_the_key_goes_on_with_its_old_pages():
    async def main():
        async with ActorSystem() as system:
            writes = system._writes()
            ref = system.ref(register, "r")
            await ref.ask(Put(b"kept", nobody()))
            writes.fail_on = b"refused"
            try:
                await ref.ask(Put(b"refused", nobody()))
                raise AssertionError("the write was refused")
            except ActorFailed as failure:
                assert (failure.error, str(failure)) == ("ValueError", f"{register.name}/r raised ValueError: value save failed")
            assert await ref.ask(Fetch(nobody())) == b"kept"

    run(main())


def test_a_pending_deadline_keeps_a_barrier_past_its_idle_time():
    async def main():
        recorder = Recorder()
        async with ActorSystem(observer=recorder) as system:
            ref = system.ref(barrier, "b")
            waiter = asyncio.ensure_future(ref.ask(Arrive(bytes(16), 2, time.time() + 1.0, nobody())))
            await asyncio.sleep(0.2)  # four times idle_after
            assert not recorder.of(ActivationEnded)
            # The deadline answers the waiter false; with no waiter left the key idles out.
            assert await waiter is False
            await until(lambda: recorder.of(ActivationEnded))

    run(main())


def test_follow_up_asks_wait_for_their_answer_and_fail_the_message_when_it_does_not_come():
    async def main():
        async with ActorSystem() as system:
            queue = system.ref(index, "q")
            ref = system.ref(segment, "s")
            answering[:] = [False, True]
            failed, offered = (asyncio.ensure_future(ref.ask(Offer(b"x", 0, queue, nobody()))) for _ in range(2))
            try:
                await failed
                raise AssertionError("the follow-up was not answered")
            except ActorFailed as failure:
                assert str(failure) == (
                    f"{segment.name}/s raised TimeoutError: the answer did not arrive in time: "
                    f"{index.name}/q did not answer within 0.1 s"
                )
            assert await offered is True

    run(main())


def test_a_released_key_that_holds_nothing_more_is_deleted():
    async def main():
        async with ActorSystem() as system:
            for key, deltas in [("zero", [1, -1]), ("one", [1])]:
                ref = system.ref(brief_counter, key)
                for delta in deltas:
                    await ref.ask(Add(delta, nobody()))
            await until(lambda: not system.activations())
            # "zero" was written twice, and its release deleted it.
            assert await system._stored() == [(brief_counter.name, "one", False)]

    run(main())
