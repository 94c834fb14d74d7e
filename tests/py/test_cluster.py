"""Systems of a cluster in separate processes on loopback: asks reach keys owned by other
processes, a ref's state reaches such a key whose start is under way, writes outlive a
member's abort and a rolling restart, a clean exit hands its keys over, and an evicted node
comes back under a new incarnation.

The test's own process is one member; the others run cluster_testing.serve."""

import asyncio
import logging
import os
import signal
import socket
import time

import pytest

from actor_testing import run
from cluster_testing import Add, Member, add, cluster, counter, key_owned_by, tally, until_members
from quorl import (
    ActorSystem, Client, Cluster, Context, MemberChanged, MessageDropped, Unavailable, actor, nobody,
    replicas,
)

KEYS = [f"k{i}" for i in range(24)]


async def with_members(count, body):
    members = []
    try:
        members.append(await Member.start())
        for _ in range(count - 1):
            members.append(await Member.start(members[0].address))
        system = ActorSystem(cluster=cluster([members[0].address]), observer=lambda event: None)
        async with system:
            await body(system, members)
    finally:
        for member in members:
            member.end()
            await member.process.wait()


async def until(condition, limit):
    async def wait():
        while not condition():
            await asyncio.sleep(0.05)

    await asyncio.wait_for(wait(), limit)


def status_of(system, address):
    return next((m.status for m in system.members if m.node.address == address), None)


def test_asks_reach_keys_owned_by_another_process():
    async def body(system, members):
        await until_members(system, 2)
        answers = [await add(system, key, 5) for key in KEYS]
        assert [total for total, _ in answers] == [5] * len(KEYS)
        pids = {pid for _, pid in answers}
        assert pids == {os.getpid(), members[0].process.pid}
        for key, (_, pid) in zip(KEYS, answers):
            placement = await system.placement(tally, key)
            owner = members[0].address if pid != os.getpid() else system.node.address
            assert placement.owner.address == owner
            assert {node.address for node in placement.nodes} == {
                members[0].address, system.node.address}
            nodes = [member.node for member in system.members]
            assert replicas(tally.name, key, nodes, 1)[0].address == owner
        stored = await system._stored()
        assert {(actor, key) for actor, key, _ in stored} == {(tally.name, key) for key in KEYS}

    run(with_members(1, body), timeout=60)


def test_a_ref_gives_its_state_to_a_key_of_another_process_whose_start_is_under_way():
    """A ref with a state made just after the one that starts a key, in the same loop turn or
    the next, reaches the key's owner before the key has loaded anything: the key starts from
    that state."""

    async def body(system, members):
        await until_members(system, 2)
        owner = members[0].address
        keys = [key for key in (f"given {n}" for n in range(400))
                if (await system.placement(tally, key)).owner.address == owner][:20]
        totals = []
        for turns, key in zip([0, 1] * 10, keys):
            system.ref(tally, key)
            for _ in range(turns):
                await asyncio.sleep(0)
            system.ref(tally, key, initial=5)
            totals.append((await add(system, key, 0))[0])
        assert totals == [5] * 20

    run(with_members(1, body), timeout=60)


def test_writes_outlive_the_abort_of_a_member():
    async def body(system, members):
        await until_members(system, 3)
        for key in KEYS:
            assert (await add(system, key))[0] == 1
        members[1].process.send_signal(signal.SIGKILL)
        totals = [(await add(system, key))[0] for key in KEYS]
        assert totals == [2] * len(KEYS)

    run(with_members(2, body), timeout=60)


def test_a_rolling_restart_keeps_every_acknowledged_write():
    """Three members that host their types only once joined, as a program that meets them as
    it goes does; keys of three replicas acknowledged at 5. Each member in turn is killed and
    started again on its address, the next only once every member sees three alive: a member
    back without its data must not count toward a key's quorum before it has the key again."""
    keys = [f"k{i}" for i in range(20)]

    async def every_member_sees(members, count, limit=30.0):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + limit
        while [await member.alive() for member in members] != [count] * len(members):
            assert loop.time() < deadline, "the members never all saw each other alive"
            await asyncio.sleep(0.1)

    async def main():
        members = []
        try:
            members.append(await Member.start(host_late=True))
            for _ in range(2):
                members.append(await Member.start(members[0].address, host_late=True))
            seeds = [member.address for member in members]
            async with Client(seeds=seeds, observer=lambda event: None) as client:
                await until(lambda: sum(counter.name in m.types for m in client.members) == 3, 15)
                acknowledged = {}
                for key in keys:
                    for _ in range(5):
                        acknowledged[key] = (await add(client, key, kind=counter))[0]
                for index, member in enumerate(members):
                    member.process.send_signal(signal.SIGKILL)
                    await member.process.wait()
                    others = [other.address for other in members if other is not member]
                    members[index] = await Member.start(
                        *others, bind=member.address, host_late=True)
                    await every_member_sees(members, 3)
                read = {key: (await add(client, key, 0, kind=counter))[0] for key in keys}
                return acknowledged, read
        finally:
            for member in members:
                member.end()
                await member.process.wait()

    acknowledged, read = run(main(), timeout=120)
    assert set(acknowledged.values()) == {5}
    assert {key: total for key, total in read.items() if total < acknowledged[key]} == {}


def test_a_clean_exit_hands_the_keys_over():
    async def body(system, members):
        await until_members(system, 3)
        leaving = members[1]
        keys = KEYS + [await key_owned_by(system, leaving.address)]
        owned = []
        for key in keys:
            total, pid = await add(system, key)
            assert total == 1
            if pid == leaving.process.pid:
                owned.append(key)
        assert owned
        await leaving.leave()
        for key in keys:
            total, pid = await add(system, key)
            assert (total, pid != leaving.process.pid) == (2, True)

    run(with_members(2, body), timeout=60)


async def pause_until_evicted(system, paused):
    """Stops the member's process until the others hold it left, then lets it go on: a
    member that comes back then has to start anew, under a new incarnation."""
    before = paused.incarnation
    paused.process.send_signal(signal.SIGSTOP)
    await until(lambda: status_of(system, paused.address) in ("left", None), 15)
    paused.process.send_signal(signal.SIGCONT)
    await paused.next_node()
    assert paused.incarnation != before
    await until_members(system, 3)


def test_an_evicted_node_starts_again_under_a_new_incarnation():
    async def body(system, members):
        await until_members(system, 3)
        paused = members[1]
        await pause_until_evicted(system, paused)
        assert any(m.node.incarnation.hex == paused.incarnation.replace("-", "")
                   for m in system.members)
        # The new node serves keys like the others.
        keys = KEYS + [await key_owned_by(system, paused.address)]
        pids = {(await add(system, key))[1] for key in keys}
        assert paused.process.pid in pids

    run(with_members(2, body), timeout=60)


def test_an_evicted_founder_joins_the_cluster_it_was_in_again():
    # The first member was started without seeds: it founded the cluster. Evicted, it
    # starts again through the members it knew, not as the founder of a cluster of its own.
    async def body(system, members):
        await until_members(system, 3)
        await pause_until_evicted(system, members[0])
        assert await members[0].alive() == 3

    run(with_members(2, body), timeout=60)


def test_an_evicted_member_that_cannot_listen_again_tells_its_program():
    # Something takes the member's port as soon as its evicted node lets it go: the new node
    # cannot start there, and the program learns it as it learns of a node that stopped.
    async def main():
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            address = f"127.0.0.1:{probe.getsockname()[1]}"
        seed = await Member.start()
        evicted = await Member.start(seed.address, bind=address, port_taken_when_evicted=True)
        try:
            system = ActorSystem(cluster=cluster([seed.address]), observer=lambda event: None)
            async with system:
                await until_members(system, 3)
                assert await evicted.command("tell", "told", "raised") == ["told"]
                evicted.process.send_signal(signal.SIGSTOP)
                await until(lambda: status_of(system, address) in ("left", None), 15)
                evicted.process.send_signal(signal.SIGCONT)
                cause = (f"it was evicted from its cluster and could not start again: could not "
                         f"listen on {address}: Address already in use")
                told = set()
                while told != {"error", "dead"}:
                    words = await evicted.line()
                    if words[0] == "error":
                        assert " ".join(words[1:]) == f"the node of this system has stopped: {cause}"
                        told.add("error")
                    elif words == ["dead", address]:
                        told.add("dead")
                for line in ("tell", "ask"):
                    words = await evicted.command(line, "told", "answered", "raised")
                    assert " ".join(words[1:]) == (
                        f"Unavailable: {tally.name}/k: this node has stopped: {cause}"
                    ), line
        finally:
            for member in (seed, evicted):
                member.end()
                await member.process.wait()

    run(main(), timeout=60)


@pytest.mark.parametrize("aborted", [False, True])
def test_a_stopped_system_cannot_be_entered_again(aborted):
    async def main():
        system = ActorSystem(cluster=cluster())
        await system.__aenter__()
        await system.__aexit__(*(ValueError, ValueError(), None) if aborted else (None, None, None))
        with pytest.raises(RuntimeError, match="the system has stopped"):
            await system.__aenter__()
        # A second exit has nothing left to do.
        await system.__aexit__(None, None, None)

    run(main())


# The entry is cancelled while its task waits on it, or before the task took its first
# step: the loop is held (a blocking wait) until the node listens, so the task never ran.
@pytest.mark.parametrize("task_started", [True, False])
def test_a_cancelled_entry_leaves_no_node_behind(task_started):
    import socket
    import time

    def held_port():
        # Bound but not listening, the socket keeps the port from any other process: a
        # connection there is refused, and only a listener that reuses addresses, as the
        # node's does, can bind it too.
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", 0))
        return probe

    def listening(port):
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", port)) == 0

    async def main():
        with held_port() as bound, held_port() as seed:
            port = bound.getsockname()[1]
            # The seed never answers, so the entry waits until it is given up.
            system = ActorSystem(cluster=Cluster(bind=f"127.0.0.1:{port}",
                                                 seeds=[f"127.0.0.1:{seed.getsockname()[1]}"]))
            entry = asyncio.ensure_future(system.__aenter__())
            if task_started:
                await until(lambda: listening(port), 10)
            else:
                give_up = time.monotonic() + 10
                while not listening(port) and time.monotonic() < give_up:
                    time.sleep(0.01)
                assert listening(port)
            entry.cancel()
            with pytest.raises(asyncio.CancelledError):
                await entry
            await until(lambda: not listening(port), 10)
            with pytest.raises(RuntimeError, match="the system has not started"):
                system.node

    run(main())


# A cancellation that reaches the entry once it is over, before the task that awaits it stepped
# again (a signal, a time limit running out as the join ends), is thrown into the entry over;
# the task never takes the system, and no block would ever exit it. The entry is stepped here
# as a task steps it; a system without a cluster is entered at once.
@pytest.mark.parametrize("clustered", [True, False])
def test_a_cancellation_that_reaches_an_entry_over_stops_the_system(clustered):
    async def main():
        system = ActorSystem(cluster=cluster() if clustered else None)
        steps = system.__aenter__().__await__()
        if clustered:
            await asyncio.wait([steps.send(None)])
        address = system.node.address
        with pytest.raises(asyncio.CancelledError):
            steps.throw(asyncio.CancelledError())
        with pytest.raises(RuntimeError, match="the system has stopped"):
            system.members
        if clustered:
            host, port = address.rsplit(":", 1)
            with socket.socket() as probe:
                await until(lambda: probe.connect_ex((host, int(port))) != 0, 10)

    run(main())


def test_a_clean_exit_leaves_no_timer_behind():
    from datetime import timedelta

    async def main():
        loop = asyncio.get_running_loop()
        async with ActorSystem(leave_timeout=timedelta(days=1)) as system:
            assert (await system.ref(tally, "k").ask(Add(1, nobody())))[0] == 1
        # The drain's time-out would otherwise wait a day to stop what runs on this loop.
        later = [handle for handle in loop._scheduled
                 if not handle.cancelled() and handle.when() > loop.time() + 3600]
        assert later == []

    # The stock loop, whose timers the test can list.
    run(main(), loop_factory=asyncio.SelectorEventLoop)


class HeldLoop(asyncio.SelectorEventLoop):
    """A loop whose readers a test can hold: while held, the jobs that native threads hand
    the loop wait, and timers and ready callbacks run."""

    def __init__(self):
        super().__init__()
        self.readers = {}
        self.held = False

    def add_reader(self, fd, callback, *args):
        self.readers[fd] = (callback, args)
        if not self.held:
            super().add_reader(fd, callback, *args)

    def remove_reader(self, fd):
        self.readers.pop(fd, None)
        return super().remove_reader(fd)

    def hold(self):
        self.held = True
        for fd in self.readers:
            super().remove_reader(fd)

    def release(self):
        self.held = False
        for fd, (callback, args) in self.readers.items():
            super().add_reader(fd, callback, *args)


told: list[int] = []


@actor(initial=0)
async def kept(ctx: Context[int, int]) -> None:
    async for number in ctx.inbox:
        told.append(number)


def test_a_tell_that_waits_in_a_leaving_members_loop_goes_on_to_the_keys_new_owner():
    """The tell reaches the leaving member's loop only once its keys have ended: the loop
    routes it back through its node to the key's new owner, before the node stops."""

    async def main():
        loop = asyncio.get_running_loop()
        dropped = []
        async with ActorSystem(cluster=cluster(), observer=dropped.append) as first:
            first._learn(kept)
            second = ActorSystem(cluster=cluster([first.node.address]), observer=lambda event: None)
            second._learn(kept)
            await second.__aenter__()
            # A key both members place on the second: it delivers the key's messages itself.
            key = "k"
            while not all([(await system.placement(kept, key)).owner == second.node
                           for system in (first, second)]):
                key += "0"
            loop.hold()
            first.ref(kept, key).tell(1)
            # The node threads carry the tell to the second member's loop, which holds it.
            time.sleep(0.1)
            leaving = asyncio.ensure_future(second.__aexit__(None, None, None))
            # Meanwhile the exit finds no key to drain and hands over to its node.
            await asyncio.sleep(0.3)
            loop.release()
            await leaving
            await until(lambda: told or [e for e in dropped if isinstance(e, MessageDropped)], 5)
            return told

    assert run(main(), loop_factory=HeldLoop) == [1]


@actor(initial=0)
async def after_the_fault(ctx: Context[int, str]) -> None:
    async for _ in ctx.inbox:
        pass


def test_a_node_that_fails_says_so_and_refuses_what_comes_after(caplog):
    events = []
    cause = "the node task failed: the fault that _fault_node asked for"

    async def main():
        system = ActorSystem(cluster=cluster(), observer=events.append)
        async with system:
            asked = asyncio.ensure_future(system.ref(tally, "k").ask(Add(1, nobody())))
            system._fault_node()
            # A type hosted now changes the member list, where the fault waits.
            system._learn(after_the_fault)
            await until(lambda: any(e.status == "dead" for e in events if isinstance(e, MemberChanged)), 10)
            with pytest.raises(Unavailable) as told:
                system.ref(tally, "k").tell(Add(1, nobody()))
            with pytest.raises(Unavailable) as later:
                await system.ref(tally, "j").ask(Add(1, nobody()))
            with pytest.raises(Unavailable) as waiting:
                await asked
            return str(told.value), str(later.value), str(waiting.value)

    with caplog.at_level(logging.ERROR, logger="quorl.node"):
        told, later, waiting = run(main(), timeout=30)
    assert told == f"{tally.name}/k: this node has stopped: {cause}"
    assert later == f"{tally.name}/j: this node has stopped: {cause}"
    # The ask sent before the fault either waited in this system, and fails with
    # the cause, or had reached its key, whose start the fault then cut.
    assert waiting.endswith(cause) or waiting.startswith(f"{tally.name}/k did not process the message")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"the node of this system has stopped: {cause}"
    ]
