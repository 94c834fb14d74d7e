"""What the cluster tests share: an actor type every process hosts, the short membership
timings that let a test see a member die within a second or two, and member processes.

A member process runs `serve` (python -c "import cluster_testing; cluster_testing.serve()"),
with its seeds as arguments, after "--bind ADDRESS" to listen on a given address and
"--host-late" to host its types only once its node has joined, as a program that meets its
types as it goes does. It prints "node ADDRESS INCARNATION" when its node has joined, and
again whenever its node changes (after an eviction); "alive" on its stdin makes it print
"alive N", the members it sees alive; "exit" makes it leave cleanly, and it prints "left" when
it has. `Member` starts one and drives it.
"""

import asyncio
import dataclasses
import os
import sys
from datetime import timedelta
from pathlib import Path

from actor_testing import until

from quorl import ActorSystem, Cluster, Context, Ref, Unavailable, actor, nobody

HERE = Path(__file__).parent

FAST = dict(
    heartbeat=timedelta(milliseconds=100),
    suspect_after=timedelta(milliseconds=500),
    dead_after=timedelta(seconds=1),
    remove_after=timedelta(seconds=1),
    anti_entropy=timedelta(milliseconds=500),
)


def cluster(seeds=(), bind="127.0.0.1:0"):
    return Cluster(bind=bind, seeds=list(seeds), **FAST)


@dataclasses.dataclass(frozen=True)
class Add:
    amount: int
    reply_to: Ref[tuple[int, int]]


@actor(initial=0)
async def tally(ctx: Context[int, Add]):
    """Adds to its total and answers the new total with the process that holds the key."""
    async for message in ctx.inbox:
        total = ctx.state.value + message.amount
        await ctx.state.set(total)
        message.reply_to.tell((total, os.getpid()))


@actor(initial=0, replicas=3, write="majority")
async def counter(ctx: Context[int, Add]):
    """As tally, on three replicas whatever the size of the cluster."""
    async for message in ctx.inbox:
        total = ctx.state.value + message.amount
        await ctx.state.set(total)
        message.reply_to.tell((total, os.getpid()))


def serve():
    arguments = sys.argv[1:]
    bind = "127.0.0.1:0"
    if arguments[:1] == ["--bind"]:
        bind, arguments = arguments[1], arguments[2:]
    host_late = arguments[:1] == ["--host-late"]
    asyncio.run(_serve(arguments[host_late:], bind, host_late))


async def _serve(seeds, bind, host_late):
    system = ActorSystem(cluster=cluster(seeds, bind), observer=lambda event: None)
    if not host_late:
        system._learn(tally)
        system._learn(counter)
    async with system:
        if host_late:
            system._learn(tally)
            system._learn(counter)
        shown = None

        async def show_node():
            nonlocal shown
            while True:
                node = system.node
                if node != shown:
                    shown = node
                    print("node", node.address, node.incarnation, flush=True)
                await asyncio.sleep(0.05)

        watcher = asyncio.create_task(show_node())
        while (line := await asyncio.to_thread(sys.stdin.readline)).strip() not in ("exit", ""):
            if line.strip() == "alive":
                print("alive", sum(m.status == "alive" for m in system.members), flush=True)
        watcher.cancel()
    print("left", flush=True)


class Member:
    """A member process, ended when the test is over however it ends."""

    def __init__(self, process):
        self.process = process
        self.address = None
        self.incarnation = None

    @classmethod
    async def start(cls, *seeds, bind=None, host_late=False):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), *sys.path]))
        options = (["--bind", bind] if bind else []) + (["--host-late"] if host_late else [])
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-c", "import cluster_testing; cluster_testing.serve()",
            *options, *seeds,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=environment,
        )
        member = cls(process)
        await member.next_node()
        return member

    async def line(self, limit=15):
        return (await asyncio.wait_for(self.process.stdout.readline(), limit)).decode().split()

    async def next_node(self, limit=15):
        words = await self.line(limit)
        assert words[0] == "node", words
        self.address, self.incarnation = words[1], words[2]

    async def alive(self):
        """The members this member sees alive."""
        self.process.stdin.write(b"alive\n")
        await self.process.stdin.drain()
        while (words := await self.line())[0] != "alive":
            pass
        return int(words[1])

    async def leave(self):
        self.process.stdin.write(b"exit\n")
        await self.process.stdin.drain()
        assert await self.line(20) == ["left"]
        assert await asyncio.wait_for(self.process.wait(), 10) == 0

    def end(self):
        if self.process.returncode is None:
            self.process.kill()


async def add(system, key, amount=1, limit=20.0, kind=tally):
    """Asks `key` of `kind` to add, again while its owner cannot be reached yet: (total, pid)."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while True:
        try:
            return await system.ref(kind, key).ask(Add(amount, nobody()))
        except (Unavailable, TimeoutError):
            if loop.time() > deadline:
                raise
            await asyncio.sleep(0.1)


async def key_owned_by(system, address):
    """A key of `tally` whose owner, as `system` places it, is the member at `address`."""
    for n in range(10_000):
        key = f"owned {n}"
        if (await system.placement(tally, key)).owner.address == address:
            return key
    raise AssertionError(f"no key of {address} among 10000")


async def until_members(system, count, limit=15.0):
    await until(lambda: sum(m.status == "alive" for m in system.members) == count, limit)
