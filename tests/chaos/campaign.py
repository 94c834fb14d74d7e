"""The fault campaign: five member processes under load while faults strike them, and a verdict.

    python tests/chaos/campaign.py --minutes 10 [--seed N] [--workdir DIR] [--kinds KIND,...]

Five members run on loopback, each dialling the others through the fault proxy. A driver
(a `Client`) sends increments with unique ids, and reads, to a few hundred keys of four
tally types: one written at "majority", one at "all", a durable one ("write") kept in a
SQLite file the members share, and a ticking one at "majority" whose keys each keep a 1 s
interval schedule; a few ticking keys also get a steady stream of tells. Meanwhile one fault
at a time strikes, each lasting until every member sees all five alive again:

- kill: SIGKILL a member, start it again on its address;
- ticking kill: SIGKILL a member and keep it down for longer than an ask's time-out after the
  others found it dead, while the ticking keys of the live members tick, then start it again;
- pause: SIGSTOP a member for 3 to 15 s, then SIGCONT;
- partition: cut the links between two members and the other three, then heal them;
- hot owner: SIGKILL the member that owns the hot key while the driver writes it, restart it;
- leave: a member leaves cleanly under load, then joins again;
- slow: every link of one member delays its bytes by 50 to 300 ms for a while;
- pair: SIGKILL two members at once and start both again at once, each naming the other
  among its seeds;
- stop: SIGSTOP a member for longer than a connection's watchdog (30 to 58 s), but not so long
  that the others remove it, then SIGCONT;
- long_cut: cut one member off from the other four until they have removed it and forgotten
  it (about two and a half minutes), then heal; the member must be back, alive to all the
  others, within the limit of the wait. One that is not is counted, and then killed and
  started again so that the campaign goes on.

- rolling: each member in turn leaves cleanly and starts again at once, the next one once
  every member sees all five alive (only when named in `--kinds`).

The first faults take each kind once, in the seed's order; `--kinds` limits the choice to the
kinds named. A short campaign (two minutes or less) leaves out stop and long_cut, which alone
last longer than it. Idle keys are written when an epoch starts and then only read back at its
end. The load runs in epochs: at the end of each, the driver stops, every key is read back, and
the whole cluster is killed and started again; the durable keys are read back once more (the
other types keep their state in memory only, so the next epoch writes new keys of them).

The seed chooses the faults, their targets and durations, and the driver's keys; the timing of
real processes varies from run to run. The output ends with a summary: the faults with their
times, what was acknowledged and lost (by type and by kind of fault), the figure of every
check (see checker.py: also messages read out of their sender's order, keys that ran on two
members at once, failed asks to live owners' keys while one member was down, members not back
after a long cut), failed asks by exception, and how long the members took to see a member
dead and its keys to answer again. It exits 1 when an enforced check fails (`ENFORCED` in
checker.py) or the cluster did not settle, and 2 when the campaign itself could not run.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import gzip
import json
import os
import random
import signal
import sys
import time
from datetime import timedelta
from pathlib import Path

from checker import Death, Exposure, Partition, Seen, Verdict, check, false_deaths
from journal import read_journal
from load import Driver, keyspace
from processes import Children, Member, Proxy, free_ports, link_name
from report import summary
from tallies import TYPES
from quorl import Client

# Every pause, stop and partition ends well before a member cut off would be removed
# (suspect_after plus dead_after plus remove_after): the promise is that a write survives the
# failure of a minority of a key's replicas, and a key whose majority of replicas was cut off
# and then removed is past it. Only long_cut outlasts the removal, and it cuts off one member:
# every key keeps a majority of its replicas on the other side.
KINDS = (
    "kill", "ticking_kill", "pause", "partition", "hot_owner", "leave", "slow", "pair", "stop",
    "long_cut", "rolling",
)
WEIGHTS = (3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1)
LONG_KINDS = ("stop", "long_cut")
# Kinds drawn only when `--kinds` names them.
NAMED_ONLY = ("rolling",)
MEMBERS = 5
TIMINGS = dict(
    heartbeat=0.2, suspect_after=1.0, dead_after=2.0, remove_after=60.0, anti_entropy=1.0,
    leave_timeout=15.0,
)
# How long after it falls silent the others remove a member.
REMOVAL = TIMINGS["suspect_after"] + TIMINGS["dead_after"] + TIMINGS["remove_after"]
# A connection that carries nothing for this long is closed (15 s to a ping, 5 s for its answer);
# a stop outlasts it.
WATCHDOG = 20.0
# The members forget a removed member this long after they removed it, whatever the settings.
FORGET_AFTER = 60.0
SETTLE_LIMIT = 90.0
WORKERS = 48  # asks in flight at most: enough to keep the load up while some wait for a time-out
ASK_TIMEOUT = 5.0


@dataclasses.dataclass
class Fault:
    kind: str
    start: float
    targets: str
    end: float | None = None
    settled: float | None = None  # seconds after `end` until every member saw all alive
    note: str = ""


class Campaign:
    def __init__(
        self, seed: int, minutes: float, workdir: Path, rate: float = 250, kinds: tuple[str, ...] = ()
    ) -> None:
        self.seed = seed
        self.minutes = minutes
        self.workdir = workdir
        self.counts = {"majority": 150, "all": 100, "durable": 50, "ticking": 40}  # written all along
        self.idle = {"majority": 60, "all": 40}  # keys written once an epoch
        self.rate = rate
        self.short = minutes <= 2
        self.rng = random.Random(seed)
        self.t0 = time.monotonic()
        self.children = Children()
        self.members: list[Member] = []
        self.proxy: Proxy | None = None
        self.driver: Driver | None = None
        self.faults: list[Fault] = []
        self.deaths: list[Death] = []
        self.partitions: list[Partition] = []
        self.exposures: list[Exposure] = []
        self.finals = []
        self.space = None
        self.unsettled = False
        self.absent: list[str] = []  # members not back after a long cut
        self.stderr_from: dict[int, int] = {}  # member -> its stderr's size when it was cut off
        self.false_deaths: list[Seen] = []
        self.kinds = tuple(kinds) or tuple(
            k for k in KINDS if k not in NAMED_ONLY and not (self.short and k in LONG_KINDS)
        )
        self.kinds_left = list(self.kinds)
        self.rng.shuffle(self.kinds_left)

    def clock(self) -> float:
        return time.monotonic() - self.t0

    def say(self, text: str) -> None:
        print(f"[{self.clock():7.1f}s] {text}", flush=True)

    # The cluster.

    async def start_cluster(self) -> None:
        ports = free_ports(MEMBERS, random.Random())
        targets = {link_name(i, j): ports[j] for i in range(MEMBERS) for j in range(MEMBERS) if i != j}
        self.proxy = await Proxy.start(self.children, targets, self.workdir / "proxy.stderr")
        for i in range(MEMBERS):
            links = {
                f"127.0.0.1:{ports[j]}": f"127.0.0.1:{self.proxy.ports[link_name(i, j)]}"
                for j in range(MEMBERS)
                if j != i
            }
            config = dict(links=links, store=str(self.workdir / "durable.sqlite3"), timings=TIMINGS)
            self.members.append(Member(i, ports[i], self.workdir, config, self.children))
        await self.start_all()

    async def start_all(self) -> None:
        """Starts the five members together, each naming the others as seeds: they found one
        cluster between them."""
        await asyncio.gather(*(member.start(self.seeds_for(member)) for member in self.members))
        if not await self.settle():
            raise RuntimeError("the members did not all see each other alive after they started")

    def seeds_for(self, member: Member) -> list[str]:
        return [m.address for m in self.members if m is not member]

    def settled(self) -> bool:
        if not all(m.running and not m.paused and m.incarnation for m in self.members):
            return False
        everyone = {m.identity for m in self.members}
        return all(m.view == everyone for m in self.members)

    async def settle(self) -> bool:
        deadline = self.clock() + SETTLE_LIMIT
        while not self.settled():
            if self.clock() > deadline:
                return False
            await asyncio.sleep(0.05)
        return True

    def describe(self, member: Member) -> str:
        if member.process is None or member.process.returncode is not None:
            code = member.process.returncode if member.process else None
            return f"{member.index} ended (exit {code})"
        others = sorted(m.index for m in self.members if m.identity in member.view)
        return f"{member.index} {member.incarnation} sees alive {others}"

    def died(self, kind: str, member: Member, t: float) -> Death:
        self.deaths.append(Death(kind, t - self.t0, member.address, member.incarnation))
        return self.deaths[-1]

    async def restart(self, member: Member) -> None:
        await member.wait_ended()
        await member.start(self.seeds_for(member))

    # The faults.

    def next_kind(self) -> str:
        if self.kinds_left:
            return self.kinds_left.pop()
        return self.rng.choices(self.kinds, [WEIGHTS[KINDS.index(kind)] for kind in self.kinds])[0]

    def down_time(self) -> float:
        return self.rng.uniform(0.5, 3.0 if self.short else 12.0)

    async def fault_kill(self, fault: Fault, member: Member | None = None) -> None:
        """A member killed and started again: after the others marked it dead, so that the
        time they took shows, or (the hot key's owner) after a moment. A ticking kill keeps it
        down for longer than an ask's time-out after that, so that an ask to a live owner's key
        that waits out its time-out fails while the member is still down."""
        member = member or self.rng.choice(self.members)
        fault.targets = f"member {member.index} ({member.identity})"
        victim = member.identity
        killed = member.kill()
        death = self.died(fault.kind, member, killed)
        if fault.kind != "hot_owner":
            others = [m for m in self.members if m is not member]
            deadline = self.clock() + 30
            while self.clock() < deadline and not all(
                m.dead_seen.get(victim, 0) >= killed for m in others
            ):
                await asyncio.sleep(0.05)
        if fault.kind == "ticking_kill":
            await asyncio.sleep(ASK_TIMEOUT + self.rng.uniform(1, 3 if self.short else 10))
        else:
            await asyncio.sleep(self.down_time())
        death.back = self.clock()
        await self.restart(member)
        fault.note = f"back as {member.incarnation}"

    async def fault_ticking_kill(self, fault: Fault) -> None:
        await self.fault_kill(fault)

    async def fault_hot_owner(self, fault: Fault) -> None:
        owner = self.driver.last_owner.get(self.space.hot, "").split(" ")[0]
        member = next((m for m in self.members if m.address == owner), None)
        if member is None:
            fault.note = "the hot key had not answered yet: a member chosen at random"
        else:
            # Mid-writes: the driver keeps several increments of the hot key in flight.
            await self.until_hot_key_busy()
        await self.fault_kill(fault, member)

    async def until_hot_key_busy(self) -> None:
        deadline = self.clock() + 5
        while self.driver.in_flight.get(self.space.hot, 0) < 2 and self.clock() < deadline:
            await asyncio.sleep(0.005)

    async def fault_pause(self, fault: Fault) -> None:
        member = self.rng.choice(self.members)
        seconds = self.rng.uniform(3, 6 if self.short else 15)
        fault.targets = f"member {member.index} ({member.identity}) for {seconds:.1f} s"
        self.died(fault.kind, member, member.pause())
        await asyncio.sleep(seconds)
        member.resume()
        self.deaths[-1].end = self.clock()

    async def cut_off(self, minority: list[int], seconds: float) -> None:
        """Cuts the links between the members of `minority` and the others for `seconds`."""
        majority = [i for i in range(MEMBERS) if i not in minority]
        crossing = [(a, b) for a in minority for b in majority]
        start = self.clock()
        for a, b in crossing:
            await self.proxy.command(f"cut {link_name(a, b)}")
            await self.proxy.command(f"cut {link_name(b, a)}")
        await asyncio.sleep(seconds)
        for a, b in crossing:
            await self.proxy.command(f"heal {link_name(a, b)}")
            await self.proxy.command(f"heal {link_name(b, a)}")
        sides = tuple(frozenset(self.members[i].address for i in side) for side in (minority, majority))
        self.partitions.append(Partition(start, self.clock(), sides))

    async def fault_partition(self, fault: Fault) -> None:
        order = list(range(MEMBERS))
        self.rng.shuffle(order)
        minority, majority = sorted(order[:2]), sorted(order[2:])
        seconds = self.rng.uniform(3, 8 if self.short else 12)
        fault.targets = f"{minority} | {majority} for {seconds:.1f} s"
        await self.cut_off(minority, seconds)

    async def fault_pair(self, fault: Fault) -> None:
        """Two members killed at once and started again at once: each may join through the
        other, which has just started too. The keys at "majority" that both kept lose two of
        their three replicas at once."""
        pair = self.rng.sample(self.members, 2)
        fault.targets = " and ".join(f"member {m.index} ({m.identity})" for m in pair)
        shared = await self.kept_by_both(pair)
        deaths = [self.died(fault.kind, member, member.kill()) for member in pair]
        t = self.clock()
        self.exposures += [Exposure("majority", key, t) for key in shared]
        fault.note = f"{len(shared)} majority keys on both"
        for member in pair:
            await member.wait_ended()

        async def start(member: Member, partner: Member) -> None:
            others = [address for address in self.seeds_for(member) if address != partner.address]
            await member.start([partner.address, *others])

        for death in deaths:
            death.back = self.clock()
        await asyncio.gather(start(pair[0], pair[1]), start(pair[1], pair[0]))
        fault.note += "; back as " + " and ".join(m.incarnation for m in pair)

    async def kept_by_both(self, pair: list[Member]) -> list[str]:
        """The keys at "majority" of the epoch that both members keep, as the driver's client
        places them."""
        addresses = {member.address for member in pair}
        keys = self.space.keys["majority"] + self.space.idle["majority"]
        gate = asyncio.Semaphore(32)

        async def both(key: str) -> bool:
            async with gate:
                placement = await self.driver.client.placement(TYPES["majority"], key)
            return addresses <= {node.address for node in placement.nodes}

        kept = await asyncio.gather(*(both(key) for key in keys))
        return [key for key, by_both in zip(keys, kept) if by_both]

    async def fault_stop(self, fault: Fault) -> None:
        """A member stopped past its connections' watchdog, and resumed before the others
        would remove it."""
        member = self.rng.choice(self.members)
        seconds = self.rng.uniform(WATCHDOG + 10, min(60.0, REMOVAL - 5))
        fault.targets = f"member {member.index} ({member.identity}) for {seconds:.1f} s"
        self.died(fault.kind, member, member.pause())
        await asyncio.sleep(seconds)
        member.resume()
        self.deaths[-1].end = self.clock()

    async def fault_long_cut(self, fault: Fault) -> None:
        """A member cut off until the others removed it and forgot it, then the cut heals."""
        member = self.rng.choice(self.members)
        seconds = self.rng.uniform(REMOVAL + FORGET_AFTER + 5, REMOVAL + FORGET_AFTER + 20)
        fault.targets = f"member {member.index} ({member.identity}) for {seconds:.1f} s"
        death = self.died(fault.kind, member, time.monotonic())
        self.stderr_from[member.index] = member.stderr.stat().st_size
        await self.cut_off([member.index], seconds)
        death.end = self.clock()

    def fate(self, death: Death) -> str:
        """What became of a stopped or cut-off member: removed by the others, and evicted."""
        removed = sorted(
            seen.t - death.t
            for seen in self.member_changes()
            if (seen.address, seen.incarnation, seen.status) == (death.address, death.incarnation, "left")
            and seen.observer != death.address
            and seen.t >= death.t
        )
        member = next(m for m in self.members if m.address == death.address)
        parts = [f"removed {removed[0]:.1f} s in" if removed else "not removed"]
        parts.append(f"evicted, back as {member.incarnation}" if member.incarnation != death.incarnation else "not evicted")
        return ", ".join(parts)

    async def leave(self, kind: str, member: Member) -> tuple[Death, str]:
        """Tells `member` to leave cleanly, and kills it when it does not in time; its death
        and how it went."""
        limit = TIMINGS["leave_timeout"] + 30
        t = time.monotonic()
        try:
            await member.leave(limit)
            note = f"left in {time.monotonic() - t:.1f} s"
        except TimeoutError:
            note = f"did not leave in {limit:.0f} s: killed"
            member.kill()
        return self.died(kind, member, t), note

    async def fault_leave(self, fault: Fault) -> None:
        member = self.rng.choice(self.members)
        fault.targets = f"member {member.index} ({member.identity})"
        death, fault.note = await self.leave(fault.kind, member)
        await asyncio.sleep(self.down_time())
        death.back = self.clock()
        await self.restart(member)

    async def fault_rolling(self, fault: Fault) -> None:
        fault.targets = "every member in turn"
        notes = []
        for member in self.members:
            death, note = await self.leave(fault.kind, member)
            notes.append(f"{member.index} {note}")
            death.back = self.clock()
            await self.restart(member)
            if not await self.settle():
                notes.append("not settled")
                break
        fault.note = ", ".join(notes)

    async def fault_slow(self, fault: Fault) -> None:
        member = self.rng.choice(self.members)
        delay = self.rng.uniform(0.05, 0.3)
        seconds = self.rng.uniform(3, 6 if self.short else 12)
        fault.targets = f"links of member {member.index}, {delay * 1000:.0f} ms for {seconds:.1f} s"
        names = [
            name
            for other in range(MEMBERS)
            if other != member.index
            for name in (link_name(member.index, other), link_name(other, member.index))
        ]
        for name in names:
            await self.proxy.command(f"delay {name} {delay}")
        await asyncio.sleep(seconds)
        for name in names:
            await self.proxy.command(f"delay {name} 0")

    async def chaos(self, until: float) -> None:
        """One fault at a time until `until`, each followed by a settled cluster."""
        while self.clock() < until and not self.unsettled:
            kind = self.next_kind()
            fault = Fault(kind, self.clock(), "")
            self.faults.append(fault)
            await getattr(self, f"fault_{kind}")(fault)
            fault.end = self.clock()
            ok = await self.settle()
            fault.settled = self.clock() - fault.end if ok else None
            if kind in LONG_KINDS:
                fault.note = self.fate(self.deaths[-1])
            if kind == "long_cut" and not ok:
                ok = await self.bring_back(fault)
            self.say(
                f"{kind} {fault.targets}: {fault.end - fault.start:.1f} s"
                + (f", {fault.note}" if fault.note else "")
                + (
                    f"; settled after {fault.settled:.1f} s"
                    if ok
                    else f"; NOT settled in {SETTLE_LIMIT:.0f} s"
                )
            )
            if not ok:
                self.unsettled = True
                states = "; ".join(self.describe(m) for m in self.members)
                self.say(f"members when the wait ended: {states}")
                return
            await asyncio.sleep(self.rng.uniform(1, 3))

    async def bring_back(self, fault: Fault) -> bool:
        """Counts the member a long cut left outside the cluster, and kills it and starts it
        again, so that the campaign goes on: whether the cluster then settles."""
        death = self.deaths[-1]
        member = next(m for m in self.members if m.address == death.address)
        self.say(f"member {member.index} not back: {self.describe(member)}")
        with open(member.stderr, "rb") as stderr:
            stderr.seek(self.stderr_from.get(member.index, 0))
            lines = stderr.read().decode(errors="replace").splitlines()
        cause = next((line for line in reversed(lines) if "Error" in line or "Refused" in line), "")
        self.absent.append(
            f"member {member.index} ({death.address}), cut off at {death.t:.1f} s: "
            f"{self.describe(member)} {SETTLE_LIMIT:.0f} s after the heal"
            + (f"; its stderr: {cause.strip()[:200]}" if cause else "")
        )
        self.died("replaced", member, member.kill())
        await self.restart(member)
        fault.note += f"; not back: killed, started again as {member.incarnation}"
        ok = await self.settle()
        fault.settled = self.clock() - fault.end if ok else None
        return ok

    # The epochs.

    async def epoch(self, number: int, seconds: float) -> None:
        self.space = keyspace(number, self.counts, self.idle)
        idle = [(kind, key) for kind, keys in self.space.idle.items() for key in keys]
        await self.driver.fill(idle, 3)
        self.say(f"epoch {number}: {len(idle)} idle keys written; {seconds:.0f} s of load and faults")
        stop = asyncio.Event()
        load = asyncio.create_task(self.driver.run(self.space, stop))
        try:
            await asyncio.sleep(min(3, seconds / 10))  # the keys start before the first fault
            await self.chaos(self.clock() + seconds)
        finally:
            stop.set()
            await load
        keys = self.space.all()
        limit = 30 if self.unsettled else 60
        self.finals += await self.driver.finals(keys, limit, f"end of epoch {number}")
        self.say(f"epoch {number}: every key read back")
        if self.unsettled:
            return
        fault = Fault("cluster", self.clock(), "all members")
        self.faults.append(fault)
        t = time.monotonic()
        for member in self.members:
            self.died("cluster", member, t)
            member.kill()
        for member in self.members:
            await member.wait_ended()
        await self.start_all()
        fault.end = fault.start
        fault.settled = self.clock() - fault.start
        self.say(f"whole cluster killed and started again: settled after {fault.settled:.1f} s")
        durable = [("durable", key) for key in self.space.keys["durable"]]
        phase = f"after the cluster restart of epoch {number}"
        self.finals += await self.driver.finals(durable, 60, phase)
        self.say(f"epoch {number}: durable keys read back after the restart")

    async def run(self) -> Verdict:
        loop = asyncio.get_running_loop()
        task = asyncio.current_task()
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signum, task.cancel)
        try:
            self.say(f"seed {self.seed}, {self.minutes} min, members and logs in {self.workdir}")
            await self.start_cluster()
            self.say("members: " + ", ".join(f"{m.index} {m.identity}" for m in self.members))
            client = Client(
                seeds=[m.address for m in self.members],
                ask_timeout=timedelta(seconds=ASK_TIMEOUT),
                observer=lambda event: None,
            )
            async with client:
                rng = random.Random(self.seed + 1)
                self.driver = Driver(client, rng, self.rate, WORKERS, self.clock)
                epochs = max(1, round(self.minutes / 4))
                for number in range(epochs):
                    await self.epoch(number, self.minutes * 60 / epochs)
                    if self.unsettled:
                        break
            verdict = self.verdict()
            self.save()
            return verdict
        finally:
            for signum in (signal.SIGTERM, signal.SIGINT):
                loop.remove_signal_handler(signum)
            await self.children.end_all()

    def member_changes(self) -> list[Seen]:
        """Every change of a member's status that a member logged."""
        seen = []
        for member in self.members:
            if not member.log.exists():
                continue
            for line in member.log.read_text().splitlines():
                try:
                    event = json.loads(line)
                except ValueError:
                    continue  # the last line of a killed member may be cut short
                if event.get("kind") == "MemberChanged":
                    t = event["t"] - self.t0
                    seen.append(
                        Seen(member.address, t, event["node"], event["incarnation"], event["status"])
                    )
        return seen

    def verdict(self) -> Verdict:
        seen = self.member_changes()
        for member in self.members:
            for incarnation, t in member.replaced:
                self.deaths.append(Death("replaced", t - self.t0, member.address, incarnation))
        self.false_deaths = false_deaths(seen, self.deaths, self.partitions, grace=5.0)
        readings, activations = self.journals()
        return check(
            self.driver.asks, self.finals, self.deaths, seen, [m.address for m in self.members],
            self.exposures, readings=readings, activations=activations, absent=self.absent,
            fault_starts=[fault.start for fault in self.faults],
        )

    def journals(self):
        """What the members' bodies read and when their activations ran, from their journals."""
        now = time.monotonic()
        readings, activations = [], []
        for member in self.members:
            if not member.journal.exists():
                continue
            lives = {
                life.pid: (
                    (life.end or now) - self.t0,
                    [(stop - self.t0, (cont or life.end or now) - self.t0) for stop, cont in life.stops],
                )
                for life in member.lives
            }
            found = read_journal(member.journal, member.index, lives, self.t0)
            activations += found[0]
            readings += found[1]
        return readings, activations

    def save(self) -> None:
        with gzip.open(self.workdir / "asks.jsonl.gz", "wt") as file:
            for ask in self.driver.asks:
                file.write(json.dumps(dataclasses.asdict(ask)) + "\n")
        with open(self.workdir / "faults.json", "w") as file:
            json.dump([dataclasses.asdict(fault) for fault in self.faults], file, indent=1)
        with open(self.workdir / "finals.json", "w") as file:
            json.dump([dataclasses.asdict(final) for final in self.finals], file)
        with open(self.workdir / "lives.json", "w") as file:
            # Each member's processes, to read its journal back with journal.read_journal.
            json.dump({m.index: [dataclasses.asdict(life) for life in m.lives] for m in self.members}, file)
        with open(self.workdir / "start.json", "w") as file:
            # The members log time.monotonic(): their events are at t - monotonic here.
            json.dump({"seed": self.seed, "monotonic": self.t0}, file)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--workdir", type=Path, default=None)
    parser.add_argument("--rate", type=float, default=250, help="asks a second, at most")
    parser.add_argument("--kinds", default="", help=f"the faults to choose from, of {','.join(KINDS)}")
    arguments = parser.parse_args()
    kinds = tuple(kind for kind in arguments.kinds.split(",") if kind)
    if unknown := [kind for kind in kinds if kind not in KINDS]:
        parser.error(f"unknown fault kinds {','.join(unknown)}: choose from {','.join(KINDS)}")
    seed = arguments.seed if arguments.seed is not None else random.SystemRandom().randrange(1 << 31)
    workdir = arguments.workdir or Path("build/chaos") / f"seed-{seed}-{time.strftime('%Y%m%d-%H%M%S')}"
    workdir.mkdir(parents=True, exist_ok=True)
    campaign = Campaign(seed, arguments.minutes, workdir.resolve(), rate=arguments.rate, kinds=kinds)
    try:
        verdict = asyncio.run(campaign.run())
    except (asyncio.CancelledError, KeyboardInterrupt):
        print(f"campaign of seed {seed} interrupted; its processes ended; logs in {workdir}")
        return 2
    except Exception as error:
        print(f"campaign of seed {seed} could not run: {type(error).__name__}: {error}")
        print(f"its logs are in {workdir}")
        raise
    text = summary(campaign, verdict)
    (workdir / "summary.txt").write_text(text)
    print(text)
    return 0 if verdict.passed and not campaign.unsettled else 1


if __name__ == "__main__":
    sys.exit(main())
