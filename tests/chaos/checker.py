"""The campaign's verdict, from what the driver saw and what the members logged.

Only an ask whose answer arrived is acknowledged: the body answers after its write returned.
An ask that failed, by an error or by its time-out, may or may not have been applied, and
the checker accepts either. What it refuses:

- lost: an increment acknowledged before its key's final read missing from what it read;
- stale: a read or a peek that misses an increment acknowledged before it was sent;
- applied twice without a retry: the driver sent that id once, and the state holds it twice;
- inconsistent: a state whose count differs from the ids it holds;
- unanswered: a key that did not answer its final read once every fault had healed;
- order: a message of the driver read after a newer one of the driver to the same key, by
  any member: one sender's messages to one key are read in the order sent;
- overlap: a key that ran on two members at once: an activation handled a message while a
  newer one of the key ran (a body that waits for its next message runs nothing until it reads
  one, a killed process runs nothing after, and a stopped one nothing until it goes on and its
  activation reads a message again: see journal.py);
- interrupted: an ask that failed, to a key written at "majority" whose owner lived, while
  one member was down (killed until it was started again, or stopped until it went on): the
  other keys keep answering when one member dies (durable keys aside: see STEADY_TYPES);
- left: an ask that failed, to a key at "majority", sent while a member left cleanly or before
  it had taken its keys back once started again, and before the next fault began (a failure
  from then on may be that fault's): a clean leave hands each key over whole and loses no
  message (durable keys aside, as for interrupted);
- rejoin: a member cut off past its removal that was not back once the cut healed.

Each is counted and reported; only the checks in `ENFORCED` fail the verdict.

A key at "majority" keeps an acknowledged increment through the loss of a minority of its
replicas, not of a majority: when a fault killed two of a key's three replicas at once after
an increment was acknowledged (an exposure), the increment missing later is lost past the
write level's promise, and so is it in a read sent after the exposure. The checker lists
those apart and they fail nothing.

It also measures: failed asks by exception, the time from a member's death until each other
member reports it dead, and the time from a member's death until the keys it owned answer
again.
"""

from __future__ import annotations

import bisect
import collections
import dataclasses
import re
import statistics

from journal import Activation, Reading, shared_spans
from tallies import add_range, ids_of

# The checks whose violations fail the verdict. Every check is counted and reported; a check
# joins this set once the faults it finds are mended, and from then on the campaign fails on it.
ENFORCED = frozenset(
    {"lost", "stale", "twice", "untrue", "inconsistent", "unanswered", "rejoin", "interrupted", "order", "overlap",
     "left"}
)
CHECKS = {
    "lost": "acknowledged increments missing from their key's final state",
    "stale": "reads and peeks older than an increment acknowledged before they were sent",
    "twice": "increments applied twice although sent once",
    "inconsistent": "states whose count differs from their ids",
    "unanswered": "keys that did not answer once faults healed",
    "order": "messages read after a newer one of the same sender to the same key",
    "overlap": "times a key ran on two members at once",
    "interrupted": "failed asks to live owners' keys at majority, not durable, while one member was down",
    "rejoin": "members cut off past their removal that were not back once the cut healed",
    "left": "failed asks to keys at majority, not durable, while a member left cleanly and came back",
    "untrue": "increments sent once, answered \"did not process the message\", and applied",
}
# What a failed ask says of a message its key did not take: the increment must not be applied.
UNPROCESSED = "did not process the message"
# The faults that take one member down, killed or stopped: every other key keeps a majority of
# its replicas and, when its owner lives, answers all along.
ONE_DOWN = ("kill", "hot_owner", "ticking_kill", "pause", "stop")
# The faults in which a member leaves cleanly, and starts again.
CLEAN_LEAVES = ("leave", "rolling")
# A key's owner when a member went down is the one that answered it last, this recently.
RECENT = 10.0
# How long a member back from a restart or a stop takes its keys back: an answer from another
# member in that time does not tell who owned the key when it went down again.
TAKE_BACK = 5.0
# The types whose keys a live owner keeps writing while one of their three replicas is down:
# those at "majority", but the durable one, which also waits for the store's file that every
# member shares and that a stopped member can hold locked.
STEADY_TYPES = ("majority", "ticking")
# How a failed ask names the node it was sent to.
SENT_TO = re.compile(r"the node it was sent to, node (\S+) \(")


@dataclasses.dataclass(slots=True)
class Ask:
    """One ask of the driver: an increment (`id` set), a read or a peek."""

    type: str
    key: str
    id: int | None
    sent: float
    done: float
    error: str | None = None  # "ExceptionType: text" when it failed
    owner: str | None = None  # "address incarnation" of the member that answered
    retry: bool = False  # a second ask for an id whose first ask failed
    applied: tuple[int, ...] | None = None  # a read's ranges of applied ids
    peek: bool = False  # a read answered from the activation's state, without a write

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclasses.dataclass(slots=True)
class Final:
    """The state one key answered with once faults healed, or None when it did not answer."""

    type: str
    key: str
    applied: tuple[int, ...] | None
    twice: tuple[int, ...] = ()
    twice_count: int = 0
    count: int = 0
    error: str | None = None  # the last failure of a key that did not answer
    owner: str | None = None  # "address incarnation" of the member that answered
    phase: str = ""  # when it was read
    sent: float = float("inf")  # when its read was first sent: it holds what was acked before


@dataclasses.dataclass(slots=True)
class Death:
    """A member that stopped answering: killed, paused, leaving, or an incarnation that its
    process replaced after the cluster evicted it ("replaced")."""

    kind: str
    t: float
    address: str
    incarnation: str
    end: float | None = None  # when a paused member went on
    back: float | None = None  # when a killed member was started again


@dataclasses.dataclass(slots=True)
class Exposure:
    """Two of the key's three replicas killed at once at `t`."""

    type: str
    key: str
    t: float


@dataclasses.dataclass(slots=True)
class Partition:
    start: float
    end: float
    sides: tuple[frozenset[str], frozenset[str]]  # the addresses on each side


@dataclasses.dataclass(slots=True)
class Seen:
    """A member's log line: `observer` saw `address`/`incarnation` take `status` at `t`."""

    observer: str
    t: float
    address: str
    incarnation: str
    status: str


@dataclasses.dataclass(slots=True)
class Overlap:
    """Two activations of one key that ran at once, for `seconds` in all from `start`."""

    first: Activation
    second: Activation
    start: float
    seconds: float


@dataclasses.dataclass(slots=True)
class Interruption:
    """The keys at majority of live owners asked while one member was down, and the asks to
    them that failed."""

    death: Death
    keys: int
    failed: list[Ask]


@dataclasses.dataclass
class TypeFigures:
    asks: int = 0
    acknowledged: int = 0
    reads: int = 0
    reads_answered: int = 0
    peeks: int = 0
    failed: int = 0
    lost: int = 0
    stale_reads: int = 0
    stale_peeks: int = 0
    lost_past_promise: int = 0
    twice_after_retry: int = 0
    twice_without_retry: int = 0
    failed_but_applied: int = 0
    inconsistent: int = 0
    unanswered: int = 0


@dataclasses.dataclass
class Verdict:
    figures: dict[str, TypeFigures]
    failures: collections.Counter  # (type, exception) -> count
    failure_examples: dict[str, str]  # exception -> one message
    lost: list[tuple[Final, int, Ask]]  # the final state, the id it lacks, its acknowledged ask
    stale: list[tuple[Ask, list[int]]]  # the read, the ids it missed
    lost_past_promise: list[tuple[Final, int, Ask]]  # lost after an exposure of its key
    stale_past_promise: list[tuple[Ask, list[int]]]  # missing only ids lost that way
    twice_without_retry: list[tuple[str, str, int]]
    untrue: list[tuple[str, str, int]]  # type, key, id
    inconsistent: list[Final]
    unanswered: list[Final]
    detection: list[tuple[Death, dict[str, float | None]]]  # observer -> seconds, None: never
    recovery: list[tuple[Death, dict[tuple[str, str], float | None]]]  # key -> seconds
    late: list[tuple[Reading, Reading]]  # a message read late, and the newer one read before it
    readings: int  # the driver's messages that bodies read
    overlaps: list[Overlap]
    activations: int
    interruptions: list[Interruption]
    left: list[Ask]  # failed while a member left cleanly and came back
    absent: list[str]  # the members not back after a long cut, and why
    enforced: frozenset[str] = ENFORCED

    @property
    def violations(self) -> dict[str, int]:
        return {
            "lost": len(self.lost),
            "stale": len(self.stale),
            "twice": len(self.twice_without_retry),
            "untrue": len(self.untrue),
            "inconsistent": len(self.inconsistent),
            "unanswered": len(self.unanswered),
            "order": len(self.late),
            "overlap": len(self.overlaps),
            "interrupted": sum(len(interruption.failed) for interruption in self.interruptions),
            "rejoin": len(self.absent),
            "left": len(self.left),
        }

    @property
    def failed_checks(self) -> list[str]:
        return [name for name, count in self.violations.items() if count and name in self.enforced]

    @property
    def passed(self) -> bool:
        return not self.failed_checks


def covers(ranges: tuple[int, ...], ids: list[int]) -> list[int]:
    """The ids (sorted) that `ranges` does not hold."""
    starts = ranges[0::2]
    missing = []
    for id_ in ids:
        i = bisect.bisect_right(starts, id_) - 1
        if i < 0 or id_ > ranges[2 * i + 1]:
            missing.append(id_)
    return missing


def check(
    asks: list[Ask],
    finals: list[Final],
    deaths: list[Death],
    seen: list[Seen],
    members: list[str],
    exposures: list[Exposure] = (),
    readings: list[Reading] = (),
    activations: list[Activation] = (),
    absent: list[str] = (),
    enforced: frozenset[str] = ENFORCED,
    fault_starts: list[float] = (),
) -> Verdict:
    figures: dict[str, TypeFigures] = collections.defaultdict(TypeFigures)
    failures: collections.Counter = collections.Counter()
    examples: dict[str, str] = {}
    by_key: dict[tuple[str, str], list[Ask]] = collections.defaultdict(list)
    for ask in asks:
        by_key[(ask.type, ask.key)].append(ask)
        figure = figures[ask.type]
        if ask.peek:
            figure.peeks += 1
        elif ask.id is None:
            figure.reads += 1
            figure.reads_answered += ask.ok
        else:
            figure.asks += 1
            figure.acknowledged += ask.ok
        if not ask.ok:
            figure.failed += 1
            name = ask.error.split(":", 1)[0]
            failures[(ask.type, name)] += 1
            examples.setdefault(name, ask.error)

    exposed_at: dict[tuple[str, str], list[float]] = collections.defaultdict(list)
    for exposure in exposures:
        exposed_at[(exposure.type, exposure.key)].append(exposure.t)

    def exposed(kind: str, key: str, acked: float, until: float) -> bool:
        return any(acked <= t <= until for t in exposed_at.get((kind, key), ()))

    lost, stale, twice_without_retry, untrue, inconsistent, unanswered = [], [], [], [], [], []
    lost_past, stale_past = [], []
    failed_but_applied: dict[tuple[str, str], int] = {}  # from the key's latest final state
    for history in by_key.values():
        acked_at: dict[int, float] = {}
        for ask in history:
            if ask.id is not None and ask.ok:
                acked_at[ask.id] = min(ask.done, acked_at.get(ask.id, ask.done))
        for read, missing in stale_reads(history):
            if all(exposed(read.type, read.key, acked_at[id_], read.sent) for id_ in missing):
                stale_past.append((read, missing))
            else:
                stale.append((read, missing))
    for final in finals:
        figure = figures[final.type]
        history = by_key.get((final.type, final.key), [])
        acked = {
            ask.id: ask for ask in history if ask.id is not None and ask.ok and ask.done < final.sent
        }
        sent = collections.Counter(ask.id for ask in history if ask.id is not None)
        if final.applied is None:
            figure.unanswered += 1
            unanswered.append(final)
            continue
        for id_ in covers(final.applied, sorted(acked)):
            if exposed(final.type, final.key, acked[id_].done, final.sent):
                lost_past.append((final, id_, acked[id_]))
                figure.lost_past_promise += 1
            else:
                lost.append((final, id_, acked[id_]))
                figure.lost += 1
        applied = ids_of(final.applied)
        failed_but_applied[(final.type, final.key)] = len(applied & {i for i in sent if i not in acked})
        untrue += [
            (final.type, final.key, ask.id)
            for ask in history
            if ask.id in applied and sent[ask.id] == 1 and ask.error and UNPROCESSED in ask.error
        ]
        for id_ in final.twice:
            if sent[id_] > 1:
                figure.twice_after_retry += 1
            else:
                figure.twice_without_retry += 1
                twice_without_retry.append((final.type, final.key, id_))
        if final.count != len(applied) + final.twice_count:
            figure.inconsistent += 1
            inconsistent.append(final)
    for read, _ in stale:
        if read.peek:
            figures[read.type].stale_peeks += 1
        else:
            figures[read.type].stale_reads += 1
    for (kind, _), count in failed_but_applied.items():
        figures[kind].failed_but_applied += count

    return Verdict(
        figures=dict(figures),
        failures=failures,
        failure_examples=examples,
        lost=lost,
        stale=stale,
        lost_past_promise=lost_past,
        stale_past_promise=stale_past,
        twice_without_retry=twice_without_retry,
        untrue=untrue,
        inconsistent=inconsistent,
        unanswered=unanswered,
        detection=detection_times(deaths, seen, members),
        recovery=recovery_times(deaths, asks),
        late=late_readings(readings),
        readings=len(readings),
        overlaps=overlaps(activations),
        activations=len(activations),
        interruptions=interruptions(deaths, asks, activations),
        left=failed_at_clean_leaves(deaths, asks, fault_starts),
        absent=list(absent),
        enforced=enforced,
    )


def late_readings(readings: list[Reading]) -> list[tuple[Reading, Reading]]:
    """The messages read after a newer one of the driver to the same key, each with the newest
    read before it."""
    by_key: dict[tuple[str, str], list[Reading]] = collections.defaultdict(list)
    for reading in readings:
        by_key[(reading.type, reading.key)].append(reading)
    found = []
    for history in by_key.values():
        history.sort(key=lambda reading: reading.t)
        newest = history[0]
        for reading in history[1:]:
            if reading.seq < newest.seq:
                found.append((reading, newest))
            elif reading.seq > newest.seq:
                newest = reading
    return found


def overlaps(activations: list[Activation]) -> list[Overlap]:
    """The pairs of activations of one key where the one that started first handled a message
    while the other ran. An older activation that only waits for its next message once the
    newer one started runs nothing: its node releases it, which reaches its loop a moment
    later."""
    by_key: dict[tuple[str, str], list[Activation]] = collections.defaultdict(list)
    for activation in activations:
        if activation.spans:
            by_key[(activation.type, activation.key)].append(activation)
    found = []
    for group in by_key.values():
        group.sort(key=lambda activation: activation.spans[0][0])
        for i, first in enumerate(group):
            for second in group[i + 1 :]:
                if second.spans[0][0] >= first.spans[-1][1]:
                    break  # and so do all later ones
                shared = shared_spans(first.busy, second.spans)
                if shared:
                    seconds = sum(end - start for start, end in shared)
                    found.append(Overlap(first, second, shared[0][0], seconds))
    return found


def interruptions(
    deaths: list[Death], asks: list[Ask], activations: list[Activation] = ()
) -> list[Interruption]:
    """For each fault that took one member down, the asks that failed to keys at majority whose
    owner lived: sent while it was down and failed before it was back. The owner is the one of
    the key's last answer, unless the journals show the key running on the member that went
    down: a key can move to it with no answer between."""
    ran: dict[tuple[str, str], list[tuple[float, float, str]]] = collections.defaultdict(list)
    for activation in activations:
        end = activation.end if activation.end is not None else max(
            (b for _, b in activation.spans), default=activation.start)
        ran[(activation.type, activation.key)].append(
            (activation.start, end, activation.node.split("/")[0]))
    by_key: dict[tuple[str, str], list[Ask]] = collections.defaultdict(list)
    for ask in asks:
        if ask.type in STEADY_TYPES:
            by_key[(ask.type, ask.key)].append(ask)
    answered, sent = {}, {}
    for key, history in by_key.items():
        history.sort(key=lambda ask: ask.sent)
        sent[key] = [ask.sent for ask in history]
        answered[key] = sorted((ask.done, ask.owner) for ask in history if ask.ok)
    found = []
    for death in deaths:
        back = death.end if death.end is not None else death.back
        if death.kind not in ONE_DOWN or back is None:
            continue
        # A member started again, or gone on after a stop that the others took for its death,
        # takes its keys back: an answer from before it had done so does not tell who owned the
        # key when it went down.
        returned = max((t for d in deaths if d.address == death.address
                        for t in (d.end if d.end is not None else d.back,)
                        if t is not None and t <= death.t), default=float("-inf"))
        keys, failed = 0, []
        for key, history in by_key.items():
            i = bisect.bisect_left(answered[key], (death.t,)) - 1
            if i < 0 or answered[key][i][0] < max(death.t - RECENT, returned + TAKE_BACK):
                continue
            if answered[key][i][1].split(" ")[0] == death.address:
                continue  # its own keys move once it is found dead
            if any(start <= death.t <= end and node == death.address for start, end, node in ran[key]):
                continue  # it ran the key when it went down, which no answer showed
            window = history[bisect.bisect_left(sent[key], death.t) : bisect.bisect_left(sent[key], back)]
            if any(sent_to(ask) == death.address for ask in window):
                continue  # routed to the member that went down: it had taken the key back since
            keys += bool(window)
            failed += [ask for ask in window if not ask.ok and ask.done <= back]
        found.append(Interruption(death, keys, failed))
    return found


def failed_at_clean_leaves(
    deaths: list[Death], asks: list[Ask], fault_starts: list[float] = ()
) -> list[Ask]:
    """The asks to keys at majority that failed, sent from the start of a clean leave until the
    member that left had taken its keys back after it started again, or until the next fault
    began, whichever came first, but those sent to another member while it was down (killed or
    stopped): its own keys wait for it, leave or no leave."""
    faults = sorted(fault_starts)

    def next_fault(t: float) -> float:
        i = bisect.bisect_right(faults, t)
        return faults[i] if i < len(faults) else float("inf")

    windows = sorted(
        (death.t, min(death.back + TAKE_BACK, next_fault(death.t)))
        for death in deaths
        if death.kind in CLEAN_LEAVES and death.back is not None
    )
    starts = [start for start, _ in windows]
    down = [
        (death.address, death.t, death.end if death.end is not None else death.back)
        for death in deaths
        if death.kind in ONE_DOWN
    ]
    failed = []
    for ask in asks:
        if ask.ok or ask.type not in STEADY_TYPES:
            continue
        address = sent_to(ask)
        if any(
            address == member and start <= ask.sent and (back is None or ask.sent <= back)
            for member, start, back in down
        ):
            continue
        i = bisect.bisect_right(starts, ask.sent)
        if any(ask.sent <= end for _, end in windows[:i]):
            failed.append(ask)
    return failed


def sent_to(ask: Ask) -> str | None:
    """The address of the node a failed ask was sent to, when its error names it."""
    if ask.error is None:
        return None
    match = SENT_TO.search(ask.error)
    return match.group(1) if match else None


def stale_reads(history: list[Ask]) -> list[tuple[Ask, list[int]]]:
    """The reads and peeks of one key that missed an increment acknowledged before they were
    sent."""
    acks = sorted((ask.done, ask.id) for ask in history if ask.id is not None and ask.ok)
    reads = sorted(
        (ask for ask in history if ask.id is None and ask.ok), key=lambda ask: ask.sent
    )
    found = []
    acked: tuple[int, ...] = ()
    acked_ids: list[int] = []
    next_ack = 0
    for read in reads:
        while next_ack < len(acks) and acks[next_ack][0] < read.sent:
            id_ = acks[next_ack][1]
            acked = add_range(acked, id_) or acked
            acked_ids.append(id_)
            next_ack += 1
        if not acked_ids:
            continue
        # The acknowledged ids as ranges: a read covers them when it covers every range.
        missing = []
        for i in range(0, len(acked), 2):
            lo, hi = acked[i], acked[i + 1]
            j = bisect.bisect_right(read.applied[0::2], lo) - 1
            if j < 0 or read.applied[2 * j + 1] < hi:
                missing.extend(covers(read.applied, list(range(lo, hi + 1))))
        if missing:
            found.append((read, missing))
    return found


def detection_times(
    deaths: list[Death], seen: list[Seen], members: list[str]
) -> list[tuple[Death, dict[str, float | None]]]:
    """For each death, how long each other member took to report that incarnation dead."""
    dead_marks = collections.defaultdict(list)
    for line in seen:
        if line.status == "dead":
            dead_marks[(line.address, line.incarnation, line.observer)].append(line.t)
    found = []
    for death in deaths:
        if death.kind in ("leave", "cluster", "replaced", "pair"):
            # A leaving member says so; a cluster killed whole has nobody to see it; a pair is
            # back before anyone could.
            continue
        times: dict[str, float | None] = {}
        for observer in members:
            if observer == death.address:
                continue
            marks = [t for t in dead_marks[(death.address, death.incarnation, observer)] if t >= death.t]
            times[observer] = min(marks) - death.t if marks else None
        found.append((death, times))
    return found


def recovery_times(
    deaths: list[Death], asks: list[Ask]
) -> list[tuple[Death, dict[tuple[str, str], float | None]]]:
    """For each death, how long each key the dead member owned took to answer again; None for
    a key that was asked again but never answered. Keys not asked again are left out."""
    by_key: dict[tuple[str, str], list[Ask]] = collections.defaultdict(list)
    last_sent: dict[tuple[str, str], float] = {}
    for ask in asks:
        last_sent[(ask.type, ask.key)] = max(ask.sent, last_sent.get((ask.type, ask.key), ask.sent))
        if ask.ok:
            by_key[(ask.type, ask.key)].append(ask)
    for answered in by_key.values():
        answered.sort(key=lambda ask: ask.done)
    found = []
    for death in deaths:
        if death.kind in ("cluster", "replaced"):
            continue
        owner = f"{death.address} {death.incarnation}"
        times: dict[tuple[str, str], float | None] = {}
        for key, answered in by_key.items():
            dones = [ask.done for ask in answered]
            i = bisect.bisect_left(dones, death.t)
            if i == 0 or answered[i - 1].owner != owner:
                continue
            if i < len(answered):
                times[key] = answered[i].done - death.t
            elif last_sent[key] > death.t:
                times[key] = None
        found.append((death, times))
    return found


def false_deaths(
    seen: list[Seen], deaths: list[Death], partitions: list[Partition], grace: float
) -> list[Seen]:
    """The marks of a member as dead by an observer that it was never cut off from: the member
    was running and not paused or stopped, no partition lay between them, and the observer itself
    had not been paused or stopped, each within `grace` seconds before the mark."""
    down: dict[str, list[Death]] = collections.defaultdict(list)
    for death in deaths:
        down[death.address].append(death)

    def was_down(address: str, incarnation: str | None, t: float) -> bool:
        return any(
            (death.incarnation == incarnation if incarnation is not None else death.kind in ("pause", "stop"))
            and death.t <= t
            and (death.end is None or t <= death.end + grace)
            for death in down[address]
        )

    found = []
    for line in seen:
        if line.status != "dead" or line.observer == line.address:
            continue
        if was_down(line.address, line.incarnation, line.t) or was_down(line.observer, None, line.t):
            continue
        if any(
            p.start <= line.t <= p.end + grace
            and any(line.observer in side and line.address not in side for side in p.sides)
            for p in partitions
        ):
            continue
        found.append(line)
    return found


def spread(values: list[float]) -> str:
    if not values:
        return "-"
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"
