"""A Client: the keywords it checks when it is made, the addresses it dials through an address
map, a cluster in other processes it asks without hosting a key, and its node's counts."""

import asyncio
import signal
from datetime import timedelta

import pytest
from actor_testing import run, until
from cluster_testing import Add, Member, add, cluster, tally

import quorl
from quorl import ActorStats, Client, Compression, Limits, Unavailable, nobody
# Nothing listens there: a client with this seed never joins.
NOBODY_THERE = "127.0.0.1:9"


@pytest.mark.parametrize(
    "keywords, error, message",
    [
        ({}, TypeError, "seeds"),
        ({"seeds": []}, ValueError, "^seeds is empty, and a client reaches a cluster only through a seed$"),
        ({"seeds": NOBODY_THERE}, TypeError, "seeds"),
        ({"seeds": [NOBODY_THERE, 7]}, TypeError, "seeds"),
        ({"seeds": ["no-port"]}, ValueError, "^seeds holds 'no-port', which is not a host:port address$"),
        ({"seeds": [NOBODY_THERE], "name": None}, TypeError, "name"),
        ({"seeds": [NOBODY_THERE], "runtime": 2}, TypeError, "runtime"),
        (
            {"seeds": [NOBODY_THERE], "sync_every": timedelta(0)},
            ValueError,
            "^sync_every is 0:00:00, and a period of zero would never wait between two rounds$",
        ),
        (
            {"seeds": [NOBODY_THERE], "ask_timeout": timedelta(seconds=-1)},
            ValueError,
            "^ask_timeout is -1 day, 23:59:59, which is negative$",
        ),
        (
            {"seeds": [NOBODY_THERE], "compression": Compression(codecs=["gzip"])},
            ValueError,
            '^compression codec "gzip" is not one of zstd, lz4, zlib$',
        ),
        ({"seeds": [NOBODY_THERE], "limits": Limits(window=0)}, ValueError, "window"),
        ({"seeds": [NOBODY_THERE], "observer": 3}, TypeError, "^observer is 3, which cannot be called with an event$"),
        ({"seeds": [NOBODY_THERE], "sockets": 3}, TypeError, "sockets"),
    ],
)
def test_a_client_refuses_what_it_cannot_use(keywords, error, message):
    with pytest.raises(error, match=message):
        Client(**keywords)


def test_a_client_takes_its_defaults_from_the_package(monkeypatch):
    # Positional arguments are taken and ignored, with a warning; an ask time-out of zero is one.
    with pytest.warns(UserWarning, match="its positional argument of type str is ignored"):
        Client("ignored", seeds=(NOBODY_THERE,), ask_timeout=timedelta(0))
    monkeypatch.setattr(quorl, "Limits", lambda: Limits(frame=0))
    with pytest.raises(ValueError, match="frame"):
        Client(seeds=[NOBODY_THERE])
    monkeypatch.setattr(quorl, "Compression", lambda: Compression(codecs=["brotli"]))
    with pytest.raises(ValueError, match="brotli"):
        Client(seeds=[NOBODY_THERE], limits=Limits())


def test_the_calls_of_a_client_need_it_entered_and_not_left():
    client = Client(seeds=[NOBODY_THERE])
    for call in (lambda: client.stats(), lambda: client.node, lambda: client.ref(tally, "k")):
        with pytest.raises(RuntimeError, match="^the system has not started$"):
            call()

    async def leave_unentered():
        with pytest.raises(RuntimeError, match="^the system has not started$"):
            await client.__aexit__(None, None, None)

    run(leave_unentered())


def test_a_client_dials_its_seeds_as_written_through_its_address_map_and_runs_no_key(monkeypatch):
    """While its node is still starting, a client hosts no key: an ask fails instead of
    activating the key in the client."""
    checked = []
    monkeypatch.setattr(quorl, "address", lambda name, value: checked.append(value) or "elsewhere:1")
    dialled = []

    def address_map(address):
        dialled.append(address)
        return address

    async def main():
        client = Client(seeds=["localhost:9"], address_map=address_map)
        entry = asyncio.ensure_future(client.__aenter__())
        await until(lambda: dialled)
        # The key's activation cannot take it: its state is not the client's to keep.
        with pytest.raises(
            Unavailable,
            match=f"^{tally.name}/k did not process the message: {tally.name}/k: this node is not in its cluster$",
        ):
            await client.ref(tally, "k").ask(Add(1, nobody()))
        stats = client.stats()
        entry.cancel()
        with pytest.raises(asyncio.CancelledError):
            await entry
        return stats

    stats = run(main())
    assert checked == ["localhost:9"]
    assert dialled[0] == "localhost:9"
    assert stats.actors == {tally.name: ActorStats(0, 0, 0)}


def test_a_client_asks_the_keys_of_a_cluster_in_other_processes_and_hosts_none():
    async def main():
        members = []
        try:
            members.append(await Member.start())
            for _ in range(2):
                members.append(await Member.start(members[0].address))
            async with Client(seeds=[members[0].address], observer=lambda event: None) as client:
                await until(lambda: sum(tally.name in m.types for m in client.members) == 3, 15)
                answers = [await add(client, f"key {n}") for n in range(24)]
                stats, node = client.stats(), client.node
                # No member can answer while stopped: the ask still waits when the client exits.
                for member in members:
                    member.process.send_signal(signal.SIGSTOP)
                unanswered = client.ref(tally, "late").ask(Add(1, nobody()))
            # The client's exit aborts its node at once: what it still waits for fails.
            with pytest.raises(Unavailable, match=f"^the system stopped before {tally.name}/late answered$"):
                await unanswered
            with pytest.raises(RuntimeError, match="^the system has stopped$"):
                client.stats()
            return answers, stats, node, {m.process.pid for m in members}
        finally:
            for member in members:
                member.end()
                await member.process.wait()

    answers, stats, node, pids = run(main(), timeout=60)
    assert [total for total, _ in answers] == [1] * 24
    assert {pid for _, pid in answers} <= pids and len({pid for _, pid in answers}) > 1
    assert node.address is None
    assert stats.actors == {tally.name: ActorStats(0, 0, 0)}
    assert stats.asks_in_flight == 0
    assert stats.connections >= 1 and stats.bytes_sent > 0 and stats.bytes_received > 0


def test_each_tell_a_member_cannot_take_is_reported_once_whatever_the_refs_started():
    """A ref per message starts its key each time. A member without the type (a type defined in
    a function, which it cannot import) reports each tell it drops, answers each ask
    UnknownActor, and reports none of the starts: they are no messages of the program's."""

    @quorl.actor(initial=0)
    async def local(ctx: quorl.Context[int, str | Add]) -> None:
        async for _ in ctx.inbox:
            pass

    async def main():
        dropped = []
        member = quorl.ActorSystem(cluster=cluster(), observer=dropped.append)
        async with member:
            async with Client(seeds=[member.node.address], observer=lambda event: None) as client:
                for n in range(3):
                    client.ref(local, "k").tell(f"told {n}")
                for _ in range(2):
                    with pytest.raises(quorl.UnknownActor):
                        await client.ref(local, "k").ask(Add(1, nobody()))
                # The asks were answered after the tells and starts sent before them were
                # dropped; a moment more lets a later report show.
                await asyncio.sleep(0.2)
        return [(event.key, event.reason) for event in dropped if isinstance(event, quorl.MessageDropped)]

    assert run(main()) == [("k", "this node does not have the type")] * 3
