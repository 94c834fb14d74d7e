"""Schedules in one process: messages a key tells itself later, once or on an interval; their
replacement, cancellation and page, the idle rule while a key has any, and their restore with
their due times when the key is activated again."""

import asyncio
from datetime import datetime, timedelta, timezone

import msgpack
import pytest
from actor_testing import Recorder, run, until

from quorl import ActivationEnded, ActorSystem, Context, Schedule, SchemaError, actor

# What each key runs when it is told "run", and what reached the keys otherwise.
scripts: dict = {}
log: list[tuple[str, str]] = []
seen: list = []

HOUR = timedelta(hours=1)
MS = timedelta(milliseconds=1)


@pytest.fixture(autouse=True)
def fresh_sinks():
    scripts.clear()
    log.clear()
    seen.clear()


async def serve(ctx) -> None:
    async for message in ctx.inbox:
        if message == "run":
            try:
                await scripts[ctx.key](ctx)
            except Exception as error:  # the test reads what the body saw
                seen.append(f"{type(error).__name__}: {error}")
        else:
            log.append((ctx.key, message))


@actor(initial=0)
async def planner(ctx: Context[int, str]) -> None:
    await serve(ctx)


@actor(initial=0, idle_after=timedelta(milliseconds=50))
async def brief(ctx: Context[int, str]) -> None:
    await serve(ctx)


@actor(initial=b"refused", durable="write")
async def kept(ctx: Context[bytes, str]) -> None:
    await serve(ctx)


def fired(key):
    return [message for fired_key, message in log if fired_key == key]


def test_arguments_are_checked_before_anything_is_listed():
    cases = [
        (("n", timedelta(-1), None, "m"), "ValueError: delay is -1 day, 0:00:00, which is negative"),
        (("n", timedelta(0), timedelta(0), "m"), "ValueError: interval is 0:00:00, which is not positive"),
        (("n", timedelta(0), -MS, "m"), "ValueError: interval is -1 day, 23:59:59.999000, which is negative"),
        (("n", 5, None, "m"), "TypeError: delay must be a datetime.timedelta, not int"),
        ((7, timedelta(0), None, "m"), "TypeError: name must be a str, not int"),
        (("n", timedelta(0), None, 3.5), "SchemaError"),
        (("n", timedelta.max, None, "m"),
         "ValueError: delay is 999999999 days, 23:59:59.999999, which puts the message past "
         "9999-12-31, the last day a datetime holds"),
        (("n", timedelta(0), timedelta.max, "m"),
         "ValueError: interval is 999999999 days, 23:59:59.999999, which puts the message's second "
         "time past 9999-12-31, the last day a datetime holds"),
    ]

    async def script(ctx):
        for arguments, _ in cases:
            try:
                ctx.schedule(*arguments)
            except Exception as error:
                seen.append(f"{type(error).__name__}: {error}")
        seen.append(ctx.schedules)

    async def main():
        async with ActorSystem() as system:
            scripts["k"] = script
            system.ref(planner, "k").tell("run")
            await until(lambda: len(seen) == len(cases) + 1)
            for (_, expected), got in zip(cases, seen):
                assert got.startswith(expected)
            assert seen[-1] == {}

    run(main())


def test_a_one_shot_goes_off_once_and_is_then_over():
    # Due later than the body's next step on any loop (uvloop runs a timer due now before it).
    delay = timedelta(milliseconds=50)

    async def make(ctx):
        before = datetime.now(timezone.utc)
        schedule = await ctx.schedule("once", delay, None, "ding")
        seen.append(schedule)
        assert isinstance(schedule, Schedule)
        assert (schedule.name, schedule.message, schedule.interval) == ("once", "ding", None)
        assert ctx.schedules["once"].due == schedule.due
        assert before + delay <= schedule.due <= datetime.now(timezone.utc) + delay

    async def after(ctx):
        seen.append((ctx.schedules, seen[0].due, await seen[0].cancel()))

    async def main():
        async with ActorSystem() as system:
            writes = system._writes()
            ref = system.ref(planner, "k")
            scripts["k"] = make
            ref.tell("run")
            await until(lambda: fired("k") == ["ding"])
            scripts["k"] = after
            ref.tell("run")
            await until(lambda: len(seen) == 2)
            assert seen[1] == ({}, None, None)
            # The state page comes before the page of the schedules; the firing writes the
            # pages again, without it.
            record = msgpack.unpackb(writes.payloads[1])
            assert record[0] == "Schedules"
            assert [(entry["name"], entry["every"]) for entry in record[1]["schedules"]] == [("once", None)]
            assert writes.payloads[2:] == [writes.payloads[0]]

    run(main())


def test_replacing_listing_repeating_and_cancelling():
    async def make(ctx):
        first = await ctx.schedule("a", HOUR, None, "a1")
        await ctx.schedule("b", HOUR, timedelta(days=1, seconds=3, microseconds=4), "b")
        again = await ctx.schedule("a", timedelta(0), 20 * MS, "a2")
        assert first.due is None
        assert list(ctx.schedules) == ["b", "a"]
        assert ctx.schedules["b"].interval == timedelta(days=1, seconds=3, microseconds=4)
        assert again.interval == 20 * MS
        seen.append(again)

    async def stop(ctx):
        await seen[0].cancel()
        assert list(ctx.schedules) == ["b"]
        await ctx.schedule("end", 30 * MS, None, "end")

    async def main():
        async with ActorSystem() as system:
            ref = system.ref(planner, "k")
            scripts["k"] = make
            ref.tell("run")
            await until(lambda: fired("k").count("a2") >= 3)
            scripts["k"] = stop
            ref.tell("run")
            await until(lambda: "end" in fired("k"))
            await asyncio.sleep(0.1)
            assert "a1" not in fired("k")
            assert fired("k")[-1] == "end"

    run(main())


def test_a_key_with_a_schedule_does_not_end_for_idleness():
    async def make(ctx):
        seen.append(await ctx.schedule("later", HOUR, None, "later"))

    async def cancel(ctx):
        await ctx.schedules["later"].cancel()

    async def main():
        recorder = Recorder()
        async with ActorSystem(observer=recorder) as system:
            ref = system.ref(brief, "k")
            scripts["k"] = make
            ref.tell("run")
            await until(lambda: seen)
            await asyncio.sleep(0.3)  # several times idle_after
            assert not recorder.of(ActivationEnded)
            scripts["k"] = cancel
            ref.tell("run")
            await until(lambda: recorder.of(ActivationEnded))
            with pytest.raises(RuntimeError, match=r"the activation of .*/k is over, and its schedules with it"):
                seen[0].cancel()

    run(main())


def test_schedules_wait_in_the_pages_while_the_key_is_not_active():
    async def make(ctx):
        seen.append(await ctx.schedule("soon", 200 * MS, None, "soon"))
        await ctx.schedule("ever", HOUR, HOUR, "ever")

    async def listed(ctx):
        seen.append([(name, schedule.interval) for name, schedule in ctx.schedules.items()])

    async def main():
        async with ActorSystem() as system:
            # The release has to come before "soon" is due; on a machine too slow for that
            # the schedule goes off while the key is active, and a fresh key tries again.
            for attempt in range(10):
                key = f"k{attempt}"
                seen.clear()
                ref = system.ref(planner, key)
                scripts[key] = make
                ref.tell("run")
                await until(lambda: seen)
                assert await system.release(planner, key)
                if not fired(key):
                    break
            assert seen[0].due is None
            await asyncio.sleep(0.3)
            assert fired(key) == []
            # The next activation restores both; the one whose time passed goes off at once.
            scripts[key] = listed
            ref.tell("run")
            await until(lambda: fired(key) == ["soon"])
            assert ("ever", HOUR) in seen[1]

    run(main())


def test_deleting_the_state_ends_every_schedule():
    async def script(ctx):
        schedule = await ctx.schedule("x", HOUR, HOUR, "x")
        await ctx.state.delete()
        seen.append((ctx.schedules, schedule.due))

    async def main():
        async with ActorSystem() as system:
            scripts["k"] = script
            system.ref(planner, "k").tell("run")
            await until(lambda: seen)
            assert seen[0] == ({}, None)

    run(main())


def test_a_refused_write_lists_nothing():
    async def script(ctx):
        with pytest.raises(ValueError, match="value save failed"):
            ctx.schedule("n", timedelta(0), None, "m")
        seen.append(ctx.schedules)

    async def main():
        async with ActorSystem(store=Store()) as system:
            system._writes().fail_on = b"refused"
            scripts["k"] = script
            system.ref(kept, "k").tell("run")
            await until(lambda: seen)
            assert seen == [{}]

    run(main())


class Store:
    """Answers every load with `loaded` and fails the saves while `failing` is set."""

    def __init__(self, loaded=None):
        self.loaded = loaded
        self.failing = False

    async def load(self, actor, key):
        return self.loaded.get(key) if self.loaded else None

    async def save(self, actor, key, version, state):
        if self.failing:
            raise OSError("disk full")

    async def drop(self, actor, key, version):
        pass


def stored(schedules) -> tuple[bytes, bytes]:
    pages = [[".", msgpack.packb(b"x")], ["@schedules", schedules]]
    return bytes(32), msgpack.packb(["State", {"pages": pages}])


def micros(moment: datetime) -> int:
    return (moment - datetime(1970, 1, 1, tzinfo=timezone.utc)) // timedelta(microseconds=1)


def test_restore_goes_off_at_once_skips_missed_periods_and_drops_what_does_not_read():
    now = datetime.now(timezone.utc)
    past = micros(now - 2.5 * HOUR)
    entries = [
        {"name": "skip", "message": msgpack.packb("skip"), "due": past, "every": 3600 * 10**6},
        {"name": "bad", "message": msgpack.packb(5), "due": past, "every": None},
        {"name": "late", "message": msgpack.packb("late"), "due": past, "every": None},
    ]
    store = Store({
        "k": stored(msgpack.packb(["Schedules", {"schedules": entries}])),
        "garbled": stored(b"\xc1"),
    })

    async def listed(ctx):
        seen.append({name: schedule.due for name, schedule in ctx.schedules.items()})

    async def main():
        recorder = Recorder()
        async with ActorSystem(store=store, observer=recorder) as system:
            scripts["k"] = listed
            system.ref(kept, "k").tell("ping")
            await until(lambda: sorted(fired("k")) == ["late", "ping", "skip"])
            system.ref(kept, "k").tell("run")
            await until(lambda: seen)
            assert seen[0] == {"skip": datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=past) + 3 * HOUR}
            system.ref(kept, "garbled").tell("ping")
            await until(lambda: fired("garbled") == ["ping"])
            assert recorder.dropped() == [
                ("k", "the schedule bad of the key does not read as a message of its type: "
                 "expected str, got int"),
                ("garbled", "the schedules of the key do not read: "
                 "msgpack marker 0xc1 is not a value of this library"),
            ]

    run(main())


def test_a_write_that_fails_later_removes_the_new_schedule():
    store = Store()

    async def script(ctx):
        store.failing = True
        try:
            await ctx.schedule("n", timedelta(0), None, "m")
        finally:
            store.failing = False
            seen.append(ctx.schedules)

    async def main():
        async with ActorSystem(store=store) as system:
            scripts["k"] = script
            system.ref(kept, "k").tell("run")
            await until(lambda: len(seen) == 2)
            assert seen[0] == {}
            assert "disk full" in seen[1]
            await asyncio.sleep(0.05)
            assert fired("k") == []

    run(main())
