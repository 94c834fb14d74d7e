"""Asks in one process: quorl's round trip against a minimal asyncio actor.

The baseline actor is what a program would write without quorl: a task reading an
`asyncio.Queue` of (message, future) pairs, which answers by setting the future's result.
Both sides answer the same small frozen dataclass with a str, in this one run: one asker
awaiting each answer before the next ask, 100 askers doing so concurrently to one actor, and
100 askers each asking an actor of its own. The two sides' rounds alternate; every figure
is the median of five rounds, and each ratio divides quorl's time per ask by the baseline's.
"""

import asyncio
import dataclasses
import statistics
import time

from quorl import ActorSystem, Context, Ref, actor, nobody

ROUNDS = 5
ASKS = 40_000


@dataclasses.dataclass(frozen=True)
class Question:
    text: str
    reply_to: Ref[str]


@actor(initial=0)
async def answerer(ctx: Context[int, Question]) -> None:
    async for question in ctx.inbox:
        question.reply_to.tell(question.text)


class QueueActor:
    """The baseline: a task answering (message, future) pairs from its queue."""

    def __init__(self):
        self.queue = asyncio.Queue()
        self.task = asyncio.get_running_loop().create_task(self.run())

    async def run(self):
        while True:
            question, answer = await self.queue.get()
            answer.set_result(question.text)

    def ask(self, question):
        answer = asyncio.get_running_loop().create_future()
        self.queue.put_nowait((question, answer))
        return answer


async def askers(asks, count):
    """Asker i sends its ASKS // count asks with `asks[i]`, each after the last answer."""

    async def one(ask, n):
        for _ in range(n):
            await ask(Question("ping", nobody()))

    started = time.perf_counter()
    await asyncio.gather(*(one(asks[i], ASKS // count) for i in range(count)))
    return time.perf_counter() - started


async def quorl_asks(count, actors):
    async with ActorSystem() as system:
        refs = [system.ref(answerer, str(key)) for key in range(actors)]
        for ref in refs:
            await ref.ask(Question("warm", nobody()))
        return await askers([refs[i % actors].ask for i in range(count)], count)


async def queue_asks(count, actors):
    queues = [QueueActor() for _ in range(actors)]
    for queue in queues:
        await queue.ask(Question("warm", nobody()))
    elapsed = await askers([queues[i % actors].ask for i in range(count)], count)
    for queue in queues:
        queue.task.cancel()
    return elapsed


def main():
    rows = []
    for count, actors in ((1, 1), (100, 1), (100, 100)):
        quorl_times, queue_times = [], []
        for _ in range(ROUNDS):
            quorl_times.append(asyncio.run(quorl_asks(count, actors)))
            queue_times.append(asyncio.run(queue_asks(count, actors)))
        quorl_time = statistics.median(quorl_times)
        queue_time = statistics.median(queue_times)
        ratio = quorl_time / queue_time
        print(
            f"asks from {count} asker(s) to {actors} actor(s): quorl {quorl_time / ASKS * 1e6:.2f} "
            f"us per ask, asyncio queue and future {queue_time / ASKS * 1e6:.2f} us: quorl takes "
            f"{ratio:.2f}x the time"
        )
        rows.append((f"{count} asker(s) -> {actors} actor(s) (time)", f"{ratio:.2f}x"))
    print()
    for measure, ratio in rows:
        print(f"| {measure} | {ratio} |")


if __name__ == "__main__":
    main()
