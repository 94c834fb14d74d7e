"""Memory that comes back: what a process keeps once the program is done with its values and
its keys.

Four workloads, each in a fresh process, each measured as the process's resident set (after
a collection and `malloc_trim`, so that memory freed but kept by the allocator does not
count) at its start, while the program holds what it made, and once it let go:

- answers: 100 asks at once, each answered with 5 MB, then the answers dropped;
- time-outs: 100 asks that time out, each asker holding 5 MB in a local variable;
- messages: 20 keys waiting for a message, each told one of 10 MB that its body drops;
- released keys: 20,000 keys asked once and released, after a first round of the same work
  (so that the allocator's pools are as large at the start as they will get).

The start of each workload is its baseline: the ratio is what the process keeps once let go
over what it held at the start, 1.00 when all of it came back.
"""

import asyncio
import ctypes
import dataclasses
import gc
import os
import subprocess
import sys
from datetime import timedelta

from quorl import ActorSystem, Context, Ref, actor, nobody

MB = 2**20
libc = ctypes.CDLL("libc.so.6")


def resident() -> float:
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / MB


@dataclasses.dataclass(frozen=True)
class Blob:
    data: bytes


@dataclasses.dataclass(frozen=True)
class Fetch:
    size: int
    reply_to: Ref[Blob]


@actor(initial=None)
async def store(ctx: Context[None, Fetch | Blob]) -> None:
    async for message in ctx.inbox:
        if isinstance(message, Fetch) and message.size:
            message.reply_to.tell(Blob(b"a" * message.size))
        del message


@dataclasses.dataclass(frozen=True)
class Ping:
    reply_to: Ref[int]


@actor(initial=0)
async def visited(ctx: Context[int, Ping]) -> None:
    async for ping in ctx.inbox:
        ping.reply_to.tell(1)


async def answers(system: ActorSystem) -> tuple[float, float, float]:
    start = resident()
    kept = await asyncio.gather(
        *(system.ref(store, f"k{i}").ask(Fetch(5 * MB, nobody())) for i in range(100))
    )
    held = resident()
    del kept
    await asyncio.sleep(0)
    return start, held, resident()


async def time_outs(system: ActorSystem) -> tuple[float, float, float]:
    start = resident()
    timed_out = asyncio.Semaphore(0)
    measured = asyncio.Event()

    async def asker(key: str) -> None:
        local = b"t" * (5 * MB)
        try:
            await system.ref(store, key).ask(Fetch(0, nobody()))
        except TimeoutError:
            timed_out.release()
            await measured.wait()

    askers = asyncio.gather(*(asker(f"k{i}") for i in range(100)))
    for _ in range(100):
        await timed_out.acquire()
    held = resident()
    measured.set()
    await askers
    await asyncio.sleep(0)
    return start, held, resident()


async def messages(system: ActorSystem) -> tuple[float, float, float]:
    for i in range(20):
        await system.ref(store, f"k{i}").ask(Fetch(1, nobody()))
    start = resident()
    sent = [Blob(bytes([i]) * (10 * MB)) for i in range(20)]
    held = resident()
    for i, blob in enumerate(sent):
        system.ref(store, f"k{i}").tell(blob)
    del sent, blob
    await asyncio.sleep(0.1)
    return start, held, resident()


async def visit_and_release(system: ActorSystem, round: int) -> float:
    keys = [f"r{round}-{i}" for i in range(20_000)]
    for at in range(0, len(keys), 1000):
        await asyncio.gather(*(system.ref(visited, key).ask(Ping(nobody())) for key in keys[at : at + 1000]))
    held = resident()
    await asyncio.gather(*(system.release(visited, key) for key in keys))
    await asyncio.sleep(0)
    return held


async def released_keys(system: ActorSystem) -> tuple[float, float, float]:
    await visit_and_release(system, 0)
    start = resident()
    held = await visit_and_release(system, 1)
    assert not system.activations()
    return start, held, resident()


WORKLOADS = {
    "answers": answers,
    "time-outs": time_outs,
    "messages": messages,
    "released keys": released_keys,
}


async def measure(name: str) -> None:
    async with ActorSystem(ask_timeout=timedelta(milliseconds=200)) as system:
        print(*await WORKLOADS[name](system))


def main() -> None:
    print(f"{'workload':<15}{'start MB':>10}{'held MB':>10}{'let go MB':>11}{'let go/start':>14}")
    for name in WORKLOADS:
        ran = subprocess.run(
            [sys.executable, __file__, name], capture_output=True, text=True, check=True
        )
        start, held, after = map(float, ran.stdout.split())
        print(f"{name:<15}{start:>10.0f}{held:>10.0f}{after:>11.0f}{after / start:>14.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        asyncio.run(measure(sys.argv[1]))
    else:
        main()
