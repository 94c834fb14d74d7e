"""The fault campaign's own parts (the tallies' id ranges, the checker's verdicts, the members'
journals, the fault proxy), and a short campaign: one minute of load and faults on five member
processes.

The short campaign draws a new seed each run unless CHAOS_SEED names one; a failure prints the
seed, the faults with their times and the lost ids. `make chaos MINUTES=10` runs a long one.
"""

import asyncio
import dataclasses
import itertools
import os
import random
import time

import pytest

import journal
from campaign import Campaign, Fault
from checker import Ask, Death, Exposure, Final, Partition, Seen, check, covers, false_deaths
from fault_proxy import FaultProxy
from journal import Activation, Reading, read_journal
from report import fault_figures, summary
from tallies import Tally, add_range, applied, ids_of


@pytest.mark.parametrize(
    "ranges, id_, expected",
    [
        ((), 1, (1, 1)),
        ((1, 3), 4, (1, 4)),
        ((2, 3), 1, (1, 3)),
        ((1, 2, 4, 5), 3, (1, 5)),
        ((1, 2), 7, (1, 2, 7, 7)),
        ((5, 9), 2, (2, 2, 5, 9)),
        ((1, 5), 3, None),
        ((1, 1, 9, 9), 9, None),
    ],
)
def test_an_id_joins_its_neighbours_ranges_once(ranges, id_, expected):
    assert add_range(ranges, id_) == expected


def test_a_tally_counts_every_application_and_lists_the_ids_applied_again():
    tally = Tally()
    for id_ in (1, 2, 3, 5, 3, 9, 1):
        tally = applied(tally, id_)
    assert tally.applied == (1, 3, 5, 5, 9, 9)
    assert (tally.twice, tally.twice_count, tally.count) == ((3, 1), 2, 7)
    assert ids_of(tally.applied) == {1, 2, 3, 5, 9}
    assert covers(tally.applied, [1, 4, 5, 6, 9, 10]) == [4, 6, 10]


def increment(id_, sent, done, error=None, retry=False, key="k", owner="a:1 x"):
    return Ask("majority", key, id_, sent, done, error=error, owner=owner, retry=retry)


def read(sent, done, ranges, key="k"):
    return Ask("majority", key, None, sent, done, owner="a:1 x", applied=ranges)


def final(ranges, twice=(), count=None, key="k"):
    count = len(ids_of(ranges)) + len(twice) if count is None else count
    return Final("majority", key, ranges, twice, len(twice), count)


def test_only_an_acknowledged_increment_missing_at_the_end_is_lost():
    asks = [
        increment(1, 0.0, 0.1),
        increment(2, 0.2, 0.3),
        increment(3, 0.4, 5.4, error="TimeoutError: the answer did not arrive in time"),
        increment(4, 0.5, 0.6, error="Unavailable: did not process the message"),
        increment(5, 0.7, 0.8),
    ]
    verdict = check(asks, [final((1, 1, 4, 5))], [], [], [])
    figures = verdict.figures["majority"]
    earlier = dataclasses.replace(final((1, 1)), sent=0.25)  # read before 2 and 5 were acked
    assert check(asks, [earlier], [], [], []).passed
    assert [(f.key, id_) for f, id_, _ in verdict.lost] == [("k", 2)]
    assert (figures.asks, figures.acknowledged, figures.failed, figures.lost) == (5, 3, 2, 1)
    assert figures.failed_but_applied == 1  # id 4: allowed, and counted
    assert verdict.untrue == [("majority", "k", 4)]  # but not as "did not process"
    finished = [
        dataclasses.replace(ask, error="Unavailable: did not finish the message") if ask.id == 4 else ask
        for ask in asks
    ]
    assert check(finished, [final((1, 1, 4, 5))], [], [], []).untrue == []
    assert check(finished, [final((1, 2, 4, 5))], [], [], []).passed
    assert not check(asks, [final((1, 2, 4, 5))], [], [], []).passed  # untrue alone fails it
    assert verdict.failures == {("majority", "Unavailable"): 1, ("majority", "TimeoutError"): 1}
    assert not verdict.passed
    assert check(asks, [final((1, 2, 5, 5))], [], [], []).passed


def test_a_read_must_hold_what_was_acknowledged_before_it_was_sent():
    asks = [
        increment(1, 0.0, 0.1),
        increment(2, 0.2, 0.3),
        increment(3, 0.35, 0.5),
        read(0.4, 0.45, (1, 2)),  # sent before 3 was acknowledged: may miss it
        read(0.6, 0.7, (1, 1, 3, 3)),  # misses 2
        read(0.8, 0.9, (1, 3)),
        dataclasses.replace(read(0.85, 0.9, (1, 1, 3, 3)), peek=True),  # misses 2 as well
    ]
    verdict = check(asks, [final((1, 3))], [], [], [])
    assert [(r.sent, missing) for r, missing in verdict.stale] == [(0.6, [2]), (0.85, [2])]
    figures = verdict.figures["majority"]
    assert (figures.reads, figures.stale_reads, figures.peeks, figures.stale_peeks) == (3, 1, 1, 1)
    assert not verdict.passed


def test_two_replicas_killed_at_once_excuse_only_what_was_acknowledged_before():
    asks = [
        increment(1, 0.0, 0.1),
        increment(2, 0.2, 0.3),
        increment(3, 2.0, 2.1),
        read(1.5, 1.6, (3, 3)),  # after the exposure: misses 1 and 2, lost past the promise
        read(2.5, 2.6, (1, 1)),  # misses 3 as well, acknowledged after it
    ]
    exposures = [Exposure("majority", "k", 1.0)]
    verdict = check(asks, [final((1, 1))], [], [], [], exposures)
    assert [id_ for _, id_, _ in verdict.lost_past_promise] == [2]
    assert [id_ for _, id_, _ in verdict.lost] == [3]
    assert [r.sent for r, _ in verdict.stale_past_promise] == [1.5]
    assert [(r.sent, missing) for r, missing in verdict.stale] == [(2.5, [2, 3])]
    assert verdict.figures["majority"].lost_past_promise == 1
    elsewhere = check(asks, [final((1, 1))], [], [], [], [Exposure("majority", "other", 1.0)])
    assert len(elsewhere.lost) == 2 and not elsewhere.lost_past_promise


def test_an_id_applied_twice_is_a_fault_only_when_it_was_sent_once():
    asks = [
        increment(1, 0.0, 5.0, error="TimeoutError: the answer did not arrive in time"),
        increment(1, 6.0, 6.1, retry=True),
        increment(2, 7.0, 7.1),
    ]
    retried = check(asks, [final((1, 2), twice=(1,))], [], [], [])
    assert retried.passed and retried.figures["majority"].twice_after_retry == 1
    sent_once = check(asks, [final((1, 2), twice=(2,))], [], [], [])
    assert sent_once.twice_without_retry == [("majority", "k", 2)]
    assert not sent_once.passed
    miscounted = check(asks, [final((1, 2), count=5)], [], [], [])
    assert len(miscounted.inconsistent) == 1 and not miscounted.passed


def test_a_key_that_never_answers_again_fails_the_verdict():
    unanswered = Final("all", "k", None, error="Unavailable: no member hosts it")
    verdict = check([], [unanswered], [], [], [])
    assert verdict.unanswered == [unanswered] and not verdict.passed


def test_detection_and_recovery_are_timed_from_the_death():
    deaths = [Death("kill", 10.0, "a:1", "x"), Death("leave", 20.0, "b:1", "y")]
    seen = [
        Seen("b:1", 9.0, "a:1", "x", "dead"),  # an earlier death of the same run: not this one
        Seen("b:1", 12.5, "a:1", "x", "dead"),
        Seen("c:1", 13.0, "a:1", "x", "suspect"),
        Seen("c:1", 14.0, "a:1", "z", "dead"),  # another incarnation
    ]
    asks = [
        increment(1, 8.0, 8.1, key="owned", owner="a:1 x"),
        increment(2, 9.0, 9.5, key="other", owner="b:1 y"),
        increment(3, 10.5, 15.5, key="owned", error="TimeoutError: late"),
        increment(4, 16.0, 17.0, key="owned", owner="c:1 w"),
        increment(5, 18.0, 18.1, key="other", owner="b:1 y"),
        increment(6, 21.0, 26.0, key="other", error="TimeoutError: late"),
        increment(1, 8.0, 8.1, key="idle", owner="b:1 y"),  # not asked again: left out
    ]
    verdict = check(asks, [], deaths, seen, ["a:1", "b:1", "c:1"])
    assert [(d.kind, times) for d, times in verdict.detection] == [("kill", {"b:1": 2.5, "c:1": None})]
    assert [(d.kind, times) for d, times in verdict.recovery] == [
        ("kill", {("majority", "owned"): 7.0}),
        ("leave", {("majority", "other"): None}),
    ]


@pytest.mark.parametrize(
    "mark, false",
    [
        (Seen("b", 12.0, "a", "x1", "dead"), False),  # a paused at 10 to 15
        (Seen("b", 19.0, "a", "x1", "dead"), False),  # within the grace after it went on
        (Seen("b", 25.0, "a", "x1", "dead"), True),
        (Seen("a", 13.0, "b", "y", "dead"), False),  # marked by a member that was paused
        (Seen("c", 31.0, "a", "x1", "dead"), False),  # across the partition
        (Seen("d", 31.0, "c", "z", "dead"), True),  # on its own side of the partition
        (Seen("c", 43.0, "a", "x1", "dead"), False),  # across it, just after the heal
        (Seen("b", 50.0, "a", "x0", "dead"), False),  # an incarnation killed before
        (Seen("b", 50.0, "a", "x1", "suspect"), False),  # suspicion alone is no death
        (Seen("c", 70.0, "d", "w", "dead"), False),  # marked by a member that was stopped
        (Seen("d", 70.0, "c", "z", "dead"), False),  # a stopped member
    ],
)
def test_a_death_is_false_only_between_members_never_cut_off(mark, false):
    deaths = [
        Death("kill", 2.0, "a", "x0"),
        Death("pause", 10.0, "a", "x1", end=15.0),
        Death("stop", 60.0, "c", "z", end=95.0),
    ]
    partitions = [Partition(30.0, 40.0, (frozenset({"a", "b"}), frozenset({"c", "d", "e"})))]
    assert (false_deaths([mark], deaths, partitions, grace=5.0) == [mark]) == false


def test_a_loss_counts_for_the_first_fault_under_way_at_or_after_its_acknowledgement():
    faults = [Fault("pause", 10.0, "", end=15.0, settled=1.0), Fault("long_cut", 30.0, "", end=170.0)]
    asks = [
        increment(1, 9.0, 9.1),  # before any fault
        increment(2, 12.0, 12.2),  # during the pause
        increment(3, 20.0, 20.1),  # after it settled: the cut is the next to strike
        read(25.0, 25.1, (1, 1)),  # misses 2 and 3: stale, after the pause
        increment(4, 40.0, 40.1, error="TimeoutError: late"),
        increment(5, 50.0, 50.1),  # during the cut
    ]
    verdict = check(asks, [final((1, 1))], [], [], [])
    figures = {kind: dict(row) for kind, row in fault_figures(faults, asks, verdict).items()}
    assert figures == {
        "none": {"increments": 1, "acked": 1, "failed": 0},
        "pause": {"faults": 1, "increments": 2, "acked": 2, "failed": 0, "reads": 1, "stale": 1, "lost": 1},
        "long_cut": {"faults": 1, "increments": 2, "acked": 1, "failed": 1, "lost": 2},
    }


def reading(seq, t, member=0, key="k"):
    return Reading("ticking", key, seq, t, member)


def ran(member, *spans, key="k"):
    return Activation("ticking", key, member, f"m{member}/x", spans[0][0], spans[-1][1], spans, busy=spans)


@pytest.mark.parametrize(
    "readings, activations, late, overlapping",
    [
        pytest.param(
            [reading(1, 1.0), reading(2, 2.0, 1), reading(4, 3.0, 1), reading(3, 3.5, 0, key="j")],
            [ran(0, (0.5, 1.5)), ran(1, (1.5, 3.5)), ran(0, (3.6, 5.0)), ran(2, (1.0, 4.0), key="j")],
            [],
            [],
            id="in order across a move, each key on one member at a time",
        ),
        pytest.param(
            [reading(1, 1.0), reading(3, 2.0, 1), reading(2, 2.5), reading(2, 2.6, 1), reading(4, 3.0, 1)],
            [ran(0, (0.5, 2.7)), ran(1, (1.8, 3.5))],
            [(2, 3), (2, 3)],
            [(0, 1, 0.9)],
            id="the old owner reads on after the new one started",
        ),
        pytest.param(
            [reading(5, 1.0), reading(6, 9.0, 1), reading(7, 10.5)],
            [ran(0, (0.5, 2.0), (10.0, 11.0)), ran(1, (3.0, 9.5)), ran(1, (9.9, 12.0))],
            [],
            [(0, 1, 1.0)],
            id="a stopped member runs nothing until it goes on, then overlaps",
        ),
    ],
)
def test_a_key_reads_its_senders_messages_in_order_on_one_member_at_a_time(
    readings, activations, late, overlapping
):
    verdict = check([], [], [], [], [], readings=readings, activations=activations)
    assert [(r.seq, newer.seq) for r, newer in verdict.late] == late
    assert [
        (o.first.member, o.second.member, round(o.seconds, 6)) for o in verdict.overlaps
    ] == overlapping
    assert verdict.passed == (not late and not overlapping)


def test_a_journal_reads_back_as_activations_that_ran_until_they_ended_or_their_process_did(
    tmp_path, monkeypatch
):
    path = tmp_path / "member-3.journal"
    clock = iter([100.0, 101.0, 102.0, 103.0, 104.0, 105.0, 105.5, 109.0, 111.0, 112.0, 113.0])
    monkeypatch.setattr(journal.time, "monotonic", lambda: next(clock))
    for pid in (7, 8):  # the member's first process, stopped and then killed, and the next one
        monkeypatch.setattr(journal.os, "getpid", lambda: pid)
        monkeypatch.setattr(journal, "_numbers", itertools.count(1))
        journal.open_journal(str(path))
        if pid == 7:
            first = journal.started("majority", "k", "a:1/x")
            journal.read(first, 5)
            journal.ended(first)
            reads_on = journal.started("ticking", "j", "a:1/x")
            journal.read(reads_on, 9)
            idles_on = journal.started("majority", "i", "a:1/x")
            journal.ticked(reads_on)  # after the stop
        else:
            again = journal.started("majority", "k", "a:1/y")
            journal.read(again, 6)
        journal._file.close()
    with open(path, "a") as file:
        file.write("r 114.0 1")  # cut short by the kill
    lives = {7: (10.0, [(6.0, 8.0)]), 8: (20.0, [])}
    activations, readings = read_journal(path, 3, lives, t0=100.0)
    assert [(a.key, a.node, a.start, a.end, a.spans) for a in activations] == [
        ("k", "a:1/x", 1.0, 3.0, ((1.0, 3.0),)),
        ("j", "a:1/x", 4.0, None, ((4.0, 6.0), (9.0, 10.0))),
        ("i", "a:1/x", 5.5, None, ((5.5, 6.0),)),
        ("k", "a:1/y", 12.0, None, ((12.0, 20.0),)),
    ]
    assert [(r.key, r.seq, r.t, r.member) for r in readings] == [
        ("k", 5, 2.0, 3), ("j", 9, 5.0, 3), ("k", 6, 13.0, 3)
    ]


# The new owner of a key starts it at 23.2, loads its state until 23.21, and handles a message
# from 23.24 to 23.3; the old owner started it at 18.0.
@pytest.mark.parametrize(
    "old_owner, overlapping",
    [
        pytest.param(
            [(18.1, "w"), (21.0, "r"), (21.1, "w"), (23.205, "e")],
            [],
            id="the old owner waits for a message when the new one starts, and ends just after",
        ),
        pytest.param(
            [(18.1, "w"), (21.0, "r"), (21.1, "w"), (23.25, "r"), (23.26, "e")],
            [(0, 1, 0.01)],
            id="the old owner reads a message while the new one handles one",
        ),
        pytest.param(
            [(18.1, "w"), (23.19, "r"), (23.22, "w"), (23.3, "e")],
            [(0, 1, 0.02)],
            id="the old owner still handles a message when the new one starts",
        ),
        pytest.param(
            [(18.1, "w"), (23.22, "r"), (23.23, "w"), (23.3, "e")],
            [(0, 1, 0.01)],
            id="the old owner reads a message while the new one waits for its next",
        ),
        pytest.param(
            [(21.0, "r"), (23.205, "e")],
            [(0, 1, 0.005)],
            id="a journal without waits runs from its start to its end",
        ),
    ],
)
def test_a_body_that_waits_for_its_next_message_runs_nothing_until_it_reads_one(
    tmp_path, monkeypatch, old_owner, overlapping
):
    now = 0.0
    monkeypatch.setattr(journal.time, "monotonic", lambda: now)
    monkeypatch.setattr(journal.os, "getpid", lambda: 7)
    marks = {"r": lambda number: journal.read(number, 1), "w": journal.waiting, "e": journal.ended}
    lives = {7: (30.0, [])}
    activations = []
    for member, started, written in [
        (0, 18.0, old_owner),
        (1, 23.2, [(23.21, "w"), (23.24, "r"), (23.3, "w")]),
    ]:
        path = tmp_path / f"member-{member}.journal"
        monkeypatch.setattr(journal, "_numbers", itertools.count(1))
        journal.open_journal(str(path))
        now = started
        number = journal.started("majority", "k", f"m{member}/x")
        for now, mark in written:
            marks[mark](number)
        journal._file.close()
        activations += read_journal(path, member, lives, t0=0.0)[0]
    verdict = check([], [], [], [], [], readings=[], activations=activations, enforced=frozenset({"overlap"}))
    assert [
        (o.first.member, o.second.member, round(o.seconds, 6)) for o in verdict.overlaps
    ] == overlapping


def test_only_a_failed_ask_to_a_live_owners_key_at_majority_interrupts_it():
    def ask(kind, key, sent, done, owner=None, error=None):
        return Ask(kind, key, 1, sent, done, owner=owner, error=error)

    timeout = "TimeoutError: the answer did not arrive in time"
    unreached = "Unavailable: k did not answer: the node it was sent to, node"
    asks = [
        ask("ticking", "live", 19.0, 19.1, owner="b:1 y"),
        ask("ticking", "live", 22.0, 27.0, error=timeout),
        ask("ticking", "live", 28.0, 28.1, owner="b:1 y"),
        ask("ticking", "live", 38.0, 43.0, error=timeout),  # failed once the member was back
        ask("majority", "its own", 19.0, 19.1, owner="a:1 x"),  # moves once it is found dead
        ask("majority", "its own", 22.0, 27.0, error=timeout),
        ask("all", "needs all", 19.0, 19.1, owner="b:1 y"),  # waits for every replica
        ask("all", "needs all", 22.0, 27.0, error=timeout),
        ask("durable", "shares a file", 19.0, 19.1, owner="b:1 y"),  # waits for the store too
        ask("durable", "shares a file", 22.0, 27.0, error=timeout),
        ask("majority", "not asked lately", 1.0, 1.1, owner="b:1 y"),  # its owner is not known
        ask("majority", "not asked lately", 22.0, 27.0, error=timeout),
        ask("majority", "back to its owner", 12.0, 12.1, owner="b:1 y"),  # a:1 was taking it back
        ask("majority", "back to its owner", 22.0, 27.0, error=timeout),
        ask("majority", "back after a stop", 44.0, 44.1, owner="b:1 y"),  # before a:1 went on
        ask("majority", "back after a stop", 61.0, 66.0, error=timeout),
        ask("majority", "taken back unseen", 47.0, 47.1, owner="b:1 y"),  # a:1 was taking it back
        ask("majority", "taken back unseen", 61.0, 66.0, error=timeout),
        ask("majority", "routed to it", 58.0, 58.1, owner="b:1 y"),  # a:1 took it back since
        ask("majority", "routed to it", 61.0, 62.0, error=f"{unreached} a:1 (z), is dead or cannot be reached"),
        ask("majority", "live after a stop", 58.0, 58.1, owner="b:1 y"),
        ask("majority", "live after a stop", 61.0, 66.0, error=timeout),
        ask("majority", "moved to it unseen", 18.0, 18.1, owner="b:1 y"),  # the journal shows a:1
        ask("majority", "moved to it unseen", 22.0, 27.0, error=timeout),
    ]
    journaled = [
        Activation("majority", "moved to it unseen", 0, "a:1/x", 19.0, None, spans=((19.0, 20.0),)),
        Activation("majority", "live after a stop", 1, "a:1/y", 30.0, 40.0),  # ended before the stop
    ]
    deaths = [
        Death("kill", 5.0, "a:1", "w", back=8.0),
        Death("ticking_kill", 20.0, "a:1", "x", back=40.0),
        Death("leave", 20.0, "d:1", "w"),  # hands its keys over: not one member down
        Death("stop", 42.0, "a:1", "y", end=46.0),
        Death("stop", 60.0, "a:1", "z", end=70.0),
    ]
    verdict = check(asks, [], deaths, [], [], activations=journaled)
    found = [(i.death.kind, i.keys, [(a.key, a.sent) for a in i.failed]) for i in verdict.interruptions]
    assert found == [
        ("kill", 0, []),
        ("ticking_kill", 1, [("live", 22.0)]),
        ("stop", 0, []),
        ("stop", 1, [("live after a stop", 61.0)]),
    ]
    assert verdict.violations["interrupted"] == 2 and not verdict.passed
    assert check(asks, [], deaths, [], [], enforced=frozenset({"lost"})).passed


def test_a_failed_ask_at_majority_from_a_clean_leave_to_its_keys_back_or_the_next_fault_is_left():
    failed = "Unavailable: k did not finish the message: the key moved to another node"
    to_paused = "k did not answer: the node it was sent to, node e:1 (u), is dead or cannot be reached"
    asks = [
        Ask("majority", "before", 1, 9.0, 9.5, error=failed),
        Ask("majority", "during", 1, 10.5, 10.6, error=failed),
        Ask("ticking", "taking back", 1, 16.0, 16.1, error=failed),  # back at 12, its keys by 17
        Ask("majority", "after", 1, 17.5, 17.6, error=failed),
        Ask("all", "needs all", 1, 10.5, 10.6, error=failed),  # waits for every replica
        Ask("durable", "shares a file", 1, 10.5, 10.6, error=failed),
        Ask("majority", "answered", 1, 10.5, 10.6, owner="b:1 y"),
        Ask("majority", "second roll", 1, 30.5, 30.6, error=failed),
        Ask("majority", "killed", 1, 50.5, 50.6, error=failed),  # interrupted's, not left's
        Ask("majority", "to a paused one", 1, 11.0, 11.5, error=f"Unavailable: {to_paused}"),
        Ask("majority", "to it once it went on", 1, 11.6, 11.7, error=f"Unavailable: {to_paused}"),
        Ask("majority", "in the next fault", 1, 62.5, 62.6, error=failed),  # its own, not left's
    ]
    deaths = [
        Death("leave", 10.0, "a:1", "x", back=12.0),
        Death("pause", 10.8, "e:1", "u", end=11.5),
        Death("rolling", 30.0, "b:1", "y", back=30.2),
        Death("rolling", 30.3, "c:1", "z", back=30.4),
        Death("leave", 40.0, "d:1", "w"),  # never back: the campaign ended first
        Death("kill", 50.0, "a:1", "v", back=52.0),
        Death("leave", 60.0, "c:1", "z", back=61.0),
    ]
    verdict = check(asks, [], deaths, [], [], fault_starts=[9.8, 29.9, 39.9, 49.9, 59.9, 62.0])
    assert [ask.key for ask in verdict.left] == [
        "during", "taking back", "second roll", "to it once it went on"
    ]
    assert verdict.violations["left"] == 4
    # Without the faults' starts, the window runs until the keys are taken back.
    assert "in the next fault" in [ask.key for ask in check(asks, [], deaths, [], []).left]


async def echo(reader, writer):
    while data := await reader.read(4096):
        writer.write(data)
        await writer.drain()
    writer.close()


async def answer(reader, limit):
    return await asyncio.wait_for(reader.read(4096), limit)


def test_a_cut_link_holds_its_bytes_until_it_heals_and_a_delay_holds_them_in_order():
    async def main():
        server = await asyncio.start_server(echo, "127.0.0.1", 0)
        proxy = FaultProxy({"0>1": server.sockets[0].getsockname()[1]})
        port = (await proxy.open())["0>1"]
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"one")
            assert await answer(reader, 10) == b"one"

            proxy.command("cut 0>1")
            writer.write(b"two")
            held_reader, held_writer = await asyncio.open_connection("127.0.0.1", port)
            held_writer.write(b"new")
            with pytest.raises(TimeoutError):  # silence, as long as we care to wait
                await answer(reader, 0.3)
            proxy.command("heal 0>1")
            assert await answer(reader, 10) == b"two"
            assert await answer(held_reader, 10) == b"new"

            proxy.command("delay 0>1 0.2")
            started = time.monotonic()
            for chunk in (b"a", b"b", b"c"):
                writer.write(chunk)
                await writer.drain()
            received = b""
            while len(received) < 3:
                received += await answer(reader, 10)
            assert received == b"abc"
            assert time.monotonic() - started >= 0.2 * 2  # there and back, each way delayed
            for closing in (writer, held_writer):
                closing.close()
        finally:
            proxy.close()
            server.close()

    asyncio.run(main())


def test_a_link_whose_target_is_down_closes_the_dialers_connection():
    async def main():
        with_nothing = await asyncio.start_server(echo, "127.0.0.1", 0)
        port = with_nothing.sockets[0].getsockname()[1]
        with_nothing.close()
        await with_nothing.wait_closed()
        proxy = FaultProxy({"0>1": port})
        through = (await proxy.open())["0>1"]
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", through)
            try:  # closed, not left hanging
                assert await answer(reader, 10) == b""
            except ConnectionResetError:
                pass
            writer.close()
        finally:
            proxy.close()

    asyncio.run(main())


def test_a_short_campaign_loses_no_acknowledged_increment(tmp_path):
    seed = int(os.environ.get("CHAOS_SEED") or random.SystemRandom().randrange(1 << 31))
    campaign = Campaign(seed, 1.0, tmp_path)
    verdict = asyncio.run(campaign.run())
    text = summary(campaign, verdict)
    print(text)
    assert verdict.passed and not campaign.unsettled, text
