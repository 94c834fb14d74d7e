"""Messages a cluster member sends to a key whose activation runs on its own loop: while its
node vouches that it owns the key and holds none of the member's earlier messages for it, a
message goes straight into the key's mailbox (it is queued by the time the send returns);
otherwise it goes through the node. Either way the key reads the member's messages in the
order they were sent, and refusals read the same."""

import asyncio
import dataclasses
from datetime import timedelta

import pytest
from actor_testing import entity_ref, run, until
from cluster_testing import FAST, cluster

from quorl import (ActorSystem, Cluster, Context, Limits, MailboxFull, MessageTooLarge, Ref, actor,
                   nobody)

received: list[int] = []
read: list[bytes] = []
gate = asyncio.Event()


@pytest.fixture(autouse=True)
def fresh():
    global gate
    received.clear()
    read.clear()
    gate = asyncio.Event()


@actor(initial=0, mailbox=1000)
async def recorder(ctx: Context[int, int]):
    """Keeps the numbers it reads; holds each one until the gate opens."""
    async for number in ctx.inbox:
        await gate.wait()
        received.append(number)


@dataclasses.dataclass(frozen=True)
class Probe:
    data: bytes
    reply_to: Ref[bytes]


# Its time-out leaves a loaded machine time to queue and refuse asks before the first ones end.
@actor(initial=0, mailbox=1, on_full="refuse", ask_timeout=timedelta(seconds=2))
async def narrow(ctx: Context[int, Probe]):
    async for probe in ctx.inbox:
        read.append(probe.data)
        await gate.wait()
        probe.reply_to.tell(probe.data)


@actor(initial=0)
async def echo(ctx: Context[int, Probe]):
    async for probe in ctx.inbox:
        probe.reply_to.tell(probe.data.upper())


def tell_and_see(system, ref, number):
    """Tells `number` to recorder/k; whether it went straight into the mailbox."""
    before = system._queued(recorder, "k")
    ref.tell(number)
    return system._queued(recorder, "k") == before + 1


async def until_direct(system, ref, numbers):
    """Tells the next numbers, a loop turn apart, until one goes straight in; the numbers
    told."""
    told = []
    while True:
        number = next(numbers)
        told.append(number)
        if tell_and_see(system, ref, number):
            return told
        await asyncio.sleep(0.001)


async def opened(system):
    """recorder/k running with its direct path open: its ref, the numbers to tell next, and
    those told."""
    system._learn(recorder)
    ref = entity_ref(system, recorder.name, "k", int)
    numbers = iter(range(10_000))
    ref.tell(next(numbers))
    await until(lambda: system._queued(recorder, "k") == 0)
    return ref, numbers, [0] + await until_direct(system, ref, numbers)


async def host_anew(system, kind):
    """`kind` learned again as a new object of the same type, which the node hosts anew, as
    it does another type: a query answered after it shows the node has taken it."""
    system._learn(actor(initial=kind.initial, mailbox=kind.mailbox, on_full=kind.on_full,
                        ask_timeout=kind.ask_timeout)(kind.body))
    await system.placement(kind, "k")


def test_a_burst_that_alternates_between_the_node_and_the_direct_path_arrives_in_order():
    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as system:
            system._learn(recorder)
            ref = entity_ref(system, recorder.name, "k", int)
            numbers = iter(range(10_000))
            told = []
            first = next(numbers)
            ref.tell(first)
            told.append(first)
            await until(lambda: system._queued(recorder, "k") == 0)
            for _ in range(20):
                told += await until_direct(system, ref, numbers)
                # The tells right after a change of what the node owns go through it, until
                # its next delivery vouches for the key again.
                await host_anew(system, recorder)
                for _ in range(3):
                    number = next(numbers)
                    assert not tell_and_see(system, ref, number)
                    told.append(number)
            gate.set()
            await until(lambda: len(received) == len(told))
            assert received == told

    run(main())


def test_a_ref_made_while_its_key_runs_here_keeps_the_direct_path():
    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as system:
            ref, numbers, told = await opened(system)
            # The key runs here: a ref made for it starts nothing more, and tells the node
            # nothing that changes what it owns (a query answered after it shows that): its
            # tells go straight in, as the kept ref's do.
            for _ in range(5):
                made = system.ref(recorder, "k")
                for _ in range(2):
                    number = next(numbers)
                    assert tell_and_see(system, made, number)
                    told.append(number)
                    await system.placement(recorder, "k")
            gate.set()
            await until(lambda: len(received) == len(told))
            assert received == told

    run(main())


def test_a_key_that_moves_during_a_burst_loses_and_reorders_nothing():
    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as first:
            first._learn(recorder)
            gate.set()
            keys = [f"k{i}" for i in range(40)]
            refs = [entity_ref(first, recorder.name, key, int) for key in keys]
            sent = {key: [] for key in keys}
            number = 0

            async def burst(seconds):
                nonlocal number
                deadline = asyncio.get_running_loop().time() + seconds
                while asyncio.get_running_loop().time() < deadline:
                    for key, ref in zip(keys, refs):
                        ref.tell(number)
                        sent[key].append(number)
                        number += 1
                    await asyncio.sleep(0.002)

            await burst(0.5)
            second = ActorSystem(cluster=cluster([first.node.address]), observer=lambda e: None)
            second._learn(recorder)
            async with second:
                await burst(1.0)

                async def moved():
                    owners = [(await first.placement(recorder, key)).owner for key in keys]
                    return [key for key, owner in zip(keys, owners) if owner == second.node]

                while not await moved():
                    await burst(0.1)
                await burst(0.5)
                total = sum(len(numbers) for numbers in sent.values())
                await until(lambda: len(received) == total, limit=30)
                assert sorted(received) == list(range(total))
                key_of = {n: key for key, numbers in sent.items() for n in numbers}
                by_key = {key: [] for key in keys}
                for n in received:
                    by_key[key_of[n]].append(n)
                assert by_key == sent
                assert await moved()

    run(main(), timeout=60)


async def host_another_type(system):
    """Hosting another type may change which keys the node owns; a query answered after it
    shows the node has taken it."""
    system._learn(narrow)
    await system.placement(recorder, "k")


async def outlast_the_lease(system):
    """The lease of a key lasts a second from the round or write that confirmed its state:
    past it, the node renews the lease before it delivers again."""
    await asyncio.sleep(1.2)


@pytest.mark.parametrize("close", [host_another_type, outlast_the_lease])
def test_what_closes_the_direct_path_closes_it_until_the_node_delivers_again(close):
    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as system:
            ref, numbers, told = await opened(system)
            await close(system)
            number = next(numbers)
            assert not tell_and_see(system, ref, number)
            told.append(number)
            told += await until_direct(system, ref, numbers)
            gate.set()
            await until(lambda: len(received) == len(told))
            assert received == told

    run(main())


@pytest.mark.parametrize("path", ["node", "direct"])
def test_refusals_and_time_outs_read_the_same_on_either_path(path):
    too_large = (r"^the message to test_direct_delivery:narrow/k takes \d+ bytes between two "
                 r"nodes, over limits\.message of 65563$")

    async def main():
        settings = Cluster(bind="127.0.0.1:0", limits=Limits(message=65563), **FAST)
        async with ActorSystem(cluster=settings, observer=lambda event: None) as system:
            system._learn(narrow)
            ref = system.ref(narrow, "k")
            held = asyncio.ensure_future(ref.ask(Probe(b"held", nobody())))
            await until(lambda: read == [b"held"])
            queued = asyncio.ensure_future(ref.ask(Probe(b"queued", nobody())))
            await until(lambda: system._queued(narrow, "k") == 1)
            if path == "node":
                await host_anew(system, narrow)
            with pytest.raises(MailboxFull, match="^the mailbox of test_direct_delivery:narrow/k "
                                                  "is full$"):
                await ref.ask(Probe(b"full", nobody()))
            with pytest.raises(MessageTooLarge, match=too_large):
                ref.tell(Probe(bytes(70000), nobody()))
            with pytest.raises(MessageTooLarge, match=too_large):
                await ref.ask(Probe(bytes(70000), nobody()))
            for waiting in (held, queued):
                with pytest.raises(TimeoutError, match="^the answer did not arrive in time: "):
                    await waiting

    run(main())


def test_asks_given_up_by_their_callers_leave_every_other_ask_its_own_answer():
    """More asks at once than the system keeps Awaiteds for, through the node and then
    straight in, over rounds that take the Awaiteds of the last round again, some of them
    cancelled while they wait: every other ask gets its own answer."""

    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as system:
            system._learn(echo)
            refs = [system.ref(echo, f"k{i}") for i in range(3)]
            for round in range(3):
                sent = [f"m{round}-{i}".encode() for i in range(400)]
                asks = [asyncio.ensure_future(refs[i % 3].ask(Probe(data, nobody())))
                        for i, data in enumerate(sent)]
                await asyncio.sleep(0)
                for cancelled in asks[::3]:
                    cancelled.cancel()
                answers = await asyncio.gather(*asks, return_exceptions=True)
                for i, (data, answer) in enumerate(zip(sent, answers)):
                    if i % 3 == 0 and isinstance(answer, asyncio.CancelledError):
                        continue
                    assert answer == data.upper()
            return await refs[0].ask(Probe(b"after", nobody()))

    assert run(main()) == b"AFTER"
