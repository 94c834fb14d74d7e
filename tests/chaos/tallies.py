"""The keys the fault campaign writes: tallies of increments that each carry a unique id.

A tally's state keeps the set of ids it applied, as sorted ranges, so that the checker can
tell from one read which acknowledged increments a key lost; an id applied a second time goes
to `twice` instead, so double application shows too. Every member process and the driver
import this module: a type is known across the cluster by its name `tallies:<function>`.

A read is a write as well: the body counts it in `reads` and saves the state before it
answers, so a read is answered only by an owner whose write a quorum of replicas confirmed,
and a state that a newer owner has replaced cannot be read back. A peek is answered from the
state the activation holds, without a write: only an owner that no other member can have
replaced answers it with everything acknowledged before it was sent.

Every message the driver sends carries its number among the driver's messages to that key
(`seq`), and a body writes each one it reads to its member's journal, with the start and the
end of its activation and each time it waits for its next message: the checker reads there
whether one sender's messages were read in the order sent, and whether a key ran on two
members at once. The driver also tells some keys a stream of `Note`s, which a body only reads.
The keys of the ticking type also keep an interval schedule, which tells them a `Tick` every
second for as long as they live.
"""

import dataclasses
from datetime import timedelta

import journal
from quorl import Backoff, Context, Ref, actor

# Kept small so that a key that failed during a fault answers again soon after it heals.
BACKOFF = Backoff(first=timedelta(milliseconds=100), limit=timedelta(seconds=2))
# How many ids applied twice a tally lists; it counts all of them.
TWICE_KEPT = 64
TICK = timedelta(seconds=1)


@dataclasses.dataclass(frozen=True)
class Tally:
    applied: tuple[int, ...] = ()  # closed ranges of applied ids, flat: lo, hi, lo, hi, ...
    twice: tuple[int, ...] = ()  # ids that were applied again, the first TWICE_KEPT of them
    twice_count: int = 0
    count: int = 0  # applications, each one once
    reads: int = 0


@dataclasses.dataclass(frozen=True)
class Increment:
    id: int
    seq: int
    reply_to: Ref[tuple[int, str]]  # the tally's count, and "address incarnation" of its owner


@dataclasses.dataclass(frozen=True)
class Read:
    seq: int
    reply_to: Ref[tuple[Tally, str]]  # the tally, and "address incarnation" of its owner


@dataclasses.dataclass(frozen=True)
class Peek:
    seq: int
    reply_to: Ref[tuple[Tally, str]]  # the tally, and "address incarnation" of its owner


@dataclasses.dataclass(frozen=True)
class Note:
    seq: int


@dataclasses.dataclass(frozen=True)
class Tick:
    pass


Message = Increment | Read | Peek | Note | Tick


def add_range(ranges: tuple[int, ...], id_: int) -> tuple[int, ...] | None:
    """The ranges with `id_` added, or None when they hold it already."""
    pairs = [(ranges[i], ranges[i + 1]) for i in range(0, len(ranges), 2)]
    for lo, hi in pairs:
        if lo <= id_ <= hi:
            return None
    pairs.append((id_, id_))
    pairs.sort()
    merged: list[list[int]] = []
    for lo, hi in pairs:
        if merged and lo <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], hi)
        else:
            merged.append([lo, hi])
    return tuple(value for pair in merged for value in pair)


def ids_of(ranges: tuple[int, ...]) -> set[int]:
    return {id_ for i in range(0, len(ranges), 2) for id_ in range(ranges[i], ranges[i + 1] + 1)}


def applied(tally: Tally, id_: int) -> Tally:
    ranges = add_range(tally.applied, id_)
    if ranges is None:
        twice = tally.twice + (id_,) if len(tally.twice) < TWICE_KEPT else tally.twice
        return dataclasses.replace(
            tally, twice=twice, twice_count=tally.twice_count + 1, count=tally.count + 1
        )
    return dataclasses.replace(tally, applied=ranges, count=tally.count + 1)


async def handle(ctx: Context[Tally, Message], activation: int, message: Message) -> None:
    journal.read(activation, message.seq)
    node = ctx.system.node
    owner = f"{node.address} {node.incarnation}"
    match message:
        case Increment(id_):
            tally = await ctx.state.update(lambda tally: applied(tally, id_))
            message.reply_to.tell((tally.count, owner))
        case Read():
            tally = await ctx.state.update(lambda tally: dataclasses.replace(tally, reads=tally.reads + 1))
            message.reply_to.tell((tally, owner))
        case Peek():
            message.reply_to.tell((ctx.state.value, owner))


async def serve(ctx: Context[Tally, Message], kind: str) -> None:
    node = ctx.system.node
    activation = journal.started(kind, ctx.key, f"{node.address}/{node.incarnation}")
    try:
        if kind == "ticking" and "tick" not in ctx.schedules:
            await ctx.schedule("tick", TICK, TICK, Tick())
        journal.waiting(activation)
        async for message in ctx.inbox:
            if isinstance(message, Tick):
                journal.ticked(activation)
            else:
                await handle(ctx, activation, message)
            journal.waiting(activation)
    finally:
        journal.ended(activation)


@actor(initial=Tally(), replicas=3, write="majority", backoff=BACKOFF)
async def majority_tally(ctx: Context[Tally, Message]) -> None:
    await serve(ctx, "majority")


@actor(initial=Tally(), replicas=3, write="all", backoff=BACKOFF)
async def all_tally(ctx: Context[Tally, Message]) -> None:
    await serve(ctx, "all")


@actor(initial=Tally(), replicas=3, write="majority", durable="write", backoff=BACKOFF)
async def durable_tally(ctx: Context[Tally, Message]) -> None:
    await serve(ctx, "durable")


@actor(initial=Tally(), replicas=3, write="majority", backoff=BACKOFF)
async def ticking_tally(ctx: Context[Tally, Message]) -> None:
    await serve(ctx, "ticking")


TYPES = {"majority": majority_tally, "all": all_tally, "durable": durable_tally, "ticking": ticking_tally}