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


# Each handling of `stubborn`, as (member, began, ended) on the loop clock.
HANDLINGS: list[tuple[str, float, float]] = []


@actor(initial=0)
async def stubborn(ctx: Context[int, Job]) -> None:
    """Takes `seconds` with a message; told to, goes on for 1 s once cancelled: in a clean-up
    it awaits, or ignoring the cancellation."""
    async for job in ctx.inbox:
        began = time.monotonic()
        try:
            await asyncio.sleep(job.seconds)
        except asyncio.CancelledError:
            if job.kind != "ignore cancellation":
                raise
            await asyncio.sleep(1.0)
        finally:
            if job.kind == "clean up slowly":
                await asyncio.sleep(1.0)
            HANDLINGS.append((str(ctx.system.node.address), began, time.monotonic()))
        job.reply_to.tell("done")


async def member(recorder, seeds=(), **options):
    system = ActorSystem(cluster=cluster(seeds), observer=recorder, **options)
    system._learn(busy)
    system._learn(stubborn)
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


async def key_of(system, owner, prefix="k", kind=busy):
    n = 0
    while (await system.placement(kind, f"{prefix}{n}")).owner != owner.node:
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


def test_a_message_in_hand_that_outlasts_the_joins_first_steps_finishes_on_the_old_owner():
    """Twelve keys each hold a 6 s message when a third member joins: longer than a joining member
    waits for a member's first answer (5 s). The keys that move to it finish their message on their
    old owner, uncancelled, and each asker gets its answer; the new owner runs them afterwards."""

    async def main():
        DONE.clear()
        (first, second), _ = await members(2)
        keys = [f"slow{i}" for i in range(12)]
        asked = [asyncio.ensure_future(first.ref(busy, key).ask(Job("sleep", 6.0))) for key in keys]
        await until(lambda: all(began(key, "sleep") for key in keys))
        third = await member(Recorder(), [first.node.address])
        answers = await asyncio.gather(*asked, return_exceptions=True)
        moved = [key for key in keys if (await first.placement(busy, key)).owner == third.node]
        after = await asyncio.gather(*(first.ref(busy, key).ask(Job("echo")) for key in moved))
        for system in (third, second, first):
            await system.__aexit__(None, None, None)
        return answers, moved, after

    answers, moved, after = run(main(), timeout=60)
    assert answers == ["slept"] * 12, answers
    assert not [key for key, what, _ in DONE if what == "cancelled"]
    assert moved and after == ["echoed"] * len(moved)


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


@pytest.mark.parametrize("body", ["clean up slowly", "ignore cancellation"])
def test_a_body_that_outlasts_the_leave_ends_before_the_key_runs_elsewhere(body):
    """The leaving member's leave_timeout (0.3 s) passes while its key holds a 3 s message whose
    body goes on for 1 s once cancelled, with asks and tells queued behind it. The key runs on
    one member at a time: its new owner starts it only once that body has ended. What was
    queued is not lost: each ask is answered, and each tell handled or reported dropped."""

    async def main():
        HANDLINGS.clear()
        (first, second, third), recorders = await members(leave_timeout=timedelta(milliseconds=300))
        key = await key_of(first, second, kind=stubborn)
        leaver = str(second.node.address)
        ref = first.ref(stubborn, key)
        held = asyncio.ensure_future(ref.ask(Job(body, 3.0)))
        await asyncio.sleep(0.2)
        asks = [asyncio.ensure_future(asyncio.wait_for(ref.ask(Job("quick", 0.01)), 10)) for _ in range(4)]
        for _ in range(4):
            ref.tell(Job("quick", 0.01))
        await asyncio.sleep(0.1)
        await second.__aexit__(None, None, None)
        answers = await asyncio.gather(held, *asks, return_exceptions=True)
        await until(lambda: len(HANDLINGS) + sum(len(r.dropped()) for r in recorders) >= 9, 10)
        for system in (third, first):
            await system.__aexit__(None, None, None)
        return leaver, answers, list(HANDLINGS)

    leaver, answers, handlings = run(main(), timeout=60)
    assert not any(isinstance(answer, TimeoutError) for answer in answers), answers
    assert all(answer == "done" for answer in answers[1:]), answers
    old = [handling for handling in handlings if handling[0] == leaver]
    new = [handling for handling in handlings if handling[0] != leaver]
    assert len(old) == 1 and len(new) == 8, handlings
    assert min(began for _, began, _ in new) >= old[0][2], "the key ran on two members at once"
