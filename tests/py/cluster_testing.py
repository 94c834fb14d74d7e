"""What the cluster tests share: an actor type every process hosts, the short membership
timings that let a test see a member die within a second or two, and member processes.

A member process runs `serve` (python -c "import cluster_testing; cluster_testing.serve()"),
with its seeds as arguments. It prints "node ADDRESS INCARNATION" when its node has joined,
and again whenever its node changes (after an eviction); "exit" on its stdin makes it leave
cleanly, and it prints "left" when it has.
"""

import asyncio
import dataclasses
import os
import sys
from datetime import timedelta

from quorl import ActorSystem, Cluster, Context, Ref, actor

FAST = dict(
    heartbeat=timedelta(milliseconds=100),
    suspect_after=timedelta(milliseconds=500),
    dead_after=timedelta(seconds=1),
    remove_after=timedelta(seconds=1),
    anti_entropy=timedelta(milliseconds=500),
)


def cluster(seeds=()):
    return Cluster(bind="127.0.0.1:0", seeds=list(seeds), **FAST)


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


def serve():
    asyncio.run(_serve(sys.argv[1:]))


async def _serve(seeds):
    system = ActorSystem(cluster=cluster(seeds), observer=lambda event: None)
    system._learn(tally)
    async with system:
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
        while (await asyncio.to_thread(sys.stdin.readline)).strip() not in ("exit", ""):
            pass
        watcher.cancel()
    print("left", flush=True)
