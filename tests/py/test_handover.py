"""A key changes hands whole when its member leaves cleanly, or when it moves to a member that
joins: members of one cluster in this process, one of them slow, leave or are joined while their
keys are busy and others send to them. Each key runs on one member at a time, nothing sent is
lost or refused, and one sender's messages are read in the order sent."""

import asyncio
import collections
import contextlib
import dataclasses
import time
from datetime import timedelta

from actor_testing import run, until
from cluster_testing import cluster
from quorl import ActorSystem, Client, Context, MessageDropped, Ref, actor, nobody

NAMES: dict[int, str] = {}
# How long each member named takes over a message.
SLOW: dict[str, float] = {}
# (member, key) of each message begun.
BEGUN: set[tuple[str, str]] = set()
# (member, key, number, start, end) of each message read.
READS: list[tuple[str, str, int, float, float]] = []


@dataclasses.dataclass(frozen=True)
class Work:
    number: int
    reply_to: Ref[int]


@actor(initial=0)
async def worker(ctx: Context[int, Work]) -> None:
    async for message in ctx.inbox:
        member = NAMES[id(ctx.system)]
        start = time.monotonic()
        BEGUN.add((member, ctx.key))
        await asyncio.sleep(SLOW.get(member, 0))
        await ctx.state.set(ctx.state.value + 1)
        READS.append((member, ctx.key, message.number, start, time.monotonic()))
        message.reply_to.tell(message.number)


@actor(initial=0)
async def lingering(ctx: Context[int, Work]) -> None:
    """Takes three seconds over a key's first message."""
    async for message in ctx.inbox:
        if ctx.state.value == 0:
            await asyncio.sleep(3)
        await ctx.state.set(ctx.state.value + 1)
        message.reply_to.tell(message.number)


def overlaps(reads):
    """The keys read by two members at once."""
    spans = collections.defaultdict(list)
    for member, key, _, start, end in reads:
        spans[key].append((start, end, member))
    twice = set()
    for key, intervals in spans.items():
        for start, end, member in intervals:
            if any(other != member and s < end and start < e for s, e, other in intervals):
                twice.add(key)
    return twice


async def member(name, dropped, seeds=(), **options):
    system = ActorSystem(cluster=cluster(seeds), observer=lambda event: isinstance(event, MessageDropped)
                         and dropped.append((name, event.reason)), **options)
    NAMES[id(system)] = name
    system._learn(worker)
    system._learn(lingering)
    await system.__aenter__()
    return system


async def three_members(dropped):
    """Members a, b and c, b and c joined through a, once each sees all three alive."""
    first = await member("a", dropped)
    systems = [first] + [await member(name, dropped, [first.node.address]) for name in ("b", "c")]
    await until(lambda: all(sum(m.status == "alive" for m in s.members) == 3 for s in systems), 15)
    return systems


async def keys_of(system, owner, count):
    keys, n = [], 0
    while len(keys) < count:
        if (await system.placement(worker, f"k{n}")).owner == owner.node:
            keys.append(f"k{n}")
        n += 1
    return keys


class Alternating:
    """Numbers each key's messages from one, telling the odd ones and asking the even ones."""

    def __init__(self, system):
        self.system = system
        self.numbers = collections.defaultdict(list)
        self.asks, self.asked = [], []

    def send(self, key):
        number = len(self.numbers[key]) + 1
        self.numbers[key].append(number)
        if number % 2:
            self.system.ref(worker, key).tell(Work(number, nobody()))
        else:
            self.asks.append(self.system.ref(worker, key).ask(Work(number, nobody())))
            self.asked.append(number)


def test_a_leaving_member_hands_its_busy_keys_over_whole():
    """The leaving member's bodies take 50 ms a message, and eight wait per key: it finishes
    the message in hand, and its new owner reads the rest in order before anything newer."""

    async def main():
        READS.clear()
        SLOW["b"] = 0.05
        dropped = []
        first, *others = await three_members(dropped)
        leaving = others[0]
        keys = await keys_of(first, leaving, 6)
        sender = Alternating(first)
        numbers, asks, asked, send = sender.numbers, sender.asks, sender.asked, sender.send

        for _ in range(8):
            for key in keys:
                send(key)
        await until(lambda: sum(read[0] == "b" for read in READS) >= len(keys), 10)
        exit = asyncio.ensure_future(leaving.__aexit__(None, None, None))
        for _ in range(5):
            for key in keys:
                send(key)
            await asyncio.sleep(0.02)
        await exit
        assert await asyncio.gather(*asks) == asked
        await until(lambda: len(READS) >= sum(map(len, numbers.values())), 10)
        for system in (others[1], first):
            await system.__aexit__(None, None, None)
        return keys, numbers, dropped

    keys, numbers, dropped = run(main(), timeout=60)
    assert dropped == []
    assert overlaps(READS) == set()
    for key in keys:
        assert [n for _, k, n, _, _ in READS if k == key] == numbers[key], key


@actor(initial=0)
async def ticking(ctx: Context[int, Work]) -> None:
    if "tick" not in ctx.schedules:
        await ctx.schedule("tick", timedelta(milliseconds=30), timedelta(milliseconds=30), Work(0, nobody()))
    async for message in ctx.inbox:
        await ctx.state.set(ctx.state.value + 1)
        message.reply_to.tell(ctx.state.value)


def test_a_leave_ends_once_its_keys_with_schedules_are_handed_over():
    """Keys whose schedules fire every 30 ms do not hold a leave for its leave_timeout."""

    async def main():
        dropped = []
        first = await member("a", dropped)
        first._learn(ticking)
        leaving = await member("b", dropped, [first.node.address], leave_timeout=timedelta(seconds=60))
        leaving._learn(ticking)
        await until(lambda: sum(m.status == "alive" for m in first.members) == 2, 15)
        keys = []
        n = 0
        while len(keys) < 3:
            if (await first.placement(ticking, f"t{n}")).owner == leaving.node:
                keys.append(f"t{n}")
            n += 1
        for key in keys:
            await first.ref(ticking, key).ask(Work(1, nobody()))
        await asyncio.sleep(0.2)
        began = time.monotonic()
        await asyncio.wait_for(leaving.__aexit__(None, None, None), 20)
        took = time.monotonic() - began
        # The keys go on ticking on their new owner.
        counts = [await first.ref(ticking, key).ask(Work(1, nobody())) for key in keys]
        await asyncio.sleep(0.3)
        later = [await first.ref(ticking, key).ask(Work(1, nobody())) for key in keys]
        # The last member's own exit drops the ticks that fire as it stops, with no member left.
        # A key asked before the leaving member took its ranges runs on the first member until
        # it moves there at the join, which may cut the tick in hand on the first member: that
        # is a join's move, not the leave, whose drops would be the leaving member's.
        dropped_before_the_last_exit = [drop for drop in dropped if drop[0] == "b"]
        await first.__aexit__(None, None, None)
        return took, counts, later, dropped_before_the_last_exit

    took, counts, later, dropped = run(main(), timeout=60)
    assert took < 20
    assert all(after > before + 1 for before, after in zip(counts, later))
    assert dropped == []


def test_a_clients_asks_to_a_member_that_leaves_cleanly_are_answered():
    """A Client sends to the keys of a member every 2 ms while that member leaves cleanly: every
    ask is answered, nothing is dropped, and each key reads the Client's messages in the order
    sent."""

    async def main():
        READS.clear()
        SLOW.clear()
        dropped = []
        first, leaving, third = await three_members(dropped)
        keys = await keys_of(first, leaving, 6)
        async with Client(seeds=[first.node.address], observer=lambda event: isinstance(event, MessageDropped)
                          and dropped.append(("client", event.reason))) as client:
            await until(lambda: sum(worker.name in m.types for m in client.members) == 3, 15)
            # A member answers a Client only over a connection the Client opened.
            for other in (first, third):
                await client.ref(worker, (await keys_of(first, other, 1))[0]).ask(Work(0, nobody()))
            sender = Alternating(client)
            stop = False

            async def feed():
                while not stop:
                    for key in keys:
                        sender.send(key)
                    await asyncio.sleep(0.002)

            feeding = asyncio.ensure_future(feed())
            await asyncio.sleep(0.2)
            await leaving.__aexit__(None, None, None)
            stop = True
            await feeding
            answers = await asyncio.gather(*sender.asks, return_exceptions=True)
        # A message lost shows in the reads below.
        with contextlib.suppress(TimeoutError):
            await until(lambda: len(READS) >= sum(map(len, sender.numbers.values())) + 2, 10)
        for system in (third, first):
            await system.__aexit__(None, None, None)
        return keys, sender, answers, dropped

    keys, sender, answers, dropped = run(main(), timeout=60)
    assert [repr(a) for a in answers if isinstance(a, BaseException)] == []
    assert answers == sender.asked
    assert dropped == []
    for key in keys:
        assert [n for _, k, n, _, _ in READS if k == key] == sender.numbers[key], key


def test_the_new_owners_own_messages_keep_their_order_across_a_leave():
    """The first member tells the keys of another every 2 ms while that member leaves: the
    keys come to the first member, which reads its own messages in the order it sent them,
    those that reached the leaver first."""

    async def main():
        READS.clear()
        SLOW.clear()
        dropped = []
        first = await member("a", dropped)
        leaving = await member("b", dropped, [first.node.address])
        await until(lambda: sum(m.status == "alive" for m in first.members) == 2, 15)
        third = await member("c", dropped, [first.node.address])
        await until(lambda: sum(m.status == "alive" for m in first.members) == 3, 15)
        keys = await keys_of(first, leaving, 10)
        sent = collections.Counter()
        stop = False

        async def send():
            while not stop:
                for key in keys:
                    sent[key] += 1
                    first.ref(worker, key).tell(Work(sent[key], nobody()))
                await asyncio.sleep(0.002)

        sending = asyncio.ensure_future(send())
        await asyncio.sleep(0.3)
        await leaving.__aexit__(None, None, None)
        await asyncio.sleep(0.3)
        stop = True
        await sending
        await until(lambda: len(READS) + len(dropped) >= sum(sent.values()), 10)
        for system in (third, first):
            await system.__aexit__(None, None, None)
        return keys, sent, dropped

    keys, sent, dropped = run(main(), timeout=60)
    assert dropped == []
    for key in keys:
        assert [n for _, k, n, _, _ in READS if k == key] == list(range(1, sent[key] + 1)), key


def test_tells_a_members_own_program_sends_while_it_leaves_are_read_or_reported():
    """The leaving member's own program tells keys of every member every 2 ms while its system
    leaves, and on until the leave ends: each tell is read, reported dropped, or raises."""

    async def main():
        READS.clear()
        SLOW.clear()
        dropped = []
        first, leaving, third = await three_members(dropped)
        keys = [key for owner in (first, leaving, third) for key in await keys_of(first, owner, 4)]
        sent, raised = collections.Counter(), []
        stop = False

        async def send():
            while not stop:
                for key in keys:
                    try:
                        leaving.ref(worker, key).tell(Work(sent[key] + 1, nobody()))
                    except Exception as error:
                        raised.append(error)
                    else:
                        sent[key] += 1
                await asyncio.sleep(0.002)

        sending = asyncio.ensure_future(send())
        await asyncio.sleep(0.2)
        await leaving.__aexit__(None, None, None)
        stop = True
        await sending
        with contextlib.suppress(TimeoutError):
            await until(lambda: len(READS) + len(dropped) >= sum(sent.values()), 10)
        for system in (third, first):
            await system.__aexit__(None, None, None)
        return sent, dropped

    sent, dropped = run(main(), timeout=60)
    read = collections.Counter(key for _, key, _, _, _ in READS)
    missing = {key: count - read[key] for key, count in sent.items() if count > read[key]}
    lost = {key: sorted(set(range(1, sent[key] + 1)) - {n for _, k, n, _, _ in READS if k == key}) for key in missing}
    assert sum(missing.values()) == len(dropped), (missing, dropped, lost, dict(sent))


def test_a_busy_key_of_the_leaver_of_two_members_is_read_whole_by_the_other():
    """Of two members, the leaving one owns a key that takes a second over each message, and its
    own program tells it 50 times a millisecond through its leave, which waits for the message in
    hand longer than the settle grace (half of dead_after): the member that stays takes the key
    over and reads each tell once; the leaver reports dropped only what it cannot pass on as it
    stops."""

    async def main():
        READS.clear()
        BEGUN.clear()
        SLOW.clear()
        SLOW["b"] = 1.0
        dropped = []
        first = await member("a", dropped)
        leaving = await member("b", dropped, [first.node.address])
        await until(lambda: all(sum(m.status == "alive" for m in s.members) == 2 for s in (first, leaving)), 15)
        # A key that both members place on the leaving one once the join has settled.
        await asyncio.sleep(1)
        keys = await keys_of(first, leaving, 8)
        key = [key for key in keys if (await leaving.placement(worker, key)).owner == leaving.node][0]
        sent = 0
        stop = False

        async def send():
            nonlocal sent
            while not stop:
                for _ in range(50):
                    try:
                        leaving.ref(worker, key).tell(Work(sent + 1, nobody()))
                    except Exception:
                        break
                    sent += 1
                await asyncio.sleep(0.001)

        sending = asyncio.ensure_future(send())
        await until(lambda: ("b", key) in BEGUN)
        began = time.monotonic()
        await leaving.__aexit__(None, None, None)
        took = time.monotonic() - began
        stop = True
        await sending
        with contextlib.suppress(TimeoutError):
            await until(lambda: len(READS) + len(dropped) >= sent, 10)
        await first.__aexit__(None, None, None)
        return sent, took, dropped

    sent, took, dropped = run(main(), timeout=60)
    assert took > 0.5, f"the leave took {took:.2f} s, within the settle grace"
    numbers = [number for _, _, number, _, _ in READS]
    read = len(set(numbers))
    assert (len(numbers), read + len(dropped)) == (read, sent), (
        f"{sent} sent, {read} read, {len(numbers) - read} read again, {len(dropped)} reported dropped, "
        f"{sent - read - len(dropped)} lost; dropped first as {dropped[:1]}"
    )


def test_a_join_lets_the_keys_it_moves_finish_the_message_in_hand():
    """The first member's bodies take 50 ms a message, and each of its keys has a few waiting
    while a third member joins (two of three stay alive, so the first keeps the keys it still
    owns): a key that moves to the joiner finishes the message in hand on the first member,
    whose queue follows to the new owner. Nothing is dropped or failed, no key runs on two
    members at once, and each key reads its messages in the order sent."""

    async def main():
        READS.clear()
        SLOW.clear()
        SLOW["a"] = 0.05
        dropped = []
        first = await member("a", dropped)
        other = await member("c", dropped, [first.node.address])
        await until(lambda: all(sum(m.status == "alive" for m in s.members) == 2 for s in (first, other)), 15)
        keys = await keys_of(first, first, 32)
        sender = Alternating(first)
        numbers, asks, asked, send = sender.numbers, sender.asks, sender.asked, sender.send

        def read(key, by=None):
            return sum(k == key and by in (None, m) for m, k, _, _, _ in READS)

        moved = []
        joined = False

        async def feed():
            # Every key keeps three messages ahead of its reads until the keys the join moves
            # were read on the new member.
            while not (joined and all(read(key, "b") for key in moved)):
                for key in keys:
                    while len(numbers[key]) - read(key) < 3:
                        send(key)
                await asyncio.sleep(0.01)

        feeding = asyncio.ensure_future(feed())
        await until(lambda: all(read(key, "a") for key in keys), 15)
        second = await member("b", dropped, [first.node.address])
        await until(lambda: all(sum(m.status == "alive" for m in s.members) == 3 for s in (first, other, second)), 15)
        moved.extend([key for key in keys if (await first.placement(worker, key)).owner == second.node])
        joined = True
        await asyncio.wait_for(feeding, 30)
        answers = await asyncio.gather(*asks, return_exceptions=True)
        failed = [repr(answer) for answer in answers if isinstance(answer, BaseException)]
        await until(lambda: len(READS) + len(dropped) + len(failed) >= sum(map(len, numbers.values())), 15)
        for system in (second, other, first):
            await system.__aexit__(None, None, None)
        return keys, moved, numbers, answers, asked, failed, dropped

    keys, moved, numbers, answers, asked, failed, dropped = run(main(), timeout=90)
    assert moved
    assert dropped == [] and failed == []
    assert answers == asked
    assert overlaps(READS) == set()
    for key in keys:
        assert [n for _, k, n, _, _ in READS if k == key] == numbers[key], key


def test_a_clients_asks_handed_over_to_a_joining_member_are_answered_there():
    """A Client asks 24 keys of two members twice, each first message taking three seconds,
    and a third member joins meanwhile: the keys that move to it finish the message in hand
    where they were and read the second ask on the joiner, which the Client never reached
    before. Every ask is answered."""

    async def main():
        dropped = []
        first = await member("a", dropped)
        third = await member("c", dropped, [first.node.address])
        await until(lambda: all(sum(m.status == "alive" for m in s.members) == 2 for s in (first, third)), 15)
        async with Client(seeds=[first.node.address]) as client:
            await until(lambda: sum(m.status == "alive" for m in client.members) == 2, 15)
            keys = [f"k{n}" for n in range(24)]
            asks = [client.ref(lingering, key).ask(Work(number, nobody())) for number in (1, 2) for key in keys]
            await asyncio.sleep(0.3)
            second = await member("b", dropped, [first.node.address])
            answers = await asyncio.gather(*asks, return_exceptions=True)
            moved = [key for key in keys if (await first.placement(lingering, key)).owner == second.node]
        for system in (second, third, first):
            await system.__aexit__(None, None, None)
        return moved, answers, dropped

    moved, answers, dropped = run(main(), timeout=60)
    assert moved
    assert [repr(a) for a in answers if isinstance(a, BaseException)] == []
    assert answers == [1] * 24 + [2] * 24
    assert dropped == []
