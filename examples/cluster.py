"""Cluster: three processes on this machine form one cluster and share their keys.

Run it with `python examples/cluster.py`. It starts three member processes (each runs this
file with `member` and its seeds, listens on a loopback port the system picks and prints its
address), and drives them through their stdin:

1. every member asks the same keys to count a visit: each key lives on one member, its
   owner, whichever member asks; the answer says which member counted it;
2. the first member prints the members it sees and where each key is placed: its owner and
   the members that keep a copy of its state;
3. the third member leaves cleanly; the others ask the same keys again: its keys are
   answered by the members left, and their counts go on, since the state was replicated.

The driver stops each member as a service manager would, with SIGTERM (Ctrl-C sends SIGINT):
a member stops well on either, leaving the cluster and handing its keys over (see `member`).
"""

import asyncio
import dataclasses
import signal
import sys
from datetime import timedelta

from quorl import ActorSystem, Cluster, Context, Ref, actor, nobody

KEYS = [f"visitor-{i}" for i in range(12)]


@dataclasses.dataclass(frozen=True)
class Visit:
    reply_to: Ref[tuple[int, str | None]]  # filled in by `ask`: the count, and who counted it


@actor(initial=0)
async def visits(ctx: Context[int, Visit]) -> None:
    async for visit in ctx.inbox:
        count = ctx.state.value + 1
        await ctx.state.set(count)  # written to a majority of the key's replicas
        visit.reply_to.tell((count, ctx.system.node.address))


# A member: joins through its seed, does what the driver writes on its stdin, and leaves on
# SIGINT or SIGTERM.


async def member(seeds: list[str]) -> None:
    # Once joined, the signals set `stop`, which the member awaits inside the `async with`:
    # the block ends by itself, and the member leaves the cluster and hands its keys over.
    # Before that there is no block to end: a signal cancels the task, which gives the join up,
    # and so does a second signal while the member leaves. Left by an exception (Ctrl-C's
    # KeyboardInterrupt, unhandled), the block would stop the node at once without leaving,
    # and the other members would take it for a crash.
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
    cluster = Cluster(
        bind="127.0.0.1:0",  # a port the system picks: the member prints its address
        seeds=seeds,
        heartbeat=timedelta(milliseconds=200),
        suspect_after=timedelta(seconds=1),
        dead_after=timedelta(seconds=2),
    )
    try:
        async with ActorSystem(cluster=cluster, observer=lambda event: None) as system:
            joined = True
            # Asking where a key lives uses `visits`, so that this member hosts the type now
            # and takes over its share of the keys before any message comes. Without it the
            # member would host the type at the first message or copy of one of its keys that
            # reaches it.
            await system.placement(visits, KEYS[0])
            say(str(system.node.address))
            while sum(m.status == "alive" for m in system.members) < 3:
                await asyncio.sleep(0.05)
            say("ready")
            commands = asyncio.create_task(follow_commands(system))
            await stop.wait()
            commands.cancel()
        say("left")
    except asyncio.CancelledError:
        say("stopped")


async def follow_commands(system: ActorSystem) -> None:
    stdin = asyncio.StreamReader()
    loop = asyncio.get_running_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while command := (await stdin.readline()).decode().strip():
        if command == "ask":
            for key in KEYS:
                count, counted_by = await system.ref(visits, key).ask(Visit(nobody()))
                say(f"{key}: visit {count}, counted by {counted_by}")
        elif command == "show":
            for m in system.members:
                say(f"member {m.node.address} {m.status}")
            for key in KEYS:
                placement = await system.placement(visits, key)
                kept = ", ".join(str(node.address) for node in placement.nodes)
                owner = placement.owner.address if placement.owner else "no member yet"
                say(f"{key} lives on {owner}, kept by {kept}")
        say("done")


def say(line: str) -> None:
    print(line, flush=True)


# The driver: starts the members and tells them what to do.


async def start_member(seeds: list[str]) -> asyncio.subprocess.Process:
    return await asyncio.create_subprocess_exec(
        sys.executable, __file__, "member", *seeds,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
    )


async def read_line(process: asyncio.subprocess.Process) -> str:
    assert process.stdout  # started with a pipe for it
    return (await process.stdout.readline()).decode().strip()


async def command(name: str, process: asyncio.subprocess.Process, line: str) -> None:
    assert process.stdin  # started with a pipe for it
    process.stdin.write(f"{line}\n".encode())
    await process.stdin.drain()
    while (answer := await read_line(process)) != "done":
        print(f"[{name}] {answer}")


async def stop(name: str, process: asyncio.subprocess.Process) -> None:
    process.send_signal(signal.SIGTERM)
    while (answer := await read_line(process)) != "left":
        print(f"[{name}] {answer}")
    await process.wait()


async def drive() -> None:
    processes: list[asyncio.subprocess.Process] = []
    addresses: list[str] = []
    try:
        for _ in range(3):
            processes.append(await start_member(addresses[:1]))  # the first member seeds the others
            addresses.append(await read_line(processes[-1]))
        names = [f"member {address}" for address in addresses]
        for process in processes:
            assert await read_line(process) == "ready"
        print("three members joined\n")
        await command(names[0], processes[0], "show")
        for name, process in zip(names, processes):
            print(f"\n{name} asks every key")
            await command(name, process, "ask")
        print(f"\n{names[2]} leaves")
        await stop(names[2], processes[2])
        print(f"\n{names[0]} asks again: the keys of {names[2]} are answered by the others")
        await command(names[0], processes[0], "ask")
        await command(names[0], processes[0], "show")
        for name, process in zip(names[:2], processes[:2]):
            await stop(name, process)
    finally:
        for process in processes:
            if process.returncode is None:
                process.kill()
            await process.wait()


if __name__ == "__main__":
    if sys.argv[1:2] == ["member"]:
        asyncio.run(member(sys.argv[2:]))
    else:
        asyncio.run(drive())
