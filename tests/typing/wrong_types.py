"""Mistakes a type checker must catch in a program that uses quorl.

`mypy --strict` reports each line marked `# error: CODE` with that code, and nothing else
(tests/py/test_typing.py checks both). The program is never run.
"""

import dataclasses
from datetime import timedelta

import quorl
from quorl import ActorSystem, Cluster, Context, Ref, actor, nobody
from quorl.collections import counter, semaphore


@dataclasses.dataclass(frozen=True)
class Add:
    amount: int
    reply_to: Ref[int]


@dataclasses.dataclass(frozen=True)
class Note:
    text: str


@actor(initial=0)
async def total(ctx: Context[int, Add | Note]) -> None:
    async for message in ctx.inbox:
        match message:
            case Add(amount):
                message.reply_to.tell(await ctx.state.update(lambda value: value + amount))
                message.reply_to.tell("done")  # error: arg-type
            case Note():
                await ctx.state.set("zero")  # error: arg-type


async def untyped(ctx):  # error: no-untyped-def
    pass


async def counted(count: int) -> None:
    pass


async def main() -> None:
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as system:
        ref = system.ref(total, "k")
        ref.tell(Note("kept"))
        ref.tell("not a message")  # error: arg-type
        answer: int = await ref.ask(Add(1, nobody()))
        wrong: str = await ref.ask(Add(1, nobody()))  # error: assignment
        await ref.ask(Note("no reply_to"))  # error: misc
        hits = system.ref(counter.actor, "hits")
        await hits.ask(counter.Add(1))
        shown: str = await hits.ask(counter.Get())  # error: assignment
        pool = system.ref(semaphore.actor, "db", initial=semaphore.Capacity(3))
        lease: int = await pool.ask(semaphore.Acquire(1, 30.0))  # error: assignment
        system.ref(total, 7)  # error: arg-type
        system.ref(untyped, "k")  # error: arg-type
    ActorSystem(ask_timeout=10)  # error: arg-type
    ActorSystem(Cluster(bind="127.0.0.1:0"))  # error: call-arg
    actor(durable="always")  # error: call-overload
    actor(idle_after=timedelta(seconds=1))(counted)  # error: arg-type
    actor(counted)  # error: arg-type
    quorl.Clustr(bind="127.0.0.1:0")  # error: attr-defined
    print(answer, wrong, shown, lease)
