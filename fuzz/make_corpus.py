#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, valid input that leads the fuzzer into one reader; the
fuzzer mutates from there. Run it again after changing a seed here, and
commit the files it writes.
"""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def uint(value):
    if value <= 0x7F:
        return bytes([value])
    for marker, fmt, top in ((0xCC, ">B", 0xFF), (0xCD, ">H", 0xFFFF), (0xCE, ">I", 0xFFFFFFFF)):
        if value <= top:
            return bytes([marker]) + struct.pack(fmt, value)
    return b"\xcf" + struct.pack(">Q", value)


def sint(value):
    if value >= 0:
        return uint(value)
    if value >= -32:
        return struct.pack(">b", value)
    for marker, fmt, low in ((0xD0, ">b", -0x80), (0xD1, ">h", -0x8000), (0xD2, ">i", -0x80000000)):
        if value >= low:
            return bytes([marker]) + struct.pack(fmt, value)
    return b"\xd3" + struct.pack(">q", value)


def text(value):
    data = value.encode()
    assert len(data) <= 255
    head = bytes([0xA0 | len(data)]) if len(data) <= 31 else bytes([0xD9, len(data)])
    return head + data


def binary(data):
    assert len(data) <= 0xFFFF
    return bytes([0xC4, len(data)]) + data if len(data) <= 0xFF else b"\xc5" + struct.pack(">H", len(data)) + data


def array(*items):
    assert len(items) <= 15
    return bytes([0x90 | len(items)]) + b"".join(items)


def fmap(*pairs):
    assert len(pairs) <= 15
    return bytes([0x80 | len(pairs)]) + b"".join(text(key) + value for key, value in pairs)


NIL = b"\xc0"
INCARNATION = bytes(range(16))


def schedule(name, message, due, every, *extra):
    return fmap(("name", text(name)), ("message", binary(message)), ("due", sint(due)),
                ("every", NIL if every is None else uint(every)), *extra)


def schedules(*entries):
    return array(text("Schedules"), fmap(("schedules", array(*entries))))


MSG_READER = {
    "entity_ref": array(text("e"), text("chat:Room"), text("lobby")),
    "request_ref": array(text("r"), text("h:1"), binary(INCARNATION), sint(-128)),
    "node_id": fmap(("address", NIL), ("incarnation", binary(INCARNATION))),
    "record": array(text("Point"), fmap(("x", uint(1)), ("y", uint(256)))),
    "nested": array(fmap(("k", array(b"\xcb" + struct.pack(">d", 1.0), b"\xc3"))),
                    b"\xc5\x00\x03abc", b"\xdc\x00\x01" + NIL),
    "schedules": schedules(schedule("tick", b"abc", 1 << 32, None)),
    "schedules_many": schedules(
        schedule("before 1970", b"\xc0", -5_000_000, 1_000_000),
        schedule("every", b"", 0, (1 << 64) - 1, ("extra", array(fmap(("k", array()))))),
        schedule("\u00e9t\u00e9", bytes(300), (1 << 63) - 1, 0)),
    "schedules_repeated": array(text("Schedules"), fmap(
        ("schedules", array(schedule("a", b"x", 1, None))),
        ("other", b"\xc3"),
        ("schedules", array(schedule("b", b"y", -1, 2))))),
}


def main():
    import make_collection_seeds
    import make_membership_seeds
    import make_node_wire_seeds
    import make_stored_state_seeds
    import make_tls_seeds
    import make_value_seeds
    import make_wire_seeds

    channels = {"msg_reader": MSG_READER, "membership_message": make_membership_seeds.SEEDS,
                **make_node_wire_seeds.SEEDS, "tls": make_tls_seeds.SEEDS,
                "value_reader": make_value_seeds.SEEDS, "stored_state": make_stored_state_seeds.SEEDS}
    for target, seeds in channels.items():
        for name, data in seeds.items():
            path = CORPUS / target / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    make_collection_seeds.main()
    make_wire_seeds.main()


if __name__ == "__main__":
    main()
