"""The collections of quorl.collections through their public types: each answers its main
operations, keeps its data across a release, refuses what it cannot handle by not answering
while its deadlines stay armed, handles what is queued when its system leaves, and every type
binds to its native collection by name."""

import asyncio
import dataclasses
import hashlib
import logging
import re
import time
import typing
from datetime import timedelta

import msgpack
import pytest

from actor_testing import run

from quorl import ActorFailed, ActorSystem, Context, Ref, SchemaError, Unavailable, actor, collections, nobody
from quorl.collections import (
    barrier,
    counter,
    entry,
    queue,
    queue_segment,
    register,
    semaphore,
    table,
    table_segment,
)

FAR = 2**62
A, B, C = (bytes([party]) * 16 for party in (1, 2, 3))


def home(key: bytes, modulus: int) -> int:
    """The segment a table key lives in under `modulus`."""
    return int.from_bytes(hashlib.blake2b(key, digest_size=8).digest()[:4], "big") % modulus


def scenarios(system):
    """Per key: the asks before its release and after it, each a (message, answer) pair or a
    list of pairs asked together."""
    positions = system.ref(queue.actor, "q")
    segments = [system.ref(table_segment.actor, f"t/{number}") for number in range(2)]
    keys = [b"k%d" % number for number in range(6)]
    later = time.time() + 60
    return [
        (counter.actor, "c", [
            (counter.Add(5), None), (counter.Add(-7), None), (counter.Get(), -2),
        ], [
            (counter.Get(), -2), (counter.Reset(), None), (counter.Get(), 0),
        ]),
        (register.actor, "r", [
            (register.Get(), None), (register.Put(b"a"), None), (register.GetAndSet(b"b"), b"a"),
            (register.CompareAndSet(b"a", b"c"), False), (register.CompareAndSet(b"b", b""), True),
        ], [
            (register.Get(), b""), (register.CompareAndSet(None, b"x"), False),
        ]),
        (entry.actor, "e", [
            (entry.Contains(), False), (entry.Retire(FAR), FAR), (entry.Put(b"v", 5), FAR + 1),
            (entry.Put(b"v", FAR + 1), 0), (entry.Put(b"w", 7), 0),
        ], [
            (entry.Get(), b"w"), (entry.Remove(), (True, FAR + 1)), (entry.Contains(), False),
        ]),
        (queue.actor, "q", [
            (queue.Advance(head=5), (5, 5)), (queue.Advance(3, 4), (5, 5)),
        ], [
            (queue.Advance(), (5, 5)), (queue.Advance(tail=9), (5, 9)),
        ]),
        (queue_segment.actor, "q/9", [
            *((queue_segment.Offer(item, 9, positions), True) for item in (b"a", b"b", b"c")),
            (queue_segment.Take(2, 9, positions), ((b"a", b"b"), False)),
            (queue_segment.Peek(9, positions), ((b"c",), False)),
        ], [
            (queue_segment.Size(), 1), (queue_segment.Take(5, 9, positions), ((b"c",), False)),
            (queue_segment.Size(), 0),
        ]),
        # Behind the queue's tail: the segment was used up and dropped.
        (queue_segment.actor, "q/3", [
            (queue_segment.Offer(b"x", 3, positions), False),
            (queue_segment.Take(1, 3, positions), ((), True)),
        ], []),
        (table_segment.actor, "t/0", [
            *((table_segment.Add(key, b"v"), (True, False)) for key in keys),
            (table_segment.Add(keys[0], b"v"), (False, False)),
            (table_segment.List(b"listed", 7), (True, False)),
            (table_segment.List(b"listed", 5), (False, False)),
            (table_segment.Unlist(b"listed", 6), False),
        ], []),
        (table.actor, "t", [
            (table.Segments(), 1),
            (table.Grow(1, segments[0], segments[1]), 2),
            (table.Grow(1, segments[0], segments[1]), 2),
        ], [
            (table.Segments(), 2),
        ]),
        (barrier.actor, "b", [
            (barrier.Waiting(), 0),
            [(barrier.Arrive(A, 2, later), True), (barrier.Arrive(B, 2, later), True)],
            (barrier.Cancel(A), True), (barrier.Cancel(C), False),
            (barrier.Arrive(C, 1, time.time() - 1), False),
        ], [
            (barrier.Arrive(B, 3, later), True), (barrier.Waiting(), 0),
        ]),
        (semaphore.actor, "s", [
            (semaphore.Acquire(1, 10.0, "lease"), semaphore.Denied("lease")),
            (semaphore.Get(), semaphore.Status(0, 0, 0)),
        ], [
            (semaphore.Get(), semaphore.Status(0, 0, 0)),
        ]),
    ], segments, keys


async def ask_steps(ref, steps):
    for step in steps:
        pairs = step if isinstance(step, list) else [step]
        answers = await asyncio.gather(*(ref.ask(message) for message, _ in pairs))
        assert answers == [answer for _, answer in pairs], (ref, pairs)


def test_each_collection_answers_its_operations_and_keeps_its_data_across_a_release():
    async def main():
        async with ActorSystem() as system:
            table_of, segments, keys = scenarios(system)
            for kind, key, before, _ in table_of:
                await ask_steps(system.ref(kind, key), before)
            for kind, key, _, after in table_of:
                assert await system.release(kind, key)
                await ask_steps(system.ref(kind, key), after)

            # After the split each key lives in one segment only: its home under modulus 2.
            for key in keys:
                for number, segment in enumerate(segments):
                    owned = home(key, 2) == number
                    assert await segment.ask(table_segment.Get(key)) == ((b"v",) if owned else None)
            counts = [sum(home(key, 2) == number for key in keys) for number in range(2)]
            counts[home(b"listed", 2)] += 1
            for number, segment in enumerate(segments):
                assert await segment.ask(table_segment.Size()) == (2, counts[number])
                entries = await segment.ask(table_segment.Scan(number))
                assert entries[0] == 2 and len(entries[1]) == counts[number]
                assert await segment.ask(table_segment.Scan(number + 1)) is None
            listed = segments[home(b"listed", 2)]
            assert await listed.ask(table_segment.Get(b"listed")) == (msgpack.packb(7),)
            assert await listed.ask(table_segment.Unlist(b"listed", 7)) is True
            owner = segments[home(keys[0], 2)]
            assert await owner.ask(table_segment.Remove(keys[0])) == 1

    run(main())


def test_a_semaphore_grants_the_capacity_of_its_stored_pages_in_order():
    class Store:
        async def load(self, actor, key):
            pages = [["capacity", msgpack.packb(2)]]
            return bytes(32), msgpack.packb(["State", {"pages": pages}])

        async def save(self, actor, key, version, state):
            pass

        async def drop(self, actor, key, version):
            pass

    # The same type as semaphore.actor, durable, so that its key starts from the store.
    async def body(
        ctx: Context[None, semaphore.Acquire | semaphore.Release | semaphore.Renew | semaphore.Get],
    ) -> None:
        raise AssertionError("a collection runs no body")

    body.__module__, body.__qualname__ = "quorl.collections", "semaphore.actor"
    durable = actor(initial=None, durable="write")(body)

    async def main():
        async with ActorSystem(store=Store()) as system:
            ref = system.ref(durable, "s")
            granted = [await ref.ask(semaphore.Acquire(1, 60.0, lease)) for lease in "ab"]
            assert granted == [semaphore.Acquired("a", 1), semaphore.Acquired("b", 2)]
            waiting = asyncio.ensure_future(ref.ask(semaphore.Acquire(2, 60.0, "c", wait=30.0)))
            assert await ref.ask(semaphore.Get()) == semaphore.Status(2, 0, 1)
            assert await ref.ask(semaphore.Renew("a", 60.0)) is True
            ref.tell(semaphore.Release("a"))
            ref.tell(semaphore.Release("b"))
            assert await waiting == semaphore.Acquired("c", 3)
            # More than the capacity is refused at once, under a lease id made for it.
            denied = await ref.ask(semaphore.Acquire(3, 60.0))
            assert isinstance(denied, semaphore.Denied)
            assert re.fullmatch("[0-9a-f]{32}", denied.lease_id)
            assert await ref.ask(semaphore.Renew("a", 1.0)) is False

    run(main())


def test_a_semaphore_takes_its_capacity_from_the_initial_of_its_ref():
    async def main():
        async with ActorSystem() as system:
            pool = system.ref(semaphore.actor, "pool", initial=semaphore.Capacity(3))
            assert await pool.ask(semaphore.Acquire(2, 60.0, "a")) == semaphore.Acquired("a", 1)
            denied = await pool.ask(semaphore.Acquire(2, 60.0, "b", wait=0.0))
            assert denied == semaphore.Denied("b")
            assert await pool.ask(semaphore.Get()) == semaphore.Status(3, 1, 0)
            # A key with stored pages keeps the capacity it was made with.
            assert await system.release(semaphore.actor, "pool")
            again = system.ref(semaphore.actor, "pool", initial=semaphore.Capacity(9))
            assert await again.ask(semaphore.Get()) == semaphore.Status(3, 1, 0)

            configured = system.ref(
                collections.semaphore_2_one, "pool", initial=semaphore.Capacity(1)
            )
            assert await configured.ask(semaphore.Get()) == semaphore.Status(1, 1, 0)
            bare = system.ref(semaphore.actor, "bare")
            assert await bare.ask(semaphore.Get()) == semaphore.Status(0, 0, 0)
            # A ref made once the key's start is under way, before it has loaded anything,
            # gives it its capacity all the same.
            system.ref(semaphore.actor, "late")
            await asyncio.sleep(0)
            late = system.ref(semaphore.actor, "late", initial=semaphore.Capacity(2))
            assert await late.ask(semaphore.Get()) == semaphore.Status(2, 2, 0)
            with pytest.raises(SchemaError, match="^expected semaphore.Capacity, got int$"):
                system.ref(semaphore.actor, "plain", initial=3)

    run(main())
    for capacity in (-1, 2**63):
        with pytest.raises(ValueError, match="capacity is from 0 to 2\\*\\*63 - 1"):
            semaphore.Capacity(capacity)


def test_a_semaphore_made_without_a_capacity_says_so_in_the_log_the_first_time_it_refuses(caplog):
    caplog.set_level(logging.INFO, logger="quorl")

    async def main():
        async with ActorSystem() as system:
            pool = system.ref(semaphore.actor, "pool", initial=semaphore.Capacity(1))
            assert await pool.ask(semaphore.Acquire(2, 60.0, "a")) == semaphore.Denied("a")
            for key in ("bare", "other"):
                bare = system.ref(semaphore.actor, key)
                for lease in ("a", "b"):
                    assert await bare.ask(semaphore.Acquire(1, 60.0, lease)) == semaphore.Denied(lease)

    run(main())
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (
            "quorl.activation",
            logging.INFO,
            f"{semaphore.actor.name}/bare: the semaphore has capacity 0 and refuses every Acquire: a key "
            "takes its capacity when it is made, from the initial of its ref: "
            "system.ref(semaphore.actor, key, initial=semaphore.Capacity(n))",
        )
    ]


def test_an_input_a_barrier_or_semaphore_cannot_handle_leaves_its_deadlines_armed():
    async def main():
        # An ask whose deadline were lost would end with this time-out instead.
        async with ActorSystem(ask_timeout=timedelta(seconds=20)) as system:
            pool = system.ref(semaphore.actor, "s", initial=semaphore.Capacity(1))
            granted = await pool.ask(semaphore.Acquire(1, 0.5, "short"))
            assert granted == semaphore.Acquired("short", 1)
            queued = pool.ask(semaphore.Acquire(1, 60.0, "next"))
            unhandled = [asyncio.ensure_future(pool.ask(semaphore.Acquire(-1, 1.0)))]
            gate = system.ref(barrier.actor, "b")
            parted = gate.ask(barrier.Arrive(A, 2, time.time() + 0.5))
            unhandled.append(asyncio.ensure_future(gate.ask(barrier.Arrive(bytes(15), 2, time.time() + 60))))
            assert await parted is False
            assert await queued == semaphore.Acquired("next", 2)
            for ask in unhandled:
                assert not ask.done()
                ask.cancel()

            # A renewal without time left ends the lease, and a cancelled party no longer waits.
            assert await pool.ask(semaphore.Renew("next", 0.0)) is True
            assert await pool.ask(semaphore.Get()) == semaphore.Status(1, 1, 0)
            cancelled = gate.ask(barrier.Arrive(C, 2, time.time() + 60))
            assert await gate.ask(barrier.Cancel(C)) is False
            assert await gate.ask(barrier.Waiting()) == 0
        with pytest.raises(Unavailable):
            await cancelled

    run(main())


def test_a_released_barrier_or_semaphore_ends_at_once_and_keeps_its_deadlines_in_its_pages():
    async def main():
        async with ActorSystem(ask_timeout=timedelta(seconds=20)) as system:
            gate = system.ref(barrier.actor, "b")
            first = gate.ask(barrier.Arrive(A, 2, time.time() + 60))
            assert await gate.ask(barrier.Waiting()) == 1
            assert await asyncio.wait_for(system.release(barrier.actor, "b"), 10) is True
            # The next activation finds the waiter in the pages: B's arrival releases both.
            assert await gate.ask(barrier.Arrive(B, 2, time.time() + 60)) is True
            assert await first is True

            # A key that comes back takes up the deadlines of its pages before any message.
            late = gate.ask(barrier.Arrive(C, 2, time.time() + 2.0))
            assert await gate.ask(barrier.Waiting()) == 1
            assert await asyncio.wait_for(system.release(barrier.actor, "b"), 10) is True
            system.ref(barrier.actor, "b")
            assert await late is False

            pool = system.ref(semaphore.actor, "s", initial=semaphore.Capacity(2))
            assert await pool.ask(semaphore.Acquire(1, 3600.0, "hour")) == semaphore.Acquired(
                "hour", 1
            )
            assert await asyncio.wait_for(system.release(semaphore.actor, "s"), 10) is True
            assert await pool.ask(semaphore.Get()) == semaphore.Status(2, 1, 0)

    run(main())


def test_a_clean_exit_handles_what_is_queued_at_a_native_key():
    async def main():
        async with ActorSystem() as system:
            hits = system.ref(counter.actor, "hits")
            adds = [hits.ask(counter.Add(1)) for _ in range(50)]
            total = hits.ask(counter.Get())
            gate = system.ref(barrier.actor, "b")
            waiting = gate.ask(barrier.Arrive(A, 2, time.time() + 60))
            counted = gate.ask(barrier.Waiting())
        assert await asyncio.gather(*adds) == [None] * 50
        assert await total == 50
        assert await counted == 1
        # A waiter is answered by the key's next activation, or not at all.
        with pytest.raises(Unavailable):
            await waiting

    run(main())


def test_what_a_collection_cannot_handle_is_not_answered_and_changes_nothing():
    async def main():
        async with ActorSystem(ask_timeout=timedelta(milliseconds=200)) as system:
            later = time.time() + 60
            refused = [
                (counter.actor, counter.Add(2**63)),
                (entry.actor, entry.Put(b"v", 2**63)),
                (barrier.actor, barrier.Arrive(bytes(15), 1, later)),
                (barrier.actor, barrier.Arrive(A, -1, later)),
                (queue_segment.actor, queue_segment.Offer(b"x", 0, nobody())),
                (semaphore.actor, semaphore.Acquire(-1, 1.0)),
            ]
            outcomes = await asyncio.gather(
                *(system.ref(kind, "bad").ask(message) for kind, message in refused),
                return_exceptions=True,
            )
            assert [type(outcome) for outcome in outcomes] == [TimeoutError] * len(refused)

            assert await system.ref(counter.actor, "bad").ask(counter.Get()) == 0
            assert await system.ref(barrier.actor, "bad").ask(barrier.Waiting()) == 0
            assert await system.ref(entry.actor, "bad").ask(entry.Contains()) is False

            ref = system.ref(register.actor, "bad")
            with pytest.raises(SchemaError):
                await ref.ask(register.Put(bytearray(b"x")))
            for delta in (2**64, -(2**63) - 1, 2**300):
                with pytest.raises(SchemaError, match="^delta: int does not fit in 64 bits: "):
                    await system.ref(counter.actor, "bad").ask(counter.Add(delta))
            with pytest.raises(TypeError, match="has no reply_to"):
                await system.ref(semaphore.actor, "bad").ask(semaphore.Release("a"))

    run(main())


def test_every_type_binds_to_its_collection_by_name():
    async def main():
        async with ActorSystem() as system:
            for name in collections.__all__:
                kind = getattr(collections, name).actor
                assert kind.name == f"quorl.collections:{name}.actor"
                assert system._resolve(kind.name) is kind
            configured = collections.table_segment_3_all
            assert (configured.name, configured.replicas, configured.write) == (
                "quorl.collections:table_segment_3_all", 3, "all",
            )
            assert system._resolve("quorl.collections:counter_2_one") is collections.counter_2_one
            ref = system.ref(collections.counter_2_one, "c")
            await ref.ask(counter.Add(4))
            assert await ref.ask(counter.Get()) == 4
            # The configured type is a type of its own: the plain counter's key is another.
            assert await system.ref(counter.actor, "c").ask(counter.Get()) == 0

    run(main())
    assert collections.counter_1_one.name == "quorl.collections:counter_1_one"
    # One spelling per configured type, and every other name is simply not there.
    refused = (
        "counter_3", "counter_x_one", "counter_3_some", "clock_3_one", "counter_3_one_",
        "counter_0_one", "counter_01_one", f"counter_{2**64}_one", f"counter_{'9' * 5000}_one",
    )
    for name in refused:
        assert not hasattr(collections, name), name


def message_of(kind):
    """A message of the class `kind` made of plain values: what its fields hold does not
    matter to `tell`, which refuses it first."""

    def value(annotation):
        if annotation in (int, float, str):
            return annotation()
        if annotation is bytes:
            return bytes(16)
        if typing.get_origin(annotation) is tuple:
            return ()
        if typing.get_origin(annotation) is Ref:
            return nobody()
        return None

    hints = typing.get_type_hints(kind)
    return kind(**{field.name: value(hints[field.name]) for field in dataclasses.fields(kind)})


@dataclasses.dataclass(frozen=True)
class Ask:
    reply_to: Ref[None]


@actor(initial=0)
async def counts_by_tell(ctx: Context[int, Ask]) -> None:
    async for message in ctx.inbox:
        message.reply_to.tell(ctx.system.ref(counter.actor, "from a body").tell(counter.Add(1)))


def test_every_answered_operation_of_every_collection_is_refused_when_told():
    refused, told = [], []

    async def main():
        async with ActorSystem() as system:
            for name in collections.__all__:
                kind = getattr(collections, name).actor
                context = typing.get_type_hints(kind.body)["ctx"]
                for message_class in typing.get_args(typing.get_args(context)[1]):
                    message = message_of(message_class)
                    ref = system.ref(kind, "k")
                    if "reply_to" not in {field.name for field in dataclasses.fields(message_class)}:
                        ref.tell(message)
                        told.append(message_class.__qualname__)
                        continue
                    with pytest.raises(TypeError) as raised:
                        ref.tell(message)
                    refused.append(str(raised.value))
            # A body's tell is refused too: the ask it handles fails with the refusal.
            with pytest.raises(ActorFailed, match="raised TypeError: counter.Add is answered: send it with ask"):
                await system.ref(counts_by_tell, "k").ask(Ask(nobody()))
            assert await system.ref(counter.actor, "from a body").ask(counter.Get()) == 0

    run(main())
    assert told == ["semaphore.Release"]
    for text in refused:
        assert re.fullmatch(
            r"\w+\.\w+ is answered: send it with ask, which fills in its reply_to; a collection "
            r"takes none of its answered messages told",
            text,
        ), text
