"""What a program finds in its log: nothing until it configures logging; the node's start,
join and leave; a seed it cannot reach while its entry waits; no warning when a peer leaves
cleanly; and a client that says what it saw of a member, not a verdict of the cluster."""

import asyncio
import logging
import socket
import subprocess
import sys
from datetime import timedelta

import pytest

from actor_testing import run, until
from cluster_testing import Add, cluster, tally, until_members
from quorl import ActorSystem, Client, Cluster, LoggingObserver, nobody


def test_nothing_is_printed_until_the_program_configures_logging():
    script = (
        "import logging, quorl\n"
        "quorl.LoggingObserver()(quorl.MessageDropped('app:Room', 'k', 'the mailbox is full'))\n"
        "print([type(handler).__name__ for handler in logging.getLogger('quorl').handlers])\n"
    )
    shown = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert (shown.stdout, shown.stderr) == ("['NullHandler']\n", "")


def held_port():
    """A socket bound but not listening: a connection to its port is refused."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    return probe


def node_lines(caplog, level):
    return [
        record.getMessage()
        for record in caplog.records
        if record.name == "quorl.node" and record.levelno == level
    ]


@pytest.mark.parametrize(
    "make",
    [
        lambda seed: ActorSystem(cluster=Cluster(bind="127.0.0.1:0", seeds=[seed])),
        lambda seed: Client(seeds=[seed], sync_every=timedelta(milliseconds=200)),
    ],
    ids=["member", "client"],
)
def test_a_seed_that_cannot_be_reached_is_logged_while_the_entry_waits(caplog, make):
    caplog.set_level(logging.INFO, logger="quorl")

    async def main():
        with held_port() as seed:
            address = "127.0.0.1:%d" % seed.getsockname()[1]
            entry = asyncio.ensure_future(make(address).__aenter__())
            # Each dial of the seed fails, once per step of its redial delay.
            await until(lambda: len(node_lines(caplog, logging.WARNING)) >= 2)
            assert not entry.done()
            entry.cancel()
            with pytest.raises(asyncio.CancelledError):
                await entry
        return address

    address = run(main())
    [start] = node_lines(caplog, logging.INFO)
    assert start.endswith(f' joins the cluster "quorl" through {address}')
    expected = f"could not reach seed {address}: Connection refused; still trying to join"
    assert set(node_lines(caplog, logging.WARNING)) == {expected}


def test_a_node_logs_its_start_join_and_leave_and_a_peer_leaving_is_no_warning(caplog):
    caplog.set_level(logging.INFO, logger="quorl")

    async def main():
        async with ActorSystem(cluster=cluster()) as first:
            async with ActorSystem(cluster=cluster([first.node.address])) as second:
                await until_members(first, 2)
                await until_members(second, 2)
                nodes = first.node, second.node
            await until(lambda: all(m.status == "alive" for m in first.members), 15)
            lost = f"connection to {nodes[1]} lost"
            await until(lambda: lost in node_lines(caplog, logging.INFO))
        return nodes

    first, second = run(main(), timeout=60)
    lines = node_lines(caplog, logging.INFO)
    for line in [
        f'node {first} is listening and starts the cluster "quorl": it has no seed',
        f'node {first} joined the cluster "quorl"',
        f'node {second} is listening and joins the cluster "quorl" through {first.address}',
        f'node {second} joined the cluster "quorl"',
        f"node {second} leaves the cluster",
        f"node {second} left the cluster",
        f"node {first} leaves the cluster",
        f"node {first} left the cluster",
    ]:
        assert line in lines
    assert f"member {second} has left the cluster (was leaving)" in [
        record.getMessage() for record in caplog.records if record.name == "quorl.cluster"
    ]
    assert [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING] == []


def test_what_the_last_member_drops_as_it_leaves_is_no_warning(caplog):
    """The program stops its cluster: what its own code sent to keys of the last member, which
    reaches them once the member has begun to leave, has no member to go to, and is logged at
    INFO, once for each tell: the start that each ref sends first is no message of the
    program's."""
    caplog.set_level(logging.INFO, logger="quorl")

    async def main():
        system = ActorSystem(cluster=cluster())
        await system.__aenter__()
        system.ref(tally, "early").tell(Add(1, nobody()))  # reaches its key after the leave began
        leaving = system.__aexit__(None, None, None)
        system.ref(tally, "late").tell(Add(1, nobody()))
        await leaving

    run(main(), timeout=30)
    assert [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING] == []
    dropped = [record for record in caplog.records if record.name == "quorl.delivery"]
    # What follows the cause names the key's replicas, or no member hosting the type when the
    # key was still waiting for its range as the member first met the type.
    cause = " dropped: the node is shutting down and no member is left to take the message: "
    assert sorted((record.levelno, record.getMessage().partition(cause)[0]) for record in dropped) == [
        (logging.INFO, f"message to {tally.name}/{key}") for key in ("early", "late")
    ]


def test_a_client_that_saw_a_member_leaving_says_it_left_and_warns_of_nothing(caplog):
    """The member left cleanly, telling the client that it was leaving: the client, losing its
    connection to it as the leave ends, holds it leaving until a table lists it left, and
    says so at INFO."""
    caplog.set_level(logging.INFO, logger="quorl.cluster")

    async def main():
        async with ActorSystem(cluster=cluster()) as first:
            second = ActorSystem(cluster=cluster([first.node.address]))
            await second.__aenter__()
            await until_members(first, 2)
            # The client's connection to its seed drops when the seed leaves; the member table
            # it then asks for no longer lists the seed.
            gone = second.node
            seen_by_client = LoggingObserver(logging.getLogger("quorl.cluster.client"))
            async with Client(seeds=[str(gone.address)], observer=seen_by_client) as client:
                await until(lambda: len(client.members) == 2)
                await second.__aexit__(None, None, None)
                await until(lambda: not any(m.node == gone and m.status in ("alive", "leaving")
                                            for m in client.members))
        return gone

    gone = run(main(), timeout=60)
    said = [record for record in caplog.records
            if record.name.startswith("quorl.cluster") and str(gone) in record.getMessage()]
    assert [record.getMessage() for record in said if record.levelno >= logging.WARNING] == []
    changes = [record.getMessage() for record in said
               if record.name == "quorl.cluster.client" and record.getMessage().startswith("member ")]
    assert changes[-1] == f"member {gone} has left the cluster (was leaving)"
    assert not [record for record in said if "dead" in record.getMessage()]
