"""Asks in one process: quorl's round trip against a minimal asyncio actor.

The baseline actor is what a program would write without quorl: a task reading an
`asyncio.Queue` of (message, future) pairs, which answers by setting the future's result.
Both sides answer the same small frozen dataclass with a str, in this one run, for one
asker awaiting each answer before the next ask, and for 100 askers doing so concurrently.
Every figure is the best of several rounds; the ratios divide quorl's time per ask by the
baseline's.
"""

import asyncio
import dataclasses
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


async def askers(ask, count):
    async def one(n):
        for _ in range(n):
            await ask(Question("ping", nobody()))

    started = time.perf_counter()
    await asyncio.gather(*(one(ASKS // count) for _ in range(count)))
    return time.perf_counter() - started


async def quorl_asks(count):
    async with ActorSystem() as system:
        ref = system.ref(answerer, "k")
        await ref.ask(Question("warm", nobody()))
        return await askers(ref.ask, count)


async def queue_asks(count):
    actor_ = QueueActor()
    await actor_.ask(Question("warm", nobody()))
    elapsed = await askers(actor_.ask, count)
    actor_.task.cancel()
    return elapsed


def best(measure, count):
    return min(asyncio.run(measure(count)) for _ in range(ROUNDS))


def main():
    for count in (1, 100):
        quorl_time = best(quorl_asks, count)
        queue_time = best(queue_asks, count)
        print(
            f"asks from {count} asker(s): quorl {quorl_time / ASKS * 1e6:.2f} us per ask, asyncio "
            f"queue and future {queue_time / ASKS * 1e6:.2f} us: quorl takes "
            f"{quorl_time / queue_time:.2f}x the time"
        )


if __name__ == "__main__":
    main()
