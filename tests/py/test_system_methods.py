"""What a system without a cluster shows of itself: its active keys, its node and members,
where its keys are placed and which it keeps; and the calls that need it started or running."""

import asyncio
from datetime import datetime, timezone

import pytest
from actor_testing import run, until

from quorl import Activation, ActorSystem, Context, Member, NodeId, Placement, actor

gate = asyncio.Event()


@actor(initial=0)
async def box(ctx: Context[int, str]) -> None:
    async for _ in ctx.inbox:
        await gate.wait()


@actor(initial=0)
async def boxes(ctx: Context[int, str]) -> None:
    async for _ in ctx.inbox:
        await ctx.state.set(1)


def test_a_system_lists_its_keys_itself_and_what_it_keeps():
    async def main():
        gate.clear()
        async with ActorSystem() as system:
            system.ref(boxes, "b").tell("write")
            system.ref(box, "z").tell("hold")
            system.ref(box, "z").tell("queued")
            system.ref(box, "a")
            await until(lambda: system._queued(box, "z") == 1 and len(system.activations()) == 3)
            rows = system.activations()
            node = system.node
            members = system.members
            placement = await system.placement(box, "z")
            stored = await system._stored()
            gate.set()
            return rows, node, members, placement, stored

    before = datetime.now(timezone.utc)
    rows, node, members, placement, stored = run(main())
    # A type whose name begins another's comes first.
    assert [(row.actor, row.key, row.mailbox) for row in rows] == [
        (box.name, "a", 0),
        (box.name, "z", 1),
        (boxes.name, "b", 0),
    ]
    assert all(isinstance(row, Activation) and before <= row.started_at <= datetime.now(timezone.utc) for row in rows)
    assert isinstance(node, NodeId) and node.address is None
    assert members == [Member(node, "alive", frozenset({box.name, boxes.name}))]
    assert placement == Placement(node, (node,))
    assert stored == [(box.name, "a", False), (box.name, "z", False), (boxes.name, "b", False)]


@pytest.mark.parametrize(
    "call",
    [
        lambda system: system.ref(box, "k"),
        lambda system: system.placement(box, "k"),
        lambda system: system.release(box, "k"),
        lambda system: system.activations(),
        lambda system: system.node,
        lambda system: system.members,
        lambda system: system.stats(),
    ],
    ids=["ref", "placement", "release", "activations", "node", "members", "stats"],
)
def test_the_calls_that_need_a_running_system_refuse_before_and_after(call):
    system = ActorSystem()
    with pytest.raises(RuntimeError, match="^the system has not started$"):
        call(system)

    async def main():
        async with system:
            pass

    run(main())
    with pytest.raises(RuntimeError, match="^the system has stopped$"):
        call(system)


def test_the_writes_hook_and_the_stored_keys_outlive_the_system():
    system = ActorSystem()
    assert system._writes().payloads == []
    with pytest.raises(RuntimeError, match="^the system has not started$"):
        system._stored()

    async def main():
        async with system:
            system.ref(box, "k")
        return await system._stored()

    assert run(main()) == [(box.name, "k", False)]
    assert system._writes().fail_on is None
