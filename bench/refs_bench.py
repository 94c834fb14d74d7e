"""A ref made for each call against one kept for them all, in one process.

One asker asks one key (the answerer of bench/asks_bench.py) ASKS times, each ask after the
last answer: with a ref made once before the loop, and with `system.ref(...)` made anew for
each ask, as a program that does not keep its refs writes it. The same for TELLS tells to the
key without waiting, then one ask that comes back once the key has read them all. Each is
measured in a system without `cluster=` and in a cluster of one member, whose node owns the
key: a ref to a key that runs here should cost the program about a look-up, and keep the asks
on the path that does not go through the node. Each round runs both kinds of ref in one new
system, after a first run that settles it; every figure is the median of ROUNDS rounds, and
each ratio divides the time per call with a ref made for it by the time with the kept ref.

    python bench/refs_bench.py [ROUNDS]
"""

import asyncio
import statistics
import sys
import time
from datetime import timedelta

from asks_bench import Question, answerer

from quorl import ActorSystem, Cluster, nobody

ASKS = 3_000
TELLS = 20_000


def question():
    return Question("ping", nobody())


async def asks(system, per_call):
    kept = system.ref(answerer, "k")
    await kept.ask(question())
    started = time.perf_counter()
    if per_call:
        for _ in range(ASKS):
            await system.ref(answerer, "k").ask(question())
    else:
        for _ in range(ASKS):
            await kept.ask(question())
    return (time.perf_counter() - started) / ASKS


async def tells(system, per_call):
    kept = system.ref(answerer, "k")
    await kept.ask(question())
    started = time.perf_counter()
    if per_call:
        for _ in range(TELLS):
            system.ref(answerer, "k").tell(question())
    else:
        for _ in range(TELLS):
            kept.tell(question())
    await kept.ask(question())
    return (time.perf_counter() - started) / TELLS


def system_of(where):
    if where == "one process":
        return ActorSystem(observer=lambda event: None)
    return ActorSystem(cluster=Cluster(bind="127.0.0.1:0", heartbeat=timedelta(milliseconds=200)),
                       observer=lambda event: None)


async def one_round(where, measure):
    async with system_of(where) as system:
        system._learn(answerer)
        # A first run settles what a new system still does (its node's placement).
        await measure(system, False)
        kept = await measure(system, False)
        made = await measure(system, True)
    return kept, made


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rows = []
    for where in ("one process", "cluster of one member"):
        for name, measure in (("asks", asks), ("tells", tells)):
            figures = [asyncio.run(one_round(where, measure)) for _ in range(rounds)]
            kept = statistics.median(kept for kept, _ in figures)
            made = statistics.median(made for _, made in figures)
            ratio = statistics.median(made / kept for kept, made in figures)
            print(f"{name}, {where}: a kept ref {kept * 1e6:.2f} µs a call, a ref made for each "
                  f"{made * 1e6:.2f} µs: {ratio:.2f}x")
            rows.append((f"{name}, {where}, a ref per call over a kept ref (time)",
                         f"{ratio:.2f}x"))
    print()
    for measure, ratio in rows:
        print(f"| {measure} | {ratio} |")


if __name__ == "__main__":
    main()
