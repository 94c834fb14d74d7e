"""The collections of quorl.collections through their public types: each answers its main
operations, keeps its data across a release, refuses what it cannot handle by not answering,
and every type binds to its native collection by name."""

import asyncio
import hashlib
import re
import time
from datetime import timedelta

import msgpack
import pytest

from actor_testing import run

from quorl import ActorSystem, Context, SchemaError, actor, collections, nobody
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
        ], []),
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
                # A barrier that remembers ids keeps a deadline, and a released key with a
                # pending deadline ends only when it comes: this one is asked again as it is.
                if kind is not barrier.actor:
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

            # Told without a reply_to, a message has nowhere to answer and is not handled.
            system.ref(counter.actor, "bad").tell(counter.Add(3))
            assert await system.ref(counter.actor, "bad").ask(counter.Get()) == 0
            assert await system.ref(barrier.actor, "bad").ask(barrier.Waiting()) == 0
            assert await system.ref(entry.actor, "bad").ask(entry.Contains()) is False

            ref = system.ref(register.actor, "bad")
            with pytest.raises(SchemaError):
                await ref.ask(register.Put(bytearray(b"x")))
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
    for name in ("counter_3", "counter_x_one", "counter_3_some", "clock_3_one", "counter_3_one_"):
        with pytest.raises(AttributeError):
            getattr(collections, name)
