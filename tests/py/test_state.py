"""A body's state in one process: set, update and delete, seen by the key's next activation;
changes that are awaitables; the Writes hook that watches every page written and refuses one."""

import asyncio
import dataclasses
import types
from datetime import timedelta

import pytest
from actor_testing import entity_ref, run, until
from cluster_testing import cluster

from quorl import ActorSystem, Cluster, Context, Ref, SchemaError, State, actor, nobody

# Set by the bodies below, read by the tests.
seen: list = []
gates: dict[str, asyncio.Event] = {}


@pytest.fixture(autouse=True)
def fresh_sinks():
    seen.clear()
    gates.clear()


@dataclasses.dataclass(frozen=True)
class Pair:
    b: int
    a: bytes


@dataclasses.dataclass(frozen=True)
class Do:
    """One operation on the state; the answer is the value read after it, or the error."""

    op: str
    value: int | bytes | str | Pair | None
    reply_to: Ref[str]


async def bump(state):
    if "change" in gates:
        await gates["change"].wait()
    if state < 0:
        raise ValueError("no negative counts")
    return state + 1


async def apply(state: State, op: str, value) -> None:
    match op:
        case "read":
            pass
        case "set":
            await state.set(value)
        case "add":
            await state.update(lambda current: current + value)
        case "add twice at once":
            first, second = state.update(lambda current: current + 1), state.update(lambda current: current + 1)
            seen.extend([await first, await second])
        case "add by a coroutine":
            seen.append(await state.update(bump))
        case "cancel a coroutine":
            update = asyncio.ensure_future(state.update(bump))
            await asyncio.sleep(0.01)
            update.cancel()
            await asyncio.gather(update, return_exceptions=True)
            seen.append(update.cancelled())
        case "delete":
            await state.delete()


async def serve(ctx) -> None:
    async for do in ctx.inbox:
        try:
            await apply(ctx.state, do.op, do.value)
            do.reply_to.tell(repr(ctx.state.value))
        except Exception as error:  # the test reads what the body saw
            do.reply_to.tell(f"{type(error).__name__}: {error}")


@actor(initial=0)
async def counted(ctx: Context[int, Do]) -> None:
    await serve(ctx)


@actor
async def undefaulted(ctx: Context[int, Do]) -> None:
    await serve(ctx)


@actor
async def blob(ctx: Context[bytes, Do]) -> None:
    await serve(ctx)


@actor(initial=Pair(1, b"x"))
async def paired(ctx: Context[Pair, Do]) -> None:
    await serve(ctx)


async def activation_of(system, kind, key, ops, initial=None):
    """Runs `ops` in one activation of the key, then lets the key go: what each answered."""
    ref = system.ref(kind, key, initial=initial) if initial is not None else system.ref(kind, key)
    answers = [await ref.ask(Do(op, value, nobody())) for op, value in ops]
    assert await system.release(kind, key)
    return answers


def test_set_update_and_delete_are_seen_by_the_next_activation():
    async def main():
        async with ActorSystem() as system:
            runs = [
                await activation_of(system, counted, "c", [("read", None), ("set", 5)]),
                await activation_of(system, counted, "c", [("read", None), ("add", 2)]),
                await activation_of(system, counted, "c", [("read", None), ("delete", None)]),
                await activation_of(system, counted, "c", [("read", None)]),
                await activation_of(system, undefaulted, "u", [("add", 1)], initial=7),
                await activation_of(system, undefaulted, "u", [("read", None), ("delete", None), ("set", 5)], 1),
                await activation_of(system, undefaulted, "u", [("delete", None)], 1),
                await activation_of(system, undefaulted, "u", [("read", None)], 3),
            ]
            # "c" was deleted, then only read from its type's default, which is not kept.
            assert await system._stored() == [(undefaulted.name, "u", False)]
            return runs

    deleted = f"RuntimeError: the state of {undefaulted.name}/u was deleted, and its type has no default to go on from"
    assert run(main()) == [
        ["0", "5"],
        ["5", "7"],
        ["7", "0"],
        ["0"],
        ["8"],
        ["8", deleted, "5"],
        [deleted],
        ["3"],
    ]


def test_updates_read_the_last_confirmed_state():
    async def main():
        async with ActorSystem() as system:
            return await activation_of(
                system,
                counted,
                "c",
                [("add twice at once", None), ("add by a coroutine", None), ("set", -1), ("add by a coroutine", None)],
            )

    assert run(main()) == ["1", "2", "-1", "ValueError: no negative counts"]
    assert seen == [1, 1, 2]


def test_two_writes_in_flight_at_once_both_land_in_a_cluster():
    """The second write replaces the first on the key's owner while the replicas still confirm
    the first; the first lands with it."""

    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as first:
            async with ActorSystem(cluster=cluster([first.node.address]), observer=lambda event: None) as second:
                for system in (first, second):
                    system._learn(counted)
                refs = [first.ref(counted, f"c{i}") for i in range(8)]
                return [await ref.ask(Do("add twice at once", None, nobody())) for ref in refs]

    # Each update reads the last confirmed state, as in one process.
    assert run(main()) == ["1"] * 8
    assert seen == [1, 1] * 8


def test_cancelling_an_update_cancels_its_change_and_writes_nothing():
    async def main():
        async with ActorSystem() as system:
            gates["change"] = asyncio.Event()
            writes = system._writes()
            answers = await activation_of(system, counted, "c", [("cancel a coroutine", None)])
            return answers, writes.payloads

    answers, payloads = run(main())
    assert answers == ["0"] and seen == [True]
    # Not even a final write: the key started from its type's default and wrote nothing.
    assert payloads == []


def test_a_value_the_state_type_cannot_hold_is_refused():
    async def main():
        async with ActorSystem() as system:
            return await activation_of(system, counted, "c", [("set", "five"), ("read", None)])

    answers = run(main())
    assert answers[0].startswith(f"{SchemaError.__name__}: ") and answers[1] == "0"


def test_state_takes_a_type_argument():
    alias = State[int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is State and alias.__args__ == (int,)


def test_the_writes_hook_sees_every_page_and_can_refuse_one_write():
    async def main():
        async with ActorSystem() as system:
            first = system._writes()
            await activation_of(system, paired, "p", [("set", Pair(2, b"y"))])
            writes = system._writes()
            assert first.payloads == [b"\xc4\x01y", b"\x02"] * 2  # fields a and b; the set, the final write
            assert writes.fail_on is None

            refused = []
            for page in (b"x", bytearray(b"x"), [ord("x")]):
                writes.fail_on = page
                assert writes.fail_on == b"x"
                refused += await activation_of(system, blob, "b", [("set", b"x"), ("set", b"x")], b"")
                assert writes.fail_on is None
            writes.fail_on = b"\x05"
            assert await activation_of(system, counted, "c", [("set", 5)]) == ["5"]
            with pytest.raises(TypeError, match="page"):
                writes.fail_on = "x"
            assert writes.fail_on == b"\x05"
            writes.fail_on = None
            assert first.payloads == [b"\xc4\x01y", b"\x02"] * 2
            return refused, writes.payloads

    refused, payloads = run(main())
    assert refused == ["ValueError: value save failed", "b'x'"] * 3
    assert payloads == [b"\xc4\x01x"] * 6 + [b"\x05", b"\x05"]


@actor(initial=0, idle_after=timedelta(milliseconds=20))
async def brief(ctx: Context[int, Do]) -> None:
    await serve(ctx)


async def live_keys(system, limit=10.0):
    """The keys stored with a state once no key is active and none of those addressed ("k…")
    is among them; a cluster may still be writing the releases when the last key ends."""

    async def settled():
        while True:
            live = [key for _, key, deleted in await system._stored() if not deleted]
            if not system.activations() and not any(key.startswith("k") for key in live):
                return live
            await asyncio.sleep(0.01)

    return await asyncio.wait_for(settled(), limit)


async def read_once(system, key, **initial):
    """What one activation of `brief`/`key` reads, once it has ended."""
    answer = await system.ref(brief, key, **initial).ask(Do("read", None, nobody()))
    await until(lambda: not system.activations())
    return answer


@pytest.mark.parametrize("cluster", [None, Cluster(bind="127.0.0.1:0")], ids=["one process", "one-node cluster"])
def test_a_key_that_holds_nothing_anybody_gave_it_is_not_kept(cluster):
    async def main():
        async with ActorSystem(cluster=cluster) as system:
            for key in range(100):
                system.ref(brief, f"k{key}")
            system.ref(brief, "given", initial=5)
            back = system.ref(brief, "back")
            assert [await back.ask(Do("set", value, nobody())) for value in (5, 0)] == ["5", "0"]
            stored = await live_keys(system)
            reads = [
                await read_once(system, "back", initial=5),
                await read_once(system, "given"),
                await read_once(system, "k0", initial=5),
            ]
            return stored, reads

    # The keys only addressed leave nothing; a state a body wrote is kept though it is the
    # default, and so is one a ref gave; a key that kept nothing starts from the ref's.
    assert run(main()) == (["back", "given"], ["0", "5", "5"])


@pytest.mark.parametrize("cluster", [None, Cluster(bind="127.0.0.1:0")], ids=["one process", "one-node cluster"])
def test_a_ref_gives_its_state_to_a_key_until_the_key_has_loaded_one(cluster):
    async def given(system, kind, key, turns, first):
        """What the key reads when an ask through `first` starts it and a ref with a state
        follows `turns` loop turns later, before the key has loaded anything: in one process
        its start is submitted by then when `turns` is 1, in a cluster it may or may not be."""
        answer = first.ask(Do("read", None, nobody()))
        for _ in range(turns):
            await asyncio.sleep(0)
        system.ref(kind, key, initial=5)
        return await answer

    async def main():
        async with ActorSystem(cluster=cluster) as system:
            # Several keys each, as in a cluster the timing differs from one key to the next.
            answers = {}
            for turns in (0, 1):
                for key in (f"k{turns}.{i}" for i in range(10)):
                    reads = await given(system, counted, key, turns, system.ref(counted, key))
                    answers.setdefault(("defaulted", turns), set()).add(reads)
                    # A key that has loaded its state keeps it.
                    again = system.ref(counted, key, initial=9).ask(Do("read", None, nobody()))
                    answers.setdefault(("loaded", turns), set()).add(await again)
                # A message that reaches a key without state, of a type without a default,
                # first: the state a ref gives meanwhile creates the key.
                for key in (f"u{turns}.{i}" for i in range(10)):
                    first = entity_ref(system, undefaulted.name, key, Do)
                    reads = await given(system, undefaulted, key, turns, first)
                    answers.setdefault(("created", turns), set()).add(reads)
            return answers

    assert run(main()) == {(case, turns): {"5"} for case in ("defaulted", "loaded", "created") for turns in (0, 1)}
