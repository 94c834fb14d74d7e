"""Seeds of membership_message_fuzz: payloads of the channel "membership".

The client's Sync and Ping, and members' messages of every family, some with
the extra keys, other key order and trailing bytes that the reader accepts;
make_corpus.py writes them into fuzz/corpus/membership_message/.
"""
from make_corpus import INCARNATION, NIL, array, binary, fmap, sint, text, uint

OTHER = bytes(range(16, 32))


def node_id(address, incarnation=INCARNATION):
    return fmap(("address", NIL if address is None else text(address)), ("incarnation", binary(incarnation)))


def record(address, status="alive", incarnation=0, types=()):
    return fmap(("node", node_id(address)), ("incarnation", uint(incarnation)), ("status", text(status)),
                ("types", array(*(text(t) for t in types))))


def message(sender, kind, *fields):
    return array(text("Message"), fmap(("sender", sender), ("body", array(text(kind), fmap(*fields)))))


CLIENT = array(text("NodeId"), node_id(None))
MEMBER = array(text("Record"), record("10.0.0.1:7000", types=["app:Counter"]))
MESSAGE_ID = fmap(("origin", node_id("10.0.0.2:7000", OTHER)), ("sequence", uint(7)))

SEEDS = {
    "client_sync": message(CLIENT, "Sync", ("records", array())),
    "client_ping": message(CLIENT, "Ping"),
    "join": message(MEMBER, "Join"),
    "forward_join": message(MEMBER, "ForwardJoin", ("joiner", node_id("10.0.0.3:7000", OTHER)), ("ttl", uint(6))),
    "neighbor_extra_keys": message(MEMBER, "Neighbor", ("accepted", b"\xc3"), ("ttl", uint(5))) + b"\xc1",
    "shuffle": message(MEMBER, "Shuffle", ("ttl", sint(3)), ("sample", array(node_id("10.0.0.4:7000"), node_id(None))),
                       ("origin", node_id("10.0.0.1:7000"))),
    "shuffle_reply": message(MEMBER, "ShuffleReply", ("sample", array(node_id("10.0.0.5:7000", OTHER)))),
    "gossip": message(MEMBER, "Gossip", ("id", MESSAGE_ID),
                      ("record", record("10.0.0.2:7000", "suspect", 3, ["b:B", "a:A", "a:A"]))),
    "ihave": message(MEMBER, "IHave", ("id", MESSAGE_ID)),
    "graft": message(MEMBER, "Graft", ("id", MESSAGE_ID)),
    "prune": message(MEMBER, "Prune"),
    "sync_reply": message(MEMBER, "SyncReply",
                          ("records", array(record("10.0.0.1:7000"), record("10.0.0.6:7000", "left", 2**40)))),
    "sync_joining": message(MEMBER, "Sync", ("joining", b"\xc3"),
                            ("records", array(record("10.0.0.1:7000")))),
    "record": record("10.0.0.7:7000", "dead", 1, ["m:T"]),
}

