"""What a body on its way out makes of what it holds: a key whose member leaves cleanly, or
moves to a member that joins, while its body is busy, fails, or has work running beside it.
Members of one cluster in this process; the asker is another member, or the leaving one."""

import asyncio
import contextlib
import dataclasses
import time
from datetime import timedelta

import pytest
from actor_testing import Recorder, run, until
from cluster_testing import cluster

from quorl import (
    ActivationFailed,
    ActorFailed,
    ActorSystem,
    Context,
    Ref,
    Unavailable,
    actor,
    nobody,
)

# What the bodies did, as (key, what, loop time).
DONE: list[tuple[str, str, float]] = []


@dataclasses.dataclass(frozen=True)
class Job:
    kind: str
    seconds: float = 0.0
    text: str = ""
    reply_to: Ref[str] = dataclasses.field(default_factory=nobody)


async def later(seconds, text):
    await asyncio.sleep(seconds)
    return Job("result", text=text)


@actor(initial=0)
async def busy(ctx: Context[int, Job]) -> None:
    async for job in ctx.inbox:
        DONE.append((ctx.key, f"began {job.kind}", time.monotonic()))
        if job.kind == "raise":
            await asyncio.sleep(job.seconds)
            raise ValueError("the body gave up")
        if job.kind == "sleep":
            try:
                await asyncio.sleep(job.seconds)
            except asyncio.CancelledError:
                DONE.append((ctx.key, "cancelled", time.monotonic()))
                raise
            DONE.append((ctx.key, "slept", time.monotonic()))
            job.reply_to.tell("slept")
        elif job.kind == "hand off":
            ctx.to_self(later(job.seconds, "to_self"))
            ctx.ask(ctx.system.ref(busy, job.text), Job("echo", 0.05),
                    lambda answer: Job("result", text=f"ask {answer}"))
            job.reply_to.tell("handed off")
        elif job.kind == "echo":
            await asyncio.sleep(job.seconds)
            job.reply_to.tell("echoed")
        elif job.kind == "result":
            DONE.append((ctx.key, job.text, time.monotonic()))


async def member(recorder, seeds=(), **options):
    system = ActorSystem(cluster=cluster(seeds), observer=recorder, **options)
    system._learn(busy)
    await system.__aenter__()
    return system


async def members(count=3, **options):
    """Members that see each other alive, each with its observer."""
    recorders = [Recorder() for _ in range(count)]
    first = await member(recorders[0], **options)
    systems = [first]
    for recorder in recorders[1:]:
        systems.append(await member(recorder, [first.node.address], **options))
    await until(lambda: all(sum(m.status == "alive" for m in s.members) == count for s in systems), 15)
    return systems, recorders


async def key_of(system, owner, prefix="k"):
    n = 0
    while (await system.placement(busy, f"{prefix}{n}")).owner != owner.node:
        n += 1
    return f"{prefix}{n}"


def began(key, kind):
    return any(k == key and what == f"began {kind}" for k, what, _ in DONE)


@pytest.mark.parametrize("leaves", [False, True])
def test_a_body_that_raises_is_reported_whether_or_not_its_member_leaves(leaves):
    """The body raises 0.3 s into its message: its asker gets ActorFailed naming the exception,
    and the observer ActivationFailed, also while the body's member is leaving."""

    async def main():
        DONE.clear()
        (first, second, third), (_, observed, _) = await members()
        key = await key_of(first, second)
        asked = asyncio.ensure_future(first.ref(busy, key).ask(Job("raise", 0.3)))
        await until(lambda: began(key, "raise"))
        exit = asyncio.ensure_future(second.__aexit__(None, None, None)) if leaves else None
        answer = (await asyncio.gather(asked, return_exceptions=True))[0]
        await (exit or second.__aexit__(None, None, None))
        for system in (third, first):
            await system.__aexit__(None, None, None)
        return answer, [event.error for event in observed.of(ActivationFailed)]

    answer, failures = run(main(), timeout=40)
    assert isinstance(answer, ActorFailed), repr(answer)
    assert answer.error == "ValueError"
    assert [type(error) for error in failures] == [ValueError]


@pytest.mark.parametrize("asker", ["other member", "leaving member"])
@pytest.mark.parametrize("leaves", [False, True])
def test_giving_up_an_ask_cancels_the_body_that_holds_it(asker, leaves):
    """An ask given up 0.3 s into a 3 s message cancels the body where it stands, also while the
    body's member is leaving: the leave does not wait out the message."""

    async def main():
        DONE.clear()
        (first, second, third), _ = await members()
        key = await key_of(first, second)
        sender = first if asker == "other member" else second
        asked = asyncio.ensure_future(asyncio.wait_for(sender.ref(busy, key).ask(Job("sleep", 3.0)), 0.3))
        await until(lambda: began(key, "sleep"))
        exit = asyncio.ensure_future(second.__aexit__(None, None, None)) if leaves else None
        with pytest.raises(TimeoutError):
            await asked
        gave_up = time.monotonic()
        await until(lambda: any(what in ("cancelled", "slept") for _, what, _ in DONE), 5)
        await (exit or second.__aexit__(None, None, None))
        for system in (third, first):
            await system.__aexit__(None, None, None)
        return [(what, round(at - gave_up, 1)) for _, what, at in DONE if what in ("cancelled", "slept")]

    ended = run(main(), timeout=40)
    assert [what for what, _ in ended] == ["cancelled"]
    assert ended[0][1] < 0.5


@pytest.mark.parametrize("move", ["leave", "join"])
def test_work_handed_off_reaches_the_key_across_a_move(move):
    """Keys hand off `to_self` work of 0.5 s and an ask, and move at once, by a leave or a
    join: both results reach each key on its new owner."""

    async def main():
        DONE.clear()
        (first, second, third), _ = await members()
        keys = [await key_of(first, second if move == "leave" else first, f"k{i}-") for i in range(6)]
        other = await key_of(first, first, "other")
        for key in keys:
            await first.ref(busy, key).ask(Job("hand off", 0.5, other))
        systems = [first, third]
        if move == "leave":
            await second.__aexit__(None, None, None)
        else:
            systems += [second, await member(Recorder(), [first.node.address])]
        with contextlib.suppress(TimeoutError):
            await until(lambda: len(results()) == 2 * len(keys), 5)
        for system in systems:
            await system.__aexit__(None, None, None)
        return keys, results()

    def results():
        return sorted((key, what) for key, what, _ in DONE if what in ("to_self", "ask echoed"))

    keys, got = run(main(), timeout=40)
    assert got == sorted((key, what) for key in keys for what in ("to_self", "ask echoed"))


@pytest.mark.parametrize("held", ["ask", "tell", "work beside"])
def test_what_a_leave_gives_up_on_fails_as_the_node_shutting_down(held):
    """The leaving member's leave_timeout (0.3 s) passes while its key holds 3 s of work: a
    message in hand, or work handed to `to_self`. The body or the work is stopped, and the
    message fails, or it and the work are reported dropped, "the node is shutting down"."""

    async def main():
        DONE.clear()
        (first, second, third), (_, leaving, _) = await members(leave_timeout=timedelta(milliseconds=300))
        key = await key_of(first, second)
        ref = first.ref(busy, key)
        asked = None
        if held == "ask":
            asked = asyncio.ensure_future(ref.ask(Job("sleep", 3.0)))
        elif held == "tell":
            ref.tell(Job("sleep", 3.0))
        else:
            await ref.ask(Job("hand off", 3.0, await key_of(first, first, "other")))
        await until(lambda: began(key, "sleep" if asked or held == "tell" else "hand off"))
        await second.__aexit__(None, None, None)
        answer = (await asyncio.gather(asked, return_exceptions=True))[0] if asked else None
        for system in (third, first):
            await system.__aexit__(None, None, None)
        return key, answer, leaving.dropped()

    key, answer, dropped = run(main(), timeout=40)
    if held == "ask":
        assert isinstance(answer, Unavailable), repr(answer)
        assert str(answer) == f"{busy.name}/{key} did not finish the message: the node is shutting down"
    reason = {
        "ask": None,
        "tell": "the node is shutting down",
        "work beside": "the work handed to to_self was cut: the node is shutting down",
    }[held]
    assert dropped == ([(key, reason)] if reason else [])
