"""Seeds of stored_state_fuzz: what a store's load answers.

Each seed is a flags byte (bit 0: a state record follows; bit 1: the version is one byte
short), a 32-byte version, then the record ["State", {"pages": [[name, bytes], ...]}], some
with the other fields, repeated names and trailing bytes the reader accepts; make_corpus.py
writes them into fuzz/corpus/stored_state/.
"""
import struct

from make_corpus import INCARNATION, array, binary, fmap, text

VERSION = struct.pack(">Q", 3) + INCARNATION + struct.pack(">Q", 7)


def stored(*pages, extra=()):
    return array(text("State"), fmap(*extra, ("pages", array(*(array(text(n), binary(b)) for n, b in pages)))))


SEEDS = {
    "deletion": b"\x00" + VERSION,
    "one_page": b"\x01" + VERSION + stored((".", b"\x01")),
    "fields": b"\x01" + VERSION + stored(("a", b"\x2a"), ("b", b"\xa3abc"), ("@schedules", b"\x90")),
    "extra_and_repeated": b"\x01" + VERSION + stored(("a", b"1"), ("a", b"2"), extra=(("other", b"\xc3"),)),
    "trailing": b"\x01" + VERSION + stored(("x", bytes(300))) + b"\xc0",
    "short_version": b"\x03" + VERSION[:31] + stored(),
}
