"""What a system counts: its activations and mailboxes by type, the asks it waits for, the
writes its keys completed and, with a node, its connections and the bytes they carried."""

import asyncio
import dataclasses
import os
import struct

from actor_testing import run, until
from cluster_testing import Add, Member, add, cluster, tally, until_members

from quorl import ActorStats, ActorSystem, Context, Ref, Stats, actor, nobody

gate = asyncio.Event()


@dataclasses.dataclass(frozen=True)
class Hold:
    reply_to: Ref[str]


@actor(initial=0)
async def held(ctx: Context[int, Hold]) -> None:
    async for _ in ctx.inbox:
        await gate.wait()


@actor(initial=0)
async def counted(ctx: Context[int, str]) -> None:
    async for _ in ctx.inbox:
        await ctx.state.set(ctx.state.value + 1)


def named(module, qualname):
    """An actor type called `module:qualname` that holds every message it reads."""

    async def body(ctx: Context[int, str]) -> None:
        async for _ in ctx.inbox:
            await gate.wait()

    body.__module__, body.__qualname__ = module, qualname
    return actor(initial=0)(body)


def test_the_counts_follow_the_keys_the_asks_and_the_writes():
    async def main():
        gate.clear()
        async with ActorSystem() as system:
            system._learn(held)
            system._learn(counted)
            idle = system.stats()
            # Mailboxes of 0, 2 and 5 messages behind the one each body holds.
            for key, queued in (("a", 0), ("b", 2), ("c", 5)):
                for _ in range(queued + 1):
                    system.ref(held, key).tell(Hold(nobody()))
            await until(lambda: [system._queued(held, key) for key in "abc"] == [0, 2, 5])
            asked = asyncio.ensure_future(system.ref(held, "a").ask(Hold(nobody())))
            for _ in range(3):
                system.ref(counted, "k").tell("add")
            await until(lambda: system.stats().writes_confirmed == 3 and system._queued(held, "a") == 1)
            busy = system.stats()
            gate.set()
            asked.cancel()
            return idle, busy

    idle, busy = run(main())
    assert idle == Stats(
        actors={held.name: ActorStats(0, 0, 0), counted.name: ActorStats(0, 0, 0)},
        asks_in_flight=0,
        writes_confirmed=0,
        writes_failed=0,
        connections=0,
        bytes_sent=0,
        bytes_received=0,
        payloads_dropped=0,
    )
    assert busy.actors == {held.name: ActorStats(3, 8, 5), counted.name: ActorStats(1, 0, 0)}
    # The ask waits behind the held message of "a" and adds one to its mailbox.
    assert (busy.asks_in_flight, busy.writes_confirmed, busy.writes_failed) == (1, 3, 0)
    assert (busy.connections, busy.bytes_sent, busy.bytes_received) == (0, 0, 0)


def test_the_types_come_in_byte_order_of_their_names():
    names = [("b", "first"), ("a.b", "zeta"), ("a.b", "Zeta"), ("a.b", "alpha"), ("a", "x_y")]
    types = [named(module, qualname) for module, qualname in names]

    async def main():
        async with ActorSystem() as system:
            for each in types:
                system._learn(each)
            return list(system.stats().actors)

    assert run(main()) == ["a.b:Zeta", "a.b:alpha", "a.b:zeta", "a:x_y", "b:first"]


def test_a_node_counts_its_keys_writes_asks_and_connections_as_traffic_runs():
    async def main():
        member = await Member.start()
        try:
            system = ActorSystem(cluster=cluster([member.address]), observer=lambda event: None)
            system._learn(tally)
            async with system:
                await until_members(system, 2)
                await add(system, "warm-up")
                before = system.stats()
                asks = [system.ref(tally, f"k{n}").ask(Add(1, nobody())) for n in range(24)]
                during = system.stats()
                answers = await asyncio.gather(*asks)
                return before, during, system.stats(), answers
        finally:
            member.end()
            await member.process.wait()

    before, during, after, answers = run(main(), timeout=60)
    own = sum(pid == os.getpid() for _, pid in answers)
    assert 0 < own < 24
    assert (during.asks_in_flight, after.asks_in_flight) == (24, 0)
    assert after.actors[tally.name].activations == before.actors[tally.name].activations + own
    assert after.actors[tally.name].queued == 0
    assert after.writes_confirmed >= before.writes_confirmed + own
    assert after.writes_failed == 0
    assert after.connections >= 1
    assert after.bytes_sent > before.bytes_sent and after.bytes_received > before.bytes_received


def _msgpack_text(text):
    data = text.encode()
    return bytes([0xA0 | len(data)]) + data if len(data) < 32 else bytes([0xD9, len(data)]) + data


def _envelope(stream, name, payload):
    """One data frame carrying one envelope record."""
    record = struct.pack(">IB", 1 + len(name) + len(payload), len(name)) + name.encode() + payload
    return struct.pack(">BBHII", 2, 0, 0, stream, len(record)) + record


def test_payloads_a_node_drops_are_counted():
    # A hand-made peer says hello with the default limits, then sends an
    # "actors" envelope whose payload is no message.
    hello = (
        bytes([0x97])
        + _msgpack_text("quorl")
        + _msgpack_text("127.0.0.1:1")
        + bytes([0xC4, 16])
        + os.urandom(16)
        + bytes([0x90])
        + b"".join(bytes([0xCE]) + struct.pack(">I", size) for size in (262144, 4194304, 262144))
    )

    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as system:
            host, port = system.node.address.rsplit(":", 1)
            reader, writer = await asyncio.open_connection(host, int(port))
            writer.write(_envelope(1, "hello", hello))
            await reader.read(12)
            before = system.stats().payloads_dropped
            writer.write(_envelope(3, "actors", b"\xc1"))
            await until(lambda: system.stats().payloads_dropped == 1)
            writer.close()
            return before

    assert run(main()) == 0
