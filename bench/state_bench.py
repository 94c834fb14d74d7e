"""State writes in one process: `ctx.state.set` per message, against the tell alone.

One key reads a stream of tells of an int. The baseline body only reads them; the others
also set the int as the key's state and await the write: on a type that is not durable, on
a durable type whose saves wait a delay (one save covers the writes of that delay), and on
a durable type that saves every write to the store before the write returns. The store is
in memory: its `save` is a coroutine that puts the record in a dict. Every figure is the
best of several rounds of the same run; a write's cost is the time a message takes with the
write, less the time it takes without, as a multiple of the latter.
"""

import asyncio
import time
from datetime import timedelta

from quorl import ActorSystem, Context, actor

ROUNDS = 5
MESSAGES = 20_000

finished: asyncio.Future | None = None


class MemoryStore:
    def __init__(self):
        self.records = {}

    async def load(self, actor, key):
        return self.records.get((actor, key))

    async def save(self, actor, key, version, state):
        self.records[(actor, key)] = (version, state)

    async def drop(self, actor, key, version):
        self.records.pop((actor, key), None)


def finish_at(n: int) -> None:
    if n == MESSAGES - 1:
        finished.set_result(None)


@actor(initial=0)
async def told(ctx: Context[int, int]) -> None:
    async for n in ctx.inbox:
        finish_at(n)


async def set_each(ctx) -> None:
    async for n in ctx.inbox:
        await ctx.state.set(n)
        finish_at(n)


@actor(initial=0)
async def kept(ctx: Context[int, int]) -> None:
    await set_each(ctx)


@actor(initial=0, durable=timedelta(seconds=1))
async def saved_later(ctx: Context[int, int]) -> None:
    await set_each(ctx)


@actor(initial=0, durable="write")
async def saved(ctx: Context[int, int]) -> None:
    await set_each(ctx)


async def one_round(kind) -> float:
    global finished
    async with ActorSystem(store=MemoryStore()) as system:
        ref = system.ref(kind, "k")
        finished = asyncio.get_running_loop().create_future()
        started = time.perf_counter()
        for n in range(MESSAGES):
            ref.tell(n)
        await finished
        return time.perf_counter() - started


def best(kind) -> float:
    return min(asyncio.run(one_round(kind)) for _ in range(ROUNDS))


def main() -> None:
    baseline = best(told)
    print(f"tells read by one key: {MESSAGES / baseline:,.0f} messages/s ({baseline / MESSAGES * 1e6:.2f} us each)")
    for label, kind in (
        ("not durable", kept),
        ("durable, saved after a delay", saved_later),
        ('durable="write", saved to the store at every write', saved),
    ):
        elapsed = best(kind)
        print(
            f"state.set per message, {label}: {MESSAGES / elapsed:,.0f} writes/s; a write costs "
            f"{(elapsed - baseline) / baseline:.2f}x a tell (the message takes {elapsed / baseline:.2f}x "
            "the tell alone)"
        )


if __name__ == "__main__":
    main()
