"""Making an ActorSystem: every keyword read and checked, in order."""

import asyncio
import functools
import gc
import inspect
import os
import socket
import subprocess
import sys
import time
import warnings
import weakref
from datetime import timedelta

import pytest

import quorl
from quorl import ActorSystem, Backoff


class Store:
    async def load(self, actor, key): ...
    async def save(self, actor, key, version, state): ...
    async def drop(self, actor, key, version): ...


def test_defaults_and_none_are_the_same():
    assert isinstance(ActorSystem(), ActorSystem)
    ActorSystem(
        cluster=None,
        idle_after=None,
        backoff=None,
        ask_timeout=None,
        write_timeout=None,
        leave_timeout=None,
        observer=None,
        store=None,
        runtime=None,
    )


def test_every_option_is_accepted_when_valid():
    # Positional arguments are ignored, with a warning.
    with pytest.warns(UserWarning, match="its 2 positional arguments"):
        ActorSystem(
            object(),
            "ignored",
            cluster=object(),
            idle_after=timedelta(0),
            ask_timeout=timedelta(0),
            write_timeout=timedelta(seconds=1),
            leave_timeout=timedelta(days=999999999),
            backoff=Backoff(timedelta(seconds=1), timedelta(seconds=1), 0.5),
            observer=print,
            store=Store(),
        )


@pytest.mark.parametrize(
    ("keywords", "error", "message"),
    [
        ({"idle_after": 5}, TypeError, "idle_after must be a datetime.timedelta, not int"),
        (
            {"leave_timeout": timedelta(seconds=-1)},
            ValueError,
            "leave_timeout is -1 day, 23:59:59, which is negative",
        ),
        (
            {"ask_timeout": timedelta(microseconds=-1)},
            ValueError,
            "ask_timeout is -1 day, 23:59:59.999999, which is negative",
        ),
        (
            {"backoff": Backoff(first=timedelta(seconds=-2))},
            ValueError,
            "backoff.first is -1 day, 23:59:58, which is negative",
        ),
        ({"backoff": Backoff(limit=1)}, TypeError, "backoff.limit must be a datetime.timedelta, not int"),
        ({"backoff": Backoff(factor="fast")}, TypeError, "must be real number, not str"),
        ({"backoff": object()}, AttributeError, "first"),
        ({"observer": 42}, TypeError, "observer is 42, which cannot be called with an event"),
        ({"store": 1}, TypeError, "store is 1, which has no load method to call"),
        ({"colour": "red"}, TypeError, "ActorSystem() got an unexpected keyword argument 'colour'"),
    ],
)
def test_bad_options_fail_with_their_errors(keywords, error, message):
    with pytest.raises(error) as raised:
        ActorSystem(**keywords)
    assert message in str(raised.value)


def test_the_first_bad_option_in_reading_order_is_reported():
    with pytest.raises(ValueError, match="^idle_after is"):
        ActorSystem(observer=42, store=1, backoff=object(), idle_after=timedelta(seconds=-1))
    with pytest.raises(TypeError, match="^observer is 42"):
        ActorSystem(store=1, observer=42)


class NoDrop:
    async def load(self): ...
    async def save(self): ...


class PlainAndOtherCallables(Store):
    """Callables of any kind: what a call returns is checked at the call."""

    load = staticmethod(functools.partial(Store.load, None))
    drop = inspect.markcoroutinefunction(lambda actor, key, version: asyncio.sleep(0))

    def save(self, actor, key, version, state): ...


class LoadIsAnInt:
    load = 1
    save = drop = print


class LookupRaises:
    def __getattr__(self, name):
        if name in ("load", "save", "drop"):
            raise RuntimeError("no attributes here")
        raise AttributeError(name)

    def __repr__(self):
        return "<store>"


@pytest.mark.parametrize(
    ("store", "message"),
    [
        (NoDrop(), "which has no drop method to call"),
        (LoadIsAnInt(), "which has no load method to call"),
        (LookupRaises(), "store is <store>, which has no load method to call"),
    ],
)
def test_a_store_needs_callable_load_save_and_drop(store, message):
    with pytest.raises(TypeError) as raised:
        ActorSystem(store=store)
    assert message in str(raised.value)


def test_a_store_of_any_callables_is_taken():
    ActorSystem(store=PlainAndOtherCallables())


def test_a_subclass_initialiser_gets_its_own_arguments():
    class Named(ActorSystem):
        def __init__(self, name):
            self.name = name

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Named("first").name == "first"


def test_positional_arguments_nothing_takes_are_ignored_with_a_warning():
    with pytest.warns(UserWarning) as warned:
        ActorSystem(quorl.Cluster(bind="127.0.0.1:0"))
        quorl.Client(1, 2, seeds=["127.0.0.1:7000"])
    assert [str(warning.message) for warning in warned] == [
        "ActorSystem() takes keyword arguments only: its positional argument of type Cluster is "
        "ignored",
        "Client() takes keyword arguments only: its 2 positional arguments (the first of type "
        "int) are ignored",
    ]
    assert warned[0].filename == __file__


def test_the_default_observer_is_made_by_the_package(monkeypatch):
    made = []

    class Observer:
        def __init__(self):
            made.append(self)

        def __call__(self, event): ...

    monkeypatch.setattr(quorl, "LoggingObserver", Observer)
    ActorSystem()
    ActorSystem(observer=None)
    assert len(made) == 2


def test_a_failing_default_observer_fails_the_construction(monkeypatch):
    def broken():
        raise LookupError("no observer")

    monkeypatch.setattr(quorl, "LoggingObserver", broken)
    with pytest.raises(LookupError, match="no observer"):
        ActorSystem()


class Observer:
    def __call__(self, event): ...


def entity_ref(system):
    return system._decode(system._schema(quorl.Ref[int]), b"\x93\xa1e\xa5m:Box\xa1k")


@pytest.mark.parametrize("holder", ["observer", "store"])
@pytest.mark.parametrize("keep", [lambda system: system, entity_ref], ids=["system", "ref"])
def test_an_observer_or_store_that_holds_its_system_is_collected(holder, keep):
    held = Observer() if holder == "observer" else Store()
    system = ActorSystem(**{holder: held})
    held.kept = keep(system)
    gone = weakref.ref(held)
    del held, system
    gc.collect()
    assert gone() is None



@pytest.mark.parametrize("clustered", [False, True], ids=["in process", "cluster"])
def test_a_system_that_its_actor_body_and_address_map_hold_is_collected(clustered):
    marker = Observer()
    gone = weakref.ref(marker)

    async def run():
        cluster = quorl.Cluster(bind="127.0.0.1:0", address_map=lambda address: (system, address)[1])
        system = ActorSystem(observer=marker, cluster=cluster if clustered else None)

        @quorl.actor(initial=0)
        async def keeper(ctx: quorl.Context[int, int]) -> None:
            async for _ in ctx.inbox:
                assert system is not None

        async with system:
            system.ref(keeper, "k").tell(1)

    asyncio.run(run())
    del marker
    gc.collect()
    assert gone() is None


@quorl.actor(initial=0)
async def holder(ctx: quorl.Context[int, int]) -> None:
    async for _ in ctx.inbox:
        pass


def test_a_second_clean_exit_joins_the_first():
    async def main():
        system = ActorSystem(leave_timeout=timedelta(hours=1))
        await system.__aenter__()
        system.ref(holder, "k")
        first = asyncio.ensure_future(system.__aexit__(None, None, None))
        second = asyncio.ensure_future(system.__aexit__(None, None, None))
        # The key ends at once: neither exit waits out leave_timeout.
        await asyncio.wait_for(asyncio.gather(first, second), 60)

    asyncio.run(main())


CLOSED_LOOP = """
import asyncio, sys
import quorl

@quorl.actor(initial=0)
async def box(ctx: quorl.Context[int, int]) -> None:
    async for _ in ctx.inbox:
        pass

async def enter():
    cluster = quorl.Cluster(bind="127.0.0.1:0") if sys.argv[1] == "cluster" else None
    system = quorl.ActorSystem(cluster=cluster)
    await system.__aenter__()
    return system, system.ref(box, "k")

def calls():
    for call in (lambda: ref.tell(1), lambda: system.ref(box, "other")):
        try:
            call()
            print("returned")
        except RuntimeError as error:
            print(error)

async def on_another_loop():
    calls()

system, ref = asyncio.run(enter())  # closes the loop with the system still entered
calls()
asyncio.run(on_another_loop())
"""


@pytest.mark.parametrize("mode", ["in process", "cluster"])
def test_a_system_whose_loop_was_closed_without_its_exit_says_so_on_tell_and_ref(mode):
    ran = subprocess.run(
        [sys.executable, "-c", CLOSED_LOOP, mode.split()[0]], capture_output=True, text=True, timeout=60
    )
    assert ran.stdout.splitlines() == ["Event loop is closed"] * 4, ran.stderr


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_until(condition, limit=60.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def run_one_turn(loop, work):
    """Runs `work` as the one callback of one turn of `loop`, which then stops without looking
    at its sockets again: what a node posts meanwhile waits in its inbox."""

    def once():
        work()
        loop.stop()

    loop.call_soon(once)
    loop.run_forever()


def test_a_start_given_up_on_a_loop_that_closes_leaves_no_node_behind():
    port = free_port()
    system = ActorSystem(cluster=quorl.Cluster(bind=f"127.0.0.1:{port}"))
    loop = asyncio.new_event_loop()

    def give_up():
        entry = system.__aenter__()
        wait_until(lambda: listening(port))  # the node started; its loop job is not run
        entry.close()

    run_one_turn(loop, give_up)
    loop.close()
    wait_until(lambda: not listening(port))


def test_a_clean_exit_cut_short_by_a_closing_loop_leaves_no_thread_behind():
    before = thread_count()
    port = free_port()
    system = ActorSystem(cluster=quorl.Cluster(bind=f"127.0.0.1:{port}"))
    loop = asyncio.new_event_loop()

    async def enter():
        await system.__aenter__()

    loop.run_until_complete(enter())
    leaving = []

    def leave():
        leaving.append(system.__aexit__(None, None, None))
        # Once the drain's callback has handed the leave to the node:
        loop.call_soon(run_one_turn_end)

    def run_one_turn_end():
        wait_until(lambda: not listening(port))  # the node stopped; its loop job is not run
        loop.stop()

    loop.call_soon(leave)
    loop.run_forever()
    leaving[0].close()
    loop.close()
    wait_until(lambda: thread_count() <= before)
