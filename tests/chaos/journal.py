"""A member's journal: what the bodies of its keys did, for the checker.

Each activation writes its start and its end, and each numbered message its body reads. A line
is written at once, so that a member killed by SIGKILL loses at most the line it was writing:

    p T PID                  the process started
    s T N TYPE KEY NODE      activation N of TYPE/KEY started on NODE ("address/incarnation")
    r T N SEQ                activation N read the driver's message SEQ to its key
    t T N                    activation N read a tick of its schedule
    w T N                    activation N waits for its next message
    e T N                    activation N ended

T is `time.monotonic()`, which every process on the machine shares, and N counts a process's
activations. The member opens its journal before its system starts (`open_journal`); the
tallies' bodies write to it. The campaign reads each member's journal back (`read_journal`)
into activations with the spans in which they ran and the messages read: an activation that
wrote no end ran until its process was killed. A body that waits for its next message runs
nothing until it reads one: the key's lease may run out meanwhile and another member take the
key over, while this activation lasts until its node releases it, which reaches the loop a few
milliseconds later. A process stopped by SIGSTOP runs nothing until it goes on, and then an
activation that it held runs again only from the next message it reads: one that ends without
reading any ran nothing more.
"""

from __future__ import annotations

import dataclasses
import itertools
import os
import time
from pathlib import Path
from typing import TextIO


@dataclasses.dataclass(slots=True)
class Activation:
    """One activation of a key on a member, and the spans of time in which it ran."""

    type: str
    key: str
    member: int
    node: str  # "address/incarnation" of the node it started on
    start: float
    end: float | None = None  # when its body ended; None when its process ended first
    spans: tuple[tuple[float, float], ...] = ()
    # Within those, the spans in which its body handled a message, not waiting for the next.
    busy: tuple[tuple[float, float], ...] = ()


@dataclasses.dataclass(slots=True)
class Reading:
    """One numbered message of the driver that a body read."""

    type: str
    key: str
    seq: int
    t: float
    member: int


_file: TextIO | None = None
_numbers = itertools.count(1)


def open_journal(path: str) -> None:
    global _file
    _file = open(path, "a", buffering=1)
    _file.write(f"p {time.monotonic():.6f} {os.getpid()}\n")


def started(kind: str, key: str, node: str) -> int:
    number = next(_numbers)
    _file.write(f"s {time.monotonic():.6f} {number} {kind} {key} {node}\n")
    return number


def read(activation: int, seq: int) -> None:
    _file.write(f"r {time.monotonic():.6f} {activation} {seq}\n")


def ticked(activation: int) -> None:
    _file.write(f"t {time.monotonic():.6f} {activation}\n")


def waiting(activation: int) -> None:
    _file.write(f"w {time.monotonic():.6f} {activation}\n")


def ended(activation: int) -> None:
    _file.write(f"e {time.monotonic():.6f} {activation}\n")


def running_spans(
    start: float, end: float, stops: list[tuple[float, float]], reads: list[float]
) -> tuple[tuple[float, float], ...]:
    """[start, end] less the times its process was stopped, and less what followed a stop
    until the first of `reads` after it."""
    spans = []
    for stop, cont in sorted(stops):
        if cont <= start or stop >= end:
            continue
        if stop > start:
            spans.append((start, stop))
        start = max(start, cont)
    if start < end:
        spans.append((start, end))
    running = spans[:1]
    for after_stop, until in spans[1:]:
        first = next((t for t in reads if after_stop <= t <= until), None)
        if first is not None:
            running.append((first, until))
    return tuple(running)


def busy_spans(
    start: float, end: float, marks: list[tuple[str, float]]
) -> tuple[tuple[float, float], ...]:
    """[start, end] less the waits for a message: `marks` are the activation's reads ("r", also
    of ticks) and waits ("w"), in the order written."""
    spans = []
    busy_from: float | None = start
    for kind, t in marks:
        if kind == "w":
            if busy_from is not None and busy_from < t:
                spans.append((busy_from, t))
            busy_from = None
        elif busy_from is None:
            busy_from = t
    if busy_from is not None and busy_from < end:
        spans.append((busy_from, end))
    return tuple(spans)


def shared_spans(
    first: tuple[tuple[float, float], ...], second: tuple[tuple[float, float], ...]
) -> tuple[tuple[float, float], ...]:
    """The times within a span of `first` and a span of `second`, in order."""
    return tuple(
        sorted(
            (max(a, c), min(b, d))
            for a, b in first
            for c, d in second
            if max(a, c) < min(b, d)
        )
    )


def read_journal(
    path: Path, member: int, lives: dict[int, tuple[float, list[tuple[float, float]]]], t0: float
) -> tuple[list[Activation], list[Reading]]:
    """The activations and readings of one member's journal, with times from `t0`. `lives` maps
    each pid the member had to its end and the times it was stopped, from `t0` too."""
    activations: dict[tuple[int, int], Activation] = {}
    reads: dict[tuple[int, int], list[float]] = {}
    marks: dict[tuple[int, int], list[tuple[str, float]]] = {}
    readings: list[Reading] = []
    pid = None
    for line in path.read_text().splitlines():
        words = line.split()
        try:
            t = float(words[1]) - t0
            if words[0] == "p":
                pid = int(words[2])
            elif words[0] == "s":
                activations[(pid, int(words[2]))] = Activation(words[3], words[4], member, words[5], t, None)
            elif words[0] == "r":
                activation = activations[(pid, int(words[2]))]
                readings.append(Reading(activation.type, activation.key, int(words[3]), t, member))
                reads.setdefault((pid, int(words[2])), []).append(t)
                marks.setdefault((pid, int(words[2])), []).append(("r", t))
            elif words[0] == "t":
                reads.setdefault((pid, int(words[2])), []).append(t)
                marks.setdefault((pid, int(words[2])), []).append(("r", t))
            elif words[0] == "w":
                marks.setdefault((pid, int(words[2])), []).append(("w", t))
            elif words[0] == "e":
                activations[(pid, int(words[2]))].end = t
        except (IndexError, ValueError, KeyError):
            continue  # the last line of a killed member may be cut short
    for (pid, number), activation in activations.items():
        died, stops = lives[pid]
        end = activation.end if activation.end is not None else died
        activation.spans = running_spans(activation.start, end, stops, reads.get((pid, number), []))
        busy = busy_spans(activation.start, end, marks.get((pid, number), []))
        activation.busy = shared_spans(activation.spans, busy)
    return list(activations.values()), readings
