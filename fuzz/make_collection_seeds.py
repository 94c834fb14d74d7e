#!/usr/bin/env python3
"""Writes the seeds of the collections fuzz target into fuzz/corpus/collections/.

Each seed is one collection (its index in the target's table), its pages and a
few inputs that reach its operations, in the target's input form.
"""
import struct

from make_corpus import CORPUS, INCARNATION, NIL, array, binary, fmap, sint, text, uint

COLLECTIONS = ["counter", "register", "entry", "queue", "queue_segment", "table",
               "table_segment", "barrier", "semaphore"]
MESSAGE, DEADLINE, ANSWERED = 0, 1, 2


def f64(value):
    return b"\xcb" + struct.pack(">d", value)


def request(number):
    return array(text("r"), text("10.0.0.1:7000"), binary(INCARNATION), uint(number))


def entity(actor, key):
    return array(text("e"), text(actor), text(key))


def message(name, *fields, reply_to=1):
    return array(text(name), fmap(*fields, ("reply_to", request(reply_to))))


def chunk(data):
    return struct.pack(">H", len(data)) + data


def seed(collection, pages, *steps):
    out = bytes([COLLECTIONS.index(collection), len(pages)])
    for name, value in pages:
        out += chunk(name.encode()) + chunk(value)
    for kind, now, body, answer in steps:
        out += bytes([kind]) + struct.pack(">d", now) + chunk(body) + chunk(answer)
    return out


def step(body, now=1000.0, kind=MESSAGE, answer=b""):
    return (kind, now, body, answer)


QUEUE = entity("quorl.collections:queue.actor", "q")
SEGMENT_1 = entity("quorl.collections:table_segment.actor", "t/1")
PARTY_A, PARTY_B = bytes(16), bytes([1] * 16)

SEEDS = {
    "counter": seed("counter", [(".", b"\x00")],
                    step(message("Add", ("delta", sint(-5)))),
                    step(message("counter.Get")), step(message("Reset"))),
    "register": seed("register", [("value", NIL)],
                     step(message("Put", ("value", binary(b"x")))),
                     step(message("CompareAndSet", ("expected", binary(b"x")), ("value", NIL))),
                     step(message("GetAndSet", ("value", binary(b"y"))))),
    "entry": seed("entry", [("generation", uint(10)), ("value", NIL)],
                  step(message("Put", ("value", binary(b"v")), ("listed", uint(11)))),
                  step(message("Remove")),
                  step(message("Retire", ("listed", sint(-3)))), step(message("Contains"))),
    "queue": seed("queue", [("head", uint(0)), ("tail", uint(0))],
                  step(message("Advance", ("head", uint(5)))),
                  step(message("Advance", ("tail", uint(9))))),
    "queue_segment": seed(
        "queue_segment", [],
        step(message("Offer", ("value", binary(b"item")), ("at", uint(0)), ("index", QUEUE))),
        step(message("Offer", ("value", binary(b"item")), ("at", uint(0)), ("index", QUEUE)),
             kind=ANSWERED, answer=array(uint(0), uint(0))),
        step(message("Take", ("limit", uint(2)))), step(message("Peek")),
        step(message("Size")), step(message("Clear"))),
    "table": seed("table", [("segments", uint(3))],
                  step(message("Grow", ("seen", uint(3)), ("split", entity("t", "0")),
                               ("into", entity("t", "3")))),
                  step(message("Grow", ("seen", uint(3)), ("split", entity("t", "0")),
                               ("into", entity("t", "3"))), kind=ANSWERED, answer=NIL),
                  step(message("Segments"))),
    "table_segment": seed(
        "table_segment",
        [("entries", array(array(binary(b"k"), array(binary(b"v"))))), ("id", uint(0)),
         ("modulus", uint(1)), ("version", uint(1))],
        step(message("Add", ("key", binary(b"a")), ("value", binary(b"1")))),
        step(message("List", ("key", binary(b"b")), ("generation", uint(7)))),
        step(message("Scan", ("position", uint(0)))),
        step(message("table_segment.Split", ("into", SEGMENT_1), ("modulus", uint(2)))),
        step(message("table_segment.Split", ("into", SEGMENT_1), ("modulus", uint(2))),
             kind=ANSWERED, answer=NIL),
        step(message("Adopt", ("entries", array()), ("modulus", uint(4)), ("id", uint(0)),
                     ("version", uint(9))))),
    "barrier": seed(
        "barrier", [("completed", array()), ("generation", uint(0)), ("pending", array())],
        step(message("Arrive", ("id", binary(PARTY_A)), ("parties", uint(2)),
                     ("until", f64(1010.0)))),
        step(message("Waiting")),
        step(message("barrier.Arrive", ("id", binary(PARTY_B)), ("parties", uint(2)),
                     ("until", f64(1020.0)), reply_to=2)),
        step(b"", now=1040.0, kind=DEADLINE),
        step(message("Cancel", ("id", binary(PARTY_A))), now=1045.0)),
    "semaphore": seed(
        "semaphore",
        [("capacity", uint(2)), ("held", array()), ("next_token", uint(1)),
         ("pending", array())],
        step(message("Acquire", ("lease_id", text("a")), ("n", uint(2)), ("ttl", f64(10.0)))),
        step(message("Acquire", ("n", uint(1)), ("ttl", f64(5.0)), ("wait", f64(3.0)),
                     reply_to=2)),
        step(message("Renew", ("lease_id", text("a")), ("ttl", f64(20.0)))),
        step(message("Get")),
        step(array(text("Release"), fmap(("lease_id", text("a"))))),
        step(b"", now=1030.0, kind=DEADLINE)),
}


def main():
    directory = CORPUS / "collections"
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
