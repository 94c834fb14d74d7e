"""Seeds of the node channels' fuzz targets: replication, actors and replies.

Each seed is one valid payload of its channel, written as the node writes it
or in a form only readers meet (keys in another order, unknown keys, extra
elements); make_corpus.py writes them into fuzz/corpus/<target>/.
"""
from make_corpus import NIL, INCARNATION, array, binary, fmap, sint, text, uint

TRUE, FALSE = b"\xc3", b"\xc2"


def node(address="n1:7000"):
    return fmap(("address", NIL if address is None else text(address)), ("incarnation", binary(INCARNATION)))


def record(name, *fields):
    return array(text(name), fmap(*fields))


EPOCH = fmap(("round", uint(5)), ("node", node()))
STAMP = fmap(("epoch", EPOCH), ("version", uint(3)))
PAGES = array(array(text("."), binary(b"\x81\xa1a\x01")), array(text("@active"), binary(b"")))
HEAD = (("actor", text("chat:Room")), ("key", text("lobby")))
ENTRY = fmap(("key", text("lobby")), ("accepted", array(text("Stamp"), STAMP)),
             ("promised", array(text("Epoch"), EPOCH)), ("pages", PAGES), ("part", uint(0)),
             ("final", TRUE))

REPLICATION = {
    "prepare": record("Prepare", *HEAD, ("epoch", EPOCH)),
    "accept": record("Accept", *HEAD, ("stamp", STAMP), ("base", array(text("Stamp"), STAMP)),
                     ("part", uint(1)), ("final", FALSE), ("pages", PAGES), ("dropped", array(text("old")))),
    "fetch_pages": record("FetchPages", *HEAD, ("epoch", EPOCH), ("names", array(text("."))), ("part", uint(0))),
    "bury": record("Bury", *HEAD, ("stamp", STAMP), ("node", node(None))),
    "promise": record("Promise", *HEAD, ("epoch", EPOCH), ("replica", node()), ("accepted", NIL),
                      ("sizes", array(array(text("."), uint(70000)))), ("pages", PAGES), ("receiving", TRUE)),
    "promise_with_leases": record("Promise", *HEAD, ("epoch", EPOCH), ("replica", node()), ("accepted", NIL),
                                  ("sizes", array()), ("pages", array()), ("receiving", FALSE),
                                  ("leases", array(fmap(("holder", node("n2:7000")), ("wait", uint(1250000000))),
                                                   fmap(("holder", node()), ("wait", uint(7)))))),
    "rejected": record("Rejected", *HEAD, ("replica", node()), ("promised", EPOCH)),
    "pages": record("Pages", *HEAD, ("epoch", EPOCH), ("accepted", array(text("Stamp"), STAMP)),
                    ("part", uint(4294967295)), ("final", TRUE), ("pages", PAGES)),
    "accepted": record("Accepted", *HEAD, ("stamp", STAMP), ("replica", node()), ("receiving", FALSE)),
    "need_full": record("NeedFull", *HEAD, ("stamp", STAMP), ("replica", node())),
    "buried": record("Buried", *HEAD, ("stamp", STAMP), ("replica", node()), ("receiving", FALSE)),
    "pull_range": record("PullRange", ("actor", text("chat:Room")), ("node", node()), ("transfer", uint(7)),
                         ("ranges", array(fmap(("start", uint(1)), ("end", uint(2**64 - 1))))), ("after", NIL)),
    "pull_range_after": record("PullRange", ("actor", text("chat:Room")), ("node", node()), ("transfer", uint(7)),
                               ("ranges", array()), ("after", text("lobby"))),
    "range_keys": record("RangeKeys", ("actor", text("chat:Room")), ("replica", node()), ("transfer", uint(7)),
                         ("stream", uint(2)), ("part", uint(0)), ("final", TRUE), ("receiving", FALSE),
                         ("keys", array(ENTRY))),
    "hand_keys": record("HandKeys", ("actor", text("chat:Room")), ("node", node()), ("stream", uint(3)),
                        ("part", uint(1)), ("final", FALSE), ("keys", array(ENTRY, fmap()))),
    "took_keys": record("TookKeys", ("actor", text("chat:Room")), ("replica", node()),
                        ("keys", array(text("lobby"), text("hall")))),
    "reordered_extra": record("Promise", ("sizes", array(array(text("."), uint(1), NIL))),
                              ("unknown", array(fmap(("x", NIL)))), ("replica", node()), ("epoch", EPOCH),
                              ("pages", array(array(text("b"), binary(b"2")), array(text("a"), binary(b"1"), NIL)))),
}


def request(command, attempt=1, *extra):
    return fmap(("command", command), ("origin", node()), ("attempt", uint(attempt)), *extra)


ASKER = array(text("ReplyTarget"), fmap(("node", node(None)), ("id", sint(-5))))
CHAIN = array(*(fmap(("actor", text("a")), ("key", text(str(i))), ("hold", uint(i))) for i in range(15)))
START = record("Start", *HEAD, ("state", binary(b"\x01")))
TELL = record("Deliver", *HEAD, ("message", binary(b"\xa2hi")), ("reply", NIL))
ASK = record("Deliver", *HEAD, ("message", binary(bytes(300))), ("reply", ASKER), ("chain", CHAIN))

ACTORS = {
    "start": array(text("Routed"), request(START)),
    "start_without_state": array(text("Routed"), request(record("Start", *HEAD, ("state", NIL)))),
    "tell": array(text("Routed"), request(TELL)),
    "ask_with_chain": array(text("Routed"), request(ASK, 2)),
    "wrong_owner": record("WrongOwner", ("routed", request(ASK, 4294967295))),
    "numbered_tell_routed_again": array(text("Routed"), request(record(
        "Deliver", *HEAD, ("message", binary(b"\xa2hi")), ("reply", NIL), ("sent", uint(2**64 - 1)),
        ("sender", node("n2:7000"))))),
    "numbered_tell_sender_is_origin": array(text("Routed"), request(record(
        "Deliver", *HEAD, ("message", binary(b"\xa2hi")), ("reply", NIL), ("sent", uint(3)), ("sender", node())))),
    "tell_to_an_incarnation": array(text("Routed"), request(TELL, 1, ("to_incarnation", uint(2**64 - 1)))),
    "wrong_owner_with_an_incarnation": record("WrongOwner", ("routed", request(TELL, 2, ("to_incarnation", uint(3))))),
    "cancel_request": record("Cancel", *HEAD, ("request", array(text("r"), text("n1:7000"), binary(INCARNATION),
                                                                  sint(7)))),
    "cancel_entity": record("Cancel", *HEAD, ("request", array(text("e"), text("chat:Room"), text("lobby")))),
    "reordered_extra": array(text("Routed"), fmap(("attempt", uint(3)), ("x", NIL), ("origin", node()),
                                                  ("command", record("Deliver", ("reply", ASKER), ("y", TRUE),
                                                                     ("message", binary(b"")), *HEAD)))),
}


def reply(outcome, id_=7):
    return record("Reply", ("id", sint(id_)), ("outcome", outcome))


REPLIES = {
    "value": reply(record("Value", ("data", binary(b"\x92\x01\x02")))),
    "failed": reply(record("Failed", *HEAD, ("error", text("ValueError")), ("message", text("bad")))),
    "missing": reply(record("Missing", *HEAD)),
    "full": reply(record("Full", *HEAD), -5),
    "unreached": reply(record("Unreached", *HEAD)),
    "unreached_reason": reply(record("Unreached", *HEAD, ("reason", text("every replica of chat:Room/lobby is dead")))),
    "unknown": reply(record("Unknown", *HEAD), 2**63 - 1),
    "too_large": reply(record("TooLarge", ("message", text("the answer takes 5 bytes")))),
    "cycle": reply(record("Cycle", ("message", text("a cycle of asks")))),
    "reordered_extra": record("Reply", ("outcome", record("Missing", ("data", binary(b"")))), ("x", NIL),
                              ("id", sint(-(2**63)))),
}

SEEDS = {"replication": REPLICATION, "actors": ACTORS, "replies": REPLIES}
