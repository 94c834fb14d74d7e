"""Behaviour changes in one process: a body hands its key to another actor type, which takes over
at the next read with the messages queued behind, the state and the schedules; the page
"@behavior" brings the key back as that type, and a type this node lacks ends the key."""

import dataclasses
from datetime import timedelta

import msgpack
import pytest
from actor_testing import Recorder, run, until

from quorl import ActivationFailed, ActorSystem, Context, Ref, UnknownActor, actor

# (type, key, message, state) for every message a body read.
log: list[tuple[str, str, str, object]] = []
starts: list[str] = []


@pytest.fixture(autouse=True)
def fresh_sinks():
    log.clear()
    starts.clear()


async def serve(name: str, ctx) -> None:
    starts.append(name)
    async for message in ctx.inbox:
        log.append((name, ctx.key, message, ctx.state.value))
        op, _, argument = message.partition(":")
        try:
            if op == "to":
                target, _, state = argument.partition("=")
                await ctx.become(TYPES[target], int(state) if state else None)
            elif op == "text":
                await ctx.become(texted, argument)
            elif op == "set":
                await ctx.state.set(int(argument))
            elif op == "later":
                await ctx.schedule("tick", timedelta(milliseconds=50), None, "tick")
        except Exception as error:  # the test reads what the body saw
            log.append((name, ctx.key, f"{type(error).__name__}: {error}", None))


@actor(initial=0)
async def plain(ctx: Context[int, str]) -> None:
    await serve("plain", ctx)


@actor(initial=0)
async def doubler(ctx: Context[int, str]) -> None:
    await serve("doubler", ctx)


@actor
async def texted(ctx: Context[str, str]) -> None:
    await serve("texted", ctx)


@dataclasses.dataclass(frozen=True)
class Probe:
    reply_to: Ref[str]


@actor(initial=0, durable="write")
async def kept(ctx: Context[int, str | Probe]) -> None:
    await serve("kept", ctx)


TYPES = {"plain": plain, "doubler": doubler}


def read(key):
    return [(name, message, state) for name, logged_key, message, state in log if logged_key == key]


def test_the_new_type_takes_over_at_the_next_read_with_the_queue_state_and_schedules():
    async def main():
        async with ActorSystem() as system:
            writes = system._writes()
            ref = system.ref(plain, "k")
            for message in ["set:5", "later", "to:doubler", "set:6", "a"]:
                ref.tell(message)
            await until(lambda: ("doubler", "tick", 6) in read("k"))
            assert read("k") == [
                ("plain", "set:5", 0),
                ("plain", "later", 5),
                ("plain", "to:doubler", 5),
                ("doubler", "set:6", 5),
                ("doubler", "a", 6),
                ("doubler", "tick", 6),
            ]
            # Written in page-name order: "." then "@behavior" then "@schedules".
            assert doubler.name.encode() in writes.payloads
            assert starts == ["plain", "doubler"]

    run(main())


def test_the_old_body_no_longer_writes_once_the_change_is_confirmed():
    @actor(initial=0)
    async def stubborn(ctx: Context[int, str]) -> None:
        async for message in ctx.inbox:
            await ctx.become(doubler)
            try:
                await ctx.state.set(1)
            except RuntimeError as error:
                log.append(("stubborn", ctx.key, str(error), ctx.state.value))

    async def main():
        async with ActorSystem() as system:
            system.ref(stubborn, "k").tell("go")
            await until(lambda: log)
            assert log == [("stubborn", "k", f"{stubborn.name}/k became another behavior, which owns the state now", 0)]

    run(main())


def test_a_change_holds_across_activations_until_the_key_goes_back():
    async def main():
        async with ActorSystem() as system:
            writes = system._writes()
            ref = system.ref(plain, "k")
            ref.tell("to:doubler=7")
            await until(lambda: starts == ["plain", "doubler"])
            assert await system.release(plain, "k")
            ref.tell("x")
            await until(lambda: ("doubler", "x", 7) in read("k"))
            # Back to its own type: no "@behavior" page, and the next activation runs plain.
            ref.tell("to:plain")
            await until(lambda: starts[-1] == "plain" and len(starts) == 4)
            assert plain.name.encode() not in writes.payloads
            assert await system.release(plain, "k")
            ref.tell("y")
            await until(lambda: ("plain", "y", 7) in read("k"))
            # Becoming the type that runs the key begins it again, with a fresh run.
            ref.tell("to:plain")
            ref.tell("z")
            await until(lambda: ("plain", "z", 7) in read("k"))
            assert starts == ["plain", "doubler", "doubler", "plain", "plain", "plain"]

    run(main())


def test_a_state_given_replaces_the_pages_and_is_read_with_the_new_schema():
    async def main():
        async with ActorSystem() as system:
            ref = system.ref(plain, "k")
            ref.tell("text:hello")
            ref.tell("x")
            await until(lambda: read("k")[-1:] == [("texted", "x", "hello")])

    run(main())


def test_what_is_not_an_actor_type_cannot_be_become():
    @actor(initial=0)
    async def refuser(ctx: Context[int, str]) -> None:
        async for message in ctx.inbox:
            for behavior in [len, "plain"]:
                try:
                    ctx.become(behavior)
                except TypeError as error:
                    log.append(("refuser", ctx.key, str(error), None))

    async def refused():
        async with ActorSystem() as system:
            system.ref(refuser, "k").tell("go")
            await until(lambda: len(log) == 2)
            assert [entry[2] for entry in log] == [
                "builtin_function_or_method is not an actor type; decorate its body with @actor",
                "str is not an actor type; decorate its body with @actor",
            ]

    run(refused())


class Store:
    def __init__(self, pages):
        self.pages = pages

    async def load(self, actor, key):
        return bytes(32), msgpack.packb(["State", {"pages": [[name, page] for name, page in self.pages]}])

    async def save(self, actor, key, version, state):
        pass

    async def drop(self, actor, key, version):
        pass


def test_a_key_whose_pages_name_a_type_this_node_lacks_ends():
    store = Store([[".", msgpack.packb(0)], ["@behavior", b"nowhere_at_all:gone"]])

    async def main():
        recorder = Recorder()
        async with ActorSystem(store=store, observer=recorder) as system:
            ref = system.ref(kept, "k")
            ref.tell("x")
            with pytest.raises(Exception) as asked:
                await ref.ask(Probe(None))
            failures = recorder.of(ActivationFailed)
            assert len(failures) == 1
            assert isinstance(failures[0].error, UnknownActor)
            assert str(failures[0].error) == f"{kept.name}/k became nowhere_at_all:gone, which this node does not have"
            assert recorder.dropped() == [("k", "this node does not have nowhere_at_all:gone")]
            assert str(asked.value) == (
                f"{kept.name}/k did not process the message: this node does not have nowhere_at_all:gone"
            )
            assert log == []

    run(main())


def test_a_stateless_change_carries_a_write_still_in_flight():
    @actor(initial=0)
    async def hasty(ctx: Context[int, str]) -> None:
        async for message in ctx.inbox:
            written = ctx.state.set(5)
            changed = ctx.become(doubler)
            await written
            await changed

    async def main():
        async with ActorSystem() as system:
            ref = system.ref(hasty, "k")
            ref.tell("go")
            ref.tell("a")
            await until(lambda: read("k"))
            assert read("k") == [("doubler", "a", 5)]

    run(main())
