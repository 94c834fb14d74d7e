"""Tells and activations in one process: quorl against a minimal asyncio actor.

The baseline actor is what a program would write without quorl: a task per key that reads
an `asyncio.Queue`, started on its first message. Both sides run the same work in this one
run: tells of a small frozen dataclass to one actor and spread over 1,000 actors (tells per
second), each with the message made inside the timed loop and with every message (and its
target) made beforehand, and 100,000 keys each activated by one tell (time per activation,
and the memory the live actors take, measured as the growth of the process's resident set
in a fresh process for each side). The two sides' rounds alternate; every figure is the
median of five rounds, and each ratio compares quorl's median with the baseline's, so that
above 1 quorl is faster for a rate and slower for a time or memory.
"""

import asyncio
import dataclasses
import statistics
import subprocess
import sys
import time

from quorl import ActorSystem, Context, Ref, actor

ROUNDS = 5


@dataclasses.dataclass(frozen=True)
class Order:
    id: int
    item: str


received = [0]
done = [None]
expected = [0]


def count() -> None:
    received[0] += 1
    if received[0] == expected[0]:
        done[0].set_result(None)


@actor(initial=0)
async def counter(ctx: Context[int, Order]) -> None:
    async for _ in ctx.inbox:
        count()


class QueueActors:
    """The baseline: one task per key reading its queue, made at the key's first message."""

    def __init__(self):
        self.queues = {}
        self.tasks = set()

    async def run(self, queue):
        while True:
            await queue.get()
            count()

    def tell(self, key, message):
        queue = self.queues.get(key)
        if queue is None:
            queue = self.queues[key] = asyncio.Queue()
            task = asyncio.get_running_loop().create_task(self.run(queue))
            self.tasks.add(task)
        queue.put_nowait(message)

    def close(self):
        for task in self.tasks:
            task.cancel()


async def expect(total):
    received[0] = 0
    expected[0] = total
    done[0] = asyncio.get_running_loop().create_future()


async def warm_refs(system, keys):
    """Refs to `keys` counters, each started by one message before the timing."""
    refs = [system.ref(counter, str(key)) for key in range(keys)]
    await expect(keys)
    for ref in refs:
        ref.tell(Order(0, "warm"))
    await done[0]
    return refs


async def quorl_tells(keys, total):
    async with ActorSystem() as system:
        refs = await warm_refs(system, keys)
        await expect(total)
        started = time.perf_counter()
        for i in range(total):
            refs[i % keys].tell(Order(i, "book"))
        await done[0]
        return time.perf_counter() - started


async def quorl_tells_made(keys, total):
    async with ActorSystem() as system:
        refs = await warm_refs(system, keys)
        sends = [(refs[i % keys], Order(i, "book")) for i in range(total)]
        await expect(total)
        started = time.perf_counter()
        for ref, message in sends:
            ref.tell(message)
        await done[0]
        return time.perf_counter() - started


async def queue_tells(keys, total):
    actors = QueueActors()
    await expect(keys)
    for key in range(keys):
        actors.tell(str(key), Order(0, "warm"))
    await done[0]
    await expect(total)
    started = time.perf_counter()
    for i in range(total):
        actors.tell(str(i % keys), Order(i, "book"))
    await done[0]
    elapsed = time.perf_counter() - started
    actors.close()
    return elapsed


async def queue_tells_made(keys, total):
    actors = QueueActors()
    await expect(keys)
    for key in range(keys):
        actors.tell(str(key), Order(0, "warm"))
    await done[0]
    sends = [(str(i % keys), Order(i, "book")) for i in range(total)]
    await expect(total)
    started = time.perf_counter()
    for key, message in sends:
        actors.tell(key, message)
    await done[0]
    elapsed = time.perf_counter() - started
    actors.close()
    return elapsed


def medians(quorl_round, queue_round):
    """Runs the two sides' rounds alternately: the median of each side's figures."""
    quorl_figures, queue_figures = [], []
    for _ in range(ROUNDS):
        quorl_figures.append(quorl_round())
        queue_figures.append(queue_round())
    return statistics.median(quorl_figures), statistics.median(queue_figures)


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


async def quorl_activations(keys):
    async with ActorSystem() as system:
        system._learn(counter)
        schema = system._schema(Ref[Order])
        refs = [system._decode(schema, entity(key)) for key in range(keys)]
        before = resident_bytes()
        await expect(keys)
        started = time.perf_counter()
        for ref in refs:
            ref.tell(Order(1, "open"))
        await done[0]
        elapsed = time.perf_counter() - started
        return elapsed, resident_bytes() - before


async def queue_activations(keys):
    actors = QueueActors()
    before = resident_bytes()
    await expect(keys)
    started = time.perf_counter()
    for key in range(keys):
        actors.tell(str(key), Order(1, "open"))
    await done[0]
    elapsed = time.perf_counter() - started
    grown = resident_bytes() - before
    actors.close()
    return elapsed, grown


def entity(key):
    def text(value):
        raw = value.encode()
        header = bytes([0xA0 | len(raw)]) if len(raw) < 32 else bytes([0xD9, len(raw)])
        return header + raw

    return b"\x93\xa1e" + text(counter.name) + text(str(key))



def activations_in_fresh_process(side, keys):
    """One round of `side` in a new interpreter: (seconds, bytes)."""
    code = (
        "import asyncio, sys; sys.path.insert(0, 'bench'); import activations_bench as b; "
        f"print(*asyncio.run(b.{side}({keys})))"
    )
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    seconds, grown = shown.stdout.split()
    return float(seconds), int(grown)


def median_of_rounds(rounds, part):
    return statistics.median(round_[part] for round_ in rounds)


def main():
    total = 200_000
    rows = []
    for keys in (1, 1000):
        for made, quorl_side, queue_side in (
            ("made in the loop", quorl_tells, queue_tells),
            ("made beforehand", quorl_tells_made, queue_tells_made),
        ):
            quorl_time, queue_time = medians(
                lambda: asyncio.run(quorl_side(keys, total)),
                lambda: asyncio.run(queue_side(keys, total)),
            )
            ratio = queue_time / quorl_time
            print(
                f"tells to {keys} actor(s), messages {made}: quorl {total / quorl_time:,.0f}/s, "
                f"asyncio queues {total / queue_time:,.0f}/s: quorl's rate is {ratio:.2f}x"
            )
            rows.append((f"tells to {keys} actor(s), messages {made} (rate)", f"{ratio:.2f}x"))
    keys = 100_000
    quorl_rounds, queue_rounds = [], []
    for _ in range(ROUNDS):
        quorl_rounds.append(activations_in_fresh_process("quorl_activations", keys))
        queue_rounds.append(activations_in_fresh_process("queue_activations", keys))
    quorl_time, queue_time = median_of_rounds(quorl_rounds, 0), median_of_rounds(queue_rounds, 0)
    quorl_memory = median_of_rounds(quorl_rounds, 1)
    queue_memory = median_of_rounds(queue_rounds, 1)
    worst = max(quorl[0] / queue[0] for quorl, queue in zip(quorl_rounds, queue_rounds))
    print(
        f"{keys:,} activations by one tell each: quorl {quorl_time / keys * 1e6:.2f} us and "
        f"{quorl_memory / keys:,.0f} B each, asyncio queues {queue_time / keys * 1e6:.2f} us and "
        f"{queue_memory / keys:,.0f} B each: quorl takes {quorl_time / queue_time:.2f}x the time "
        f"and {quorl_memory / queue_memory:.2f}x the memory"
    )
    rows.append((
        f"{keys:,} activations (time / memory)",
        f"{quorl_time / queue_time:.2f}x / {quorl_memory / queue_memory:.2f}x "
        f"(worst round's time {worst:.2f}x)",
    ))
    print()
    for measure, ratio in rows:
        print(f"| {measure} | {ratio} |")


if __name__ == "__main__":
    main()
