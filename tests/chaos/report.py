"""The campaign's summary: its faults, the figures of each tally type and of each kind of fault,
every check's figure, failures by exception, detection and recovery times, the verdict, and
for a failed one the evidence: the lost ids with the asks that acknowledged them and the
members' log lines about their keys."""

from __future__ import annotations

import bisect
import collections
import json
import re

from checker import CHECKS, Verdict, spread
from tallies import add_range

EXAMPLES = 10
LOG_LINES = 40
# How the detection times name the members that a fault of each kind took, but killed ones.
DETECTED = {"pause": "paused", "stop": "stopped", "long_cut": "cut off"}


def summary(campaign, verdict: Verdict) -> str:
    lines: list[str] = []
    add = lines.append
    counts = ", ".join(f"{count} {kind}" for kind, count in campaign.counts.items())
    idle = ", ".join(f"{count} {kind}" for kind, count in campaign.idle.items())
    add(
        f"==== fault campaign: seed {campaign.seed}, {campaign.minutes:g} min, 5 members, "
        f"keys: {counts} written all along; {idle} idle"
    )
    add(f"logs and history: {campaign.workdir}")
    add("")
    add("faults (seconds from the start; settled: until every member saw all five alive):")
    add(f"{'start':>8} {'end':>8} {'settled':>8}  {'kind':<12} targets")
    for fault in campaign.faults:
        end = f"{fault.end:8.1f}" if fault.end is not None else f"{'-':>8}"
        settled = f"{fault.settled:8.1f}" if fault.settled is not None else f"{'never':>8}"
        note = f" ({fault.note})" if fault.note else ""
        add(f"{fault.start:8.1f} {end} {settled}  {fault.kind:<12} {fault.targets}{note}")
    add("")
    add(
        f"{'type':<9}{'increments':>11}{'acked':>9}{'failed':>8}{'LOST':>6}{'twice:retried':>14}"
        f"{'/not':>5}{'reads':>7}{'STALE':>6}{'peeks':>7}{'STALE':>6}{'failed+applied':>15}"
        f"{'unanswered':>11}"
    )
    for kind, figure in sorted(verdict.figures.items()):
        add(
            f"{kind:<9}{figure.asks:>11}{figure.acknowledged:>9}{figure.failed:>8}{figure.lost:>6}"
            f"{figure.twice_after_retry:>14}{figure.twice_without_retry:>5}{figure.reads:>7}"
            f"{figure.stale_reads:>6}{figure.peeks:>7}{figure.stale_peeks:>6}"
            f"{figure.failed_but_applied:>15}{figure.unanswered:>11}"
        )
    if verdict.lost_past_promise or verdict.stale_past_promise:
        keys = sorted({final.key for final, _, _ in verdict.lost_past_promise})
        add(
            f"past the write level's promise: {len(verdict.lost_past_promise)} increments lost, and "
            f"{len(verdict.stale_past_promise)} reads and peeks missing only them,"
        )
        add(
            f"  on {len(keys)} keys at majority that lost two of their three replicas at once to a "
            "pair fault after"
        )
        add("  acknowledging them (a majority write survives the loss of a minority of its replicas):")
        add("  " + ", ".join(keys[:EXAMPLES]) + (" ..." if len(keys) > EXAMPLES else ""))
    add("")
    lines += by_fault(campaign, verdict)
    add("")
    lines += checks(verdict)
    add("")
    add("failed asks by exception (reads and increments; none of them is counted as acknowledged):")
    if not verdict.failures:
        add("  none")
    for (kind, name), count in sorted(verdict.failures.items(), key=lambda item: -item[1]):
        add(f"{count:>8}  {kind:<9} {name}")
    for name, example in verdict.failure_examples.items():
        add(f"  e.g. {example[:160]}")
    add("")
    add("detection: seconds from a member's death until each other member marked it dead")
    add("  (min / median / max over the observers; killed, paused, stopped and cut-off members")
    add("  only; '-' when it came back before they did)")
    everything = []
    by_kind: dict[str, list[float]] = {}
    for death, times in verdict.detection:
        seen = [t for t in times.values() if t is not None]
        everything += seen
        by_kind.setdefault(DETECTED.get(death.kind, "killed"), []).extend(seen)
        never = sum(t is None for t in times.values())
        add(
            f"  {death.kind:<12} {death.address} at {death.t:7.1f}: {spread(seen)}"
            + (f"; {never} never marked it dead" if never else "")
        )
    add(f"  all deaths: {spread(everything)}")
    for kind, times in sorted(by_kind.items()):
        add(f"  {kind} members: {spread(times)}")
    add("")
    add(
        f"false deaths: {len(campaign.false_deaths)} marks of a member as dead by one it was never "
        "cut off from (running, not paused, no partition between them, within 5 s)"
    )
    index = {m.address: m.index for m in campaign.members}
    for line in campaign.false_deaths[:EXAMPLES]:
        observer, subject = index.get(line.observer), index.get(line.address)
        add(f"  {line.t:8.2f}: member {observer} marked member {subject} ({line.incarnation}) dead")
    add("")
    add("recovery: seconds from a member's death until each key it owned answered again")
    add("  (min / median / max over its keys; a key answers when the driver next asks it)")
    everything = []
    by_type: dict[str, list[float]] = {}
    hot_keys = []
    for death, times in verdict.recovery:
        seen = [t for t in times.values() if t is not None]
        everything += seen
        for (kind, _), t in times.items():
            if t is not None:
                by_type.setdefault(kind, []).append(t)
        never = sum(t is None for t in times.values())
        hot = next(
            (t for (kind, key), t in times.items() if kind == "majority" and key.endswith("-majority-0")),
            None,
        )
        if hot is not None:
            hot_keys.append(hot)
        add(
            f"  {death.kind:<12} {death.address} at {death.t:7.1f}: {len(times)} keys, {spread(seen)}"
            + (f", hot key {hot:.2f}" if hot is not None else "")
            + (f"; {never} asked again, never answered before the load stopped" if never else "")
        )
    add(f"  all deaths: {spread(everything)}")
    for kind, times in sorted(by_type.items()):
        add(f"  keys of the {kind} type: {spread(times)}")
    add(f"  the hot key, when its owner died: {spread(hot_keys)}")
    add("")
    violations = verdict.violations
    problems = [f"{violations[name]} {CHECKS[name]}" for name in verdict.failed_checks]
    if campaign.unsettled:
        problems.append("the members did not see each other alive again within the limit")
    counted = [
        f"{count} {name}"
        for name, count in violations.items()
        if count and name not in verdict.enforced
    ]
    counted_only = f" (counted, not enforced: {', '.join(counted)})" if counted else ""
    if problems:
        add(f"VERDICT: FAILED (seed {campaign.seed}): " + "; ".join(problems) + counted_only)
        lines += evidence(campaign, verdict)
        for member in campaign.members:
            stderr = campaign.workdir / f"member-{member.index}.stderr"
            if stderr.exists() and stderr.stat().st_size:
                lines += ["", f"member {member.index} wrote to stderr (last lines):"]
                lines += ["  " + line for line in stderr.read_text(errors="replace").splitlines()[-20:]]
    else:
        add("VERDICT: passed: every enforced check holds" + counted_only)
    return "\n".join(lines) + "\n"


def checks(verdict: Verdict) -> list[str]:
    lines = ["checks (an enforced one fails the verdict; the others are counted and reported):"]
    for name, count in verdict.violations.items():
        enforced = "enforced" if name in verdict.enforced else "counted"
        lines.append(f"  {name:<13}{count:>7}  {enforced:<9}{CHECKS[name]}")
    # The messages read late after one newer message, together: a queue read late comes at once.
    bursts: dict[tuple, list] = collections.defaultdict(list)
    for reading, newer in verdict.late:
        bursts[(reading.type, reading.key, newer.seq, newer.member, newer.t)].append(reading)
    late_keys = {(reading.type, reading.key) for reading, _ in verdict.late}
    lines.append(
        f"order: {len(verdict.late)} of the {verdict.readings} messages of the driver that bodies "
        f"read came after a newer one to their key, on {len(late_keys)} keys, in {len(bursts)} bursts "
        "after one newer message (the largest bursts):"
    )
    for (kind, key, seq, member, t), late in sorted(bursts.items(), key=lambda item: -len(item[1]))[:EXAMPLES]:
        seqs = sorted(reading.seq for reading in late)
        readers = sorted({reading.member for reading in late})
        lines.append(
            f"  {kind}/{key}: {len(late)} read late, {seqs[0]} to {seqs[-1]}, by member "
            f"{', '.join(map(str, readers))} from {late[0].t:.2f} to {late[-1].t:.2f}, after "
            f"{seq} read by member {member} at {t:.2f}"
        )
    overlap_keys = {(o.first.type, o.first.key) for o in verdict.overlaps}
    longest = max((o.seconds for o in verdict.overlaps), default=0.0)
    lines.append(
        f"overlap: {len(verdict.overlaps)} times a key ran on two members at once, on "
        f"{len(overlap_keys)} keys, of {verdict.activations} activations; the longest {longest:.3f} s"
    )
    for overlap in sorted(verdict.overlaps, key=lambda o: -o.seconds)[:EXAMPLES]:
        first, second = overlap.first, overlap.second
        lines.append(
            f"  {first.type}/{first.key} for {overlap.seconds:.3f} s from {overlap.start:.3f}: "
            f"member {first.member} ({first.node}) from {first.start:.3f} to {ended(first.end)}, "
            f"member {second.member} ({second.node}) from {second.start:.3f} to {ended(second.end)}"
        )
    lines.append(
        "interrupted: asks to keys at majority whose owner lived that failed while one member was down"
        " (durable keys aside)"
    )
    lines.append("  (killed until it was started again, stopped until it went on; keys asked in that time)")
    for interruption in verdict.interruptions:
        death, failed = interruption.death, interruption.failed
        keys = len({(ask.type, ask.key) for ask in failed})
        types = collections.Counter(ask.type for ask in failed)
        causes = collections.Counter(ask.error.split(":", 1)[0] for ask in failed)
        lines.append(
            f"  {death.kind:<12} {death.address} at {death.t:7.1f}: {interruption.keys} keys asked, "
            f"{len(failed)} asks failed on {keys} keys"
            + (f" ({counted(types)}; {counted(causes)})" if failed else "")
        )
    lines.append(
        f"left: {len(verdict.left)} asks to keys at majority failed while a member left cleanly and"
        " came back (the most frequent reasons)"
    )
    reasons = collections.Counter(reason_of(ask.error) for ask in verdict.left)
    lines += [f"  {count:6} {reason}" for reason, count in reasons.most_common(5)]
    lines.append(f"rejoin: {len(verdict.absent)} members not back after a long cut")
    lines += [f"  {absent}" for absent in verdict.absent]
    return lines


def reason_of(error: str) -> str:
    """An error's text without its key and the nodes it names, to group alike failures."""
    text = re.sub(r"node \S+ \([0-9a-f-]+\)", "node N", error)
    return re.sub(r"\S+:\S+/\S+ ", "T/K ", text)[:160]


def counted(counter: collections.Counter) -> str:
    return ", ".join(f"{count} {name}" for name, count in counter.most_common())


def ended(end: float | None) -> str:
    return f"{end:.3f}" if end is not None else "its process's end"


def fault_figures(faults, asks, verdict: Verdict) -> dict[str, collections.Counter]:
    """The figures by the kind of fault under way ("none" before the first): an ask and a read
    count for the fault during or after which they were sent, until the next one started; a lost
    increment counts for the first fault under way at or after its acknowledgement, the one that
    could lose it."""
    faults = sorted(faults, key=lambda fault: fault.start)
    starts = [fault.start for fault in faults]

    def window(t: float) -> int:
        return bisect.bisect_right(starts, t) - 1

    def culprit(t: float) -> int:
        i = window(t)
        if i >= 0 and faults[i].end is not None and t > faults[i].end + (faults[i].settled or 0.0):
            i += 1
        return i

    def kind(i: int) -> str:
        return faults[i].kind if 0 <= i < len(faults) else "none"

    rows: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
    for fault in faults:
        rows[fault.kind]["faults"] += 1
    for ask in asks:
        row = rows[kind(window(ask.sent))]
        row["peeks" if ask.peek else "reads" if ask.id is None else "increments"] += 1
        row["acked"] += ask.ok and ask.id is not None
        row["failed"] += not ask.ok
    for read, _ in verdict.stale:
        rows[kind(window(read.sent))]["stale peeks" if read.peek else "stale"] += 1
    for _, _, ask in verdict.lost:
        rows[kind(culprit(ask.done))]["lost"] += 1
    for reading, _ in verdict.late:
        rows[kind(window(reading.t))]["late"] += 1
    for overlap in verdict.overlaps:
        rows[kind(window(overlap.start))]["overlaps"] += 1
    return rows


def by_fault(campaign, verdict: Verdict) -> list[str]:
    rows = fault_figures(campaign.faults, campaign.driver.asks, verdict)
    lines = [
        "by fault kind (asks sent during a fault or after it until the next one; a lost increment",
        "under the first fault under way at or after its acknowledgement; a message read late and",
        "an overlap of two activations under the fault under way when it was read or began):",
        f"  {'kind':<13}{'faults':>7}{'increments':>11}{'acked':>9}{'failed':>8}{'LOST':>6}"
        f"{'reads':>7}{'STALE':>6}{'peeks':>7}{'STALE':>6}{'late':>6}{'overlaps':>9}",
    ]
    for name, row in sorted(rows.items(), key=lambda item: item[0]):
        lines.append(
            f"  {name:<13}{row['faults']:>7}{row['increments']:>11}{row['acked']:>9}{row['failed']:>8}"
            f"{row['lost']:>6}{row['reads']:>7}{row['stale']:>6}{row['peeks']:>7}{row['stale peeks']:>6}"
            f"{row['late']:>6}{row['overlaps']:>9}"
        )
    return lines


def evidence(campaign, verdict: Verdict) -> list[str]:
    lines = [""]
    keys = []
    for final, id_, ask in verdict.lost[:EXAMPLES]:
        lines.append(
            f"lost: {final.type}/{final.key} id {id_}: asked at {ask.sent:.2f}, acknowledged at "
            f"{ask.done:.2f} by {ask.owner}; read at {final.phase} from {final.owner} without it"
        )
        keys.append(final.key)
    if len(verdict.lost) > EXAMPLES:
        lines.append(f"... and {len(verdict.lost) - EXAMPLES} more lost")
    by_key: dict[tuple[str, str], tuple[int, ...]] = {}
    for final, id_, _ in verdict.lost:
        ranges = by_key.get((final.type, final.key), ())
        by_key[(final.type, final.key)] = add_range(ranges, id_) or ranges  # None: listed already
    if by_key:
        shown = [f"{kind}/{key} {list(ranges)}" for (kind, key), ranges in list(by_key.items())[:50]]
        lines.append(f"lost ids by key (ranges lo, hi, ...): {len(by_key)} keys: " + "; ".join(shown))
    for read, missing in verdict.stale[:EXAMPLES]:
        lines.append(
            f"stale: {read.type}/{read.key} {'peek' if read.peek else 'read'} at {read.sent:.2f} "
            f"from {read.owner} lacks "
            f"{len(missing)} acknowledged ids, first {missing[:5]}"
        )
        keys.append(read.key)
    for kind, key, id_ in verdict.twice_without_retry[:EXAMPLES]:
        lines.append(f"twice: {kind}/{key} id {id_} applied twice, sent once")
        keys.append(key)
    for kind, key, id_ in verdict.untrue[:EXAMPLES]:
        lines.append(f"untrue: {kind}/{key} id {id_} was answered \"did not process the message\" and applied")
        keys.append(key)
    for final in verdict.unanswered[:EXAMPLES]:
        lines.append(f"unanswered: {final.type}/{final.key}: last error {final.error}")
        keys.append(final.key)
    for key in list(dict.fromkeys(keys))[:3]:
        lines.append("")
        lines.append(f"log lines about {key} (member, seconds from the start, event):")
        lines += log_lines(campaign, key)
    return lines


def log_lines(campaign, key: str) -> list[str]:
    found = []
    for member in campaign.members:
        if not member.log.exists():
            continue
        for line in member.log.read_text().splitlines():
            if f"/{key} " not in line and not line.endswith(f"/{key}\"}}"):
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            found.append((event["t"] - campaign.t0, member.index, event.get("text", event["kind"])))
    found.sort()
    shown = [f"  {index} {t:8.2f} {text}" for t, index, text in found[:LOG_LINES]]
    if len(found) > LOG_LINES:
        shown.append(f"  ... {len(found) - LOG_LINES} more")
    return shown
