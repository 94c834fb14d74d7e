"""Client: a process that hosts no actor asks the actors of a cluster.

Run it with `python examples/client.py`. It starts two member processes (each runs this file
with `member` and its seeds, listens on a loopback port the system picks and prints its
address), then enters a `Client` seeded with the first one. The client joins no membership
and runs no key: it follows the member table, sends each ask to the member that owns the key,
and its `stats()` count its connections and no activation. Its `address_map` shows every
address it dials: the first is its seed.
"""

import asyncio
import dataclasses
import signal
import sys
from datetime import timedelta

from quorl import ActorSystem, Client, Cluster, Context, Ref, actor, nobody

KEYS = ["alice", "bob", "carol", "dave", "erin", "frank"]


@dataclasses.dataclass(frozen=True)
class Visit:
    reply_to: Ref[tuple[int, str | None]]  # filled in by `ask`: the count, and who counted it


@actor(initial=0)
async def visits(ctx: Context[int, Visit]) -> None:
    async for visit in ctx.inbox:
        count = ctx.state.value + 1
        await ctx.state.set(count)
        visit.reply_to.tell((count, ctx.system.node.address))


# A member: joins through its seed, prints its address, prints "ready" once both members
# are in, and leaves on SIGINT or SIGTERM: once joined, the signal sets `stop`, which it
# awaits inside the `async with`, so that the block ends by itself and the member hands its
# keys over; before that, or at a second signal, it cancels the task, which stops at once.


async def member(seeds: list[str]) -> None:
    loop = asyncio.get_running_loop()
    task = asyncio.current_task()
    assert task is not None
    stop = asyncio.Event()
    joined = False

    def on_signal() -> None:
        if joined and not stop.is_set():
            stop.set()
        else:
            task.cancel()

    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, on_signal)
    cluster = Cluster(bind="127.0.0.1:0", seeds=seeds, heartbeat=timedelta(milliseconds=200))
    try:
        async with ActorSystem(cluster=cluster, observer=lambda event: None) as system:
            joined = True
            # Asking where a key lives uses `visits`, so that this member hosts the type now
            # and takes over its share of the keys before any message comes. Without it the
            # member would host the type at the first message or copy of one of its keys that
            # reaches it.
            await system.placement(visits, KEYS[0])
            print(system.node.address, flush=True)
            while sum(m.status == "alive" for m in system.members) < 2:
                await asyncio.sleep(0.05)
            print("ready", flush=True)
            await stop.wait()
    except asyncio.CancelledError:
        pass


async def start_member(seeds: list[str]) -> asyncio.subprocess.Process:
    return await asyncio.create_subprocess_exec(
        sys.executable, __file__, "member", *seeds, stdout=asyncio.subprocess.PIPE
    )


def show_dial(address: str) -> str:
    print(f"the client dials {address}")
    return address


async def ask_the_cluster(seed: str) -> None:
    async with Client(seeds=[seed], address_map=show_dial, observer=lambda event: None) as client:
        while sum(visits.name in m.types for m in client.members) < 2:
            await asyncio.sleep(0.05)
        print(f"the client sees {len(client.members)} members; its own node has no address: {client.node.address}")
        for _ in range(2):
            for key in KEYS:
                count, counted_by = await client.ref(visits, key).ask(Visit(nobody()))
                print(f"{key}: visit {count}, counted by {counted_by}")
        for key in KEYS:
            placement = await client.placement(visits, key)
            owner = placement.owner.address if placement.owner else "no member yet"
            print(f"{key} lives on {owner}")
        stats = client.stats()
        print(f"the client runs {stats.actors[visits.name].activations} keys, "
              f"over {stats.connections} connections")


async def read_line(process: asyncio.subprocess.Process) -> str:
    assert process.stdout  # started with a pipe for it
    return (await process.stdout.readline()).decode().strip()


async def main() -> None:
    processes: list[asyncio.subprocess.Process] = []
    addresses: list[str] = []
    try:
        for _ in range(2):
            processes.append(await start_member(addresses[:1]))  # the first member seeds the other
            addresses.append(await read_line(processes[-1]))
        seed = addresses[0]
        for process in processes:
            assert await read_line(process) == "ready"
        await ask_the_cluster(seed)
    finally:
        for process in processes:
            if process.returncode is None:
                process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                await asyncio.wait_for(process.wait(), 30)
            except TimeoutError:
                process.kill()
                await process.wait()


if __name__ == "__main__":
    if sys.argv[1:2] == ["member"]:
        asyncio.run(member(sys.argv[2:]))
    else:
        asyncio.run(main())
