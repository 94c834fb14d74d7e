"""The campaign's driver: increments with unique ids, reads and peeks, sent through a `Client`.

Workers pick a key, send it one increment, one read or one peek and record the outcome
(`checker.Ask`).
Ids are numbered per key, so a key's applied ids stay a few ranges. Idle keys get a few
increments when an epoch starts and then rest until they are read back: a key nobody writes
is refilled only by the cluster itself after a member comes back empty. A key has at most one
ask in flight, the hot key a few, so that its owner is busy writing when a fault takes it. An
increment that failed is sent again with the same id now and then: its key then shows whether
the first one was applied too. The pace is bounded, so the members keep the processor time
that their failure detectors need on a small machine.

Besides, a steady stream of tells goes to a few keys of the ticking type, so that messages are
on their way to those keys whenever a fault strikes. Every message to a key, ask or tell,
carries its number among the driver's messages to that key (`seq`), in the order sent.
"""

from __future__ import annotations

import asyncio
import dataclasses
import itertools
import random
import time

from checker import Ask, Final
from tallies import TYPES, Increment, Note, Peek, Read
from quorl import nobody

HOT_SLOTS = 6
RETRY_SHARE = 0.5
READ_SHARE = 0.1  # of the asks, half of them peeks
# The share of the asks that go to each type, as the upper ends of the rolls: the hot key takes
# the first tenth.
SHARES = (("majority", 0.45), ("ticking", 0.6), ("all", 0.85), ("durable", 1.0))
STREAM_KEYS = 8
STREAM_RATE = 80  # tells a second, to the stream's keys in turn


@dataclasses.dataclass
class Keyspace:
    """The keys of one generation: a cluster killed whole starts a new one for the types that
    keep their state in memory; the durable keys stay."""

    keys: dict[str, list[str]]  # type -> keys the workers write all along
    idle: dict[str, list[str]]  # type -> keys written when the epoch starts, then only read back
    hot: tuple[str, str]  # (type, key) that gets a share of every ask

    def all(self) -> list[tuple[str, str]]:
        return [(kind, key) for keys in (self.keys, self.idle) for kind in keys for key in keys[kind]]


def keyspace(generation: int, counts: dict[str, int], idle: dict[str, int]) -> Keyspace:
    keys = {kind: [f"g{generation}-{kind}-{i}" for i in range(count)] for kind, count in counts.items()}
    keys["durable"] = [f"durable-{i}" for i in range(counts["durable"])]
    idle_keys = {
        kind: [f"g{generation}-idle-{kind}-{i}" for i in range(count)] for kind, count in idle.items()
    }
    return Keyspace(keys=keys, idle=idle_keys, hot=("majority", keys["majority"][0]))


class Driver:
    def __init__(self, client, rng: random.Random, rate: float, workers: int, clock) -> None:
        self.client = client
        self.rng = rng
        self.rate = rate
        self.workers = workers
        self.clock = clock  # seconds since the campaign started
        self.asks: list[Ask] = []
        self.next_id: dict[tuple[str, str], int] = {}
        self.next_seq: dict[tuple[str, str], int] = {}
        self.in_flight: dict[tuple[str, str], int] = {}
        self.retries: list[tuple[float, str, str, int]] = []  # (due, type, key, id)
        self.last_owner: dict[tuple[str, str], str] = {}
        self.space: Keyspace | None = None
        self.next_slot = 0.0

    async def run(self, space: Keyspace, until: asyncio.Event) -> None:
        """Sends asks to `space` until `until` is set, then waits for those in flight."""
        self.space = space
        self.retries.clear()
        tasks = [asyncio.create_task(self.work(until)) for _ in range(self.workers)]
        tasks.append(asyncio.create_task(self.stream(until)))
        try:
            await asyncio.gather(*tasks)
        finally:
            for task in tasks:
                task.cancel()

    async def pace(self) -> None:
        now = time.monotonic()
        self.next_slot = max(self.next_slot + 1 / self.rate, now)
        if self.next_slot > now:
            await asyncio.sleep(self.next_slot - now)

    def number(self, kind: str, key: str) -> int:
        """The next number of the driver's messages to the key."""
        seq = self.next_seq.get((kind, key), 0) + 1
        self.next_seq[(kind, key)] = seq
        return seq

    async def stream(self, until: asyncio.Event) -> None:
        keys = self.space.keys["ticking"][:STREAM_KEYS]
        refs = [self.client.ref(TYPES["ticking"], key) for key in keys]
        due = time.monotonic()
        for i in itertools.cycle(range(len(keys))):
            due = max(due + 1 / STREAM_RATE, time.monotonic())
            await asyncio.sleep(due - time.monotonic())
            if until.is_set():
                return
            try:
                refs[i].tell(Note(self.number("ticking", keys[i])))
            except Exception:  # a tell refused at once is lost like one dropped later
                pass

    def pick(self) -> tuple[str, str, int | None, bool, bool] | None:
        """The type, key, id (None: a read or a peek), retry flag and peek flag of the next ask,
        or None when every key it tried was busy."""
        now = self.clock()
        if self.retries and self.retries[0][0] <= now:
            _, kind, key, id_ = self.retries[0]
            if self.in_flight.get((kind, key), 0) == 0:
                self.retries.pop(0)
                return kind, key, id_, True, False
        space = self.space
        for _ in range(20):
            roll = self.rng.random()
            if roll < 0.1:
                kind, key = space.hot
            else:
                kind = next(kind for kind, share in SHARES if roll < share)
                key = self.rng.choice(space.keys[kind])
            slots = HOT_SLOTS if (kind, key) == space.hot else 1
            if self.in_flight.get((kind, key), 0) < slots:
                roll = self.rng.random()
                if roll < READ_SHARE:
                    return kind, key, None, False, roll < READ_SHARE / 2
                id_ = self.next_id.get((kind, key), 0) + 1
                self.next_id[(kind, key)] = id_
                return kind, key, id_, False, False
        return None

    async def work(self, until: asyncio.Event) -> None:
        while not until.is_set():
            await self.pace()
            picked = self.pick()
            if picked is None:
                await asyncio.sleep(0.01)
                continue
            await self.ask(*picked)

    async def ask(
        self, kind: str, key: str, id_: int | None, retry: bool = False, peek: bool = False
    ) -> Ask:
        self.in_flight[(kind, key)] = self.in_flight.get((kind, key), 0) + 1
        ref = self.client.ref(TYPES[kind], key)
        sent = self.clock()
        seq = self.number(kind, key)
        try:
            if id_ is None:
                tally, owner = await ref.ask(Peek(seq, nobody()) if peek else Read(seq, nobody()))
                ask = Ask(
                    kind, key, None, sent, self.clock(), owner=owner, applied=tally.applied, peek=peek
                )
            else:
                _, owner = await ref.ask(Increment(id_, seq, nobody()))
                ask = Ask(kind, key, id_, sent, self.clock(), owner=owner, retry=retry)
            self.last_owner[(kind, key)] = owner
        except Exception as error:  # every failure is recorded: none acknowledges anything
            failure = f"{type(error).__name__}: {error}"
            ask = Ask(kind, key, id_, sent, self.clock(), error=failure, retry=retry, peek=peek)
            if id_ is not None and not retry and self.rng.random() < RETRY_SHARE:
                self.retries.append((self.clock() + self.rng.uniform(0.5, 3.0), kind, key, id_))
                self.retries.sort()
        finally:
            self.in_flight[(kind, key)] -= 1
        self.asks.append(ask)
        return ask

    async def fill(self, keys: list[tuple[str, str]], increments: int, parallel: int = 16) -> None:
        """Gives each key `increments` increments, one after another."""
        gate = asyncio.Semaphore(parallel)

        async def one(kind: str, key: str) -> None:
            async with gate:
                for _ in range(increments):
                    id_ = self.next_id.get((kind, key), 0) + 1
                    self.next_id[(kind, key)] = id_
                    await self.ask(kind, key, id_)

        await asyncio.gather(*(one(kind, key) for kind, key in keys))

    async def final(self, kind: str, key: str, limit: float, phase: str) -> Final:
        """The key's state once faults healed: read again until it answers, for `limit` seconds."""
        sent = self.clock()
        deadline = sent + limit
        error = None
        while self.clock() < deadline:
            try:
                read = Read(self.number(kind, key), nobody())
                tally, owner = await self.client.ref(TYPES[kind], key).ask(read)
                return Final(
                    kind, key, tally.applied, tally.twice, tally.twice_count, tally.count,
                    owner=owner, phase=phase, sent=sent,
                )
            except Exception as failure:
                error = f"{type(failure).__name__}: {failure}"
                await asyncio.sleep(0.5)
        return Final(kind, key, None, error=error, phase=phase, sent=sent)

    async def finals(
        self, keys: list[tuple[str, str]], limit: float, phase: str, parallel: int = 16
    ) -> list[Final]:
        gate = asyncio.Semaphore(parallel)

        async def one(kind: str, key: str) -> Final:
            async with gate:
                return await self.final(kind, key, limit, phase)

        return await asyncio.gather(*(one(kind, key) for kind, key in keys))
