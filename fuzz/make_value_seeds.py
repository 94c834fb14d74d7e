"""Seeds of value_reader_fuzz: payloads of the schemas the target compiles.

The first byte of a seed picks the schema (its index in the target's list,
times two, plus one for the canonical compilation, shifted left once) and
sets the low bit for the message form, where a dataclass root is tagged with
its name; make_corpus.py writes them into fuzz/corpus/value_reader/.
"""
import struct

from make_corpus import NIL, array, binary, fmap, sint, text, uint

TRUE = b"\xc3"
MIXED, TREE, DEEP, POINT_OR_LINE, MAPPING, TREE_REF = range(6)


def config(schema, canonical=False, message=False):
    return bytes([((2 * schema + canonical) << 1) | message])


def f64(value):
    return b"\xcb" + struct.pack(">d", value)


def map16(*pairs):
    return b"\xde" + struct.pack(">H", len(pairs)) + b"".join(text(key) + value for key, value in pairs)


def point(x, y):
    return fmap(("x", sint(x)), ("y", sint(y)))


def tree(value, *kids):
    return fmap(("value", text(value)), ("kids", array(*kids)))


MIXED_VALUE = map16(
    ("a", sint(-5)),
    ("b", text("text")),
    ("c", array(point(1, 2), point(-3, 1 << 40))),
    ("d", array(array(text("one"), f64(1.0)), array(text("two"), f64(2.5)))),
    ("e", array(text("x"))),
    ("f", array(uint(1_700_000_000_000_000), sint(-3600))),
    ("g", binary(bytes(range(16)))),
    ("h", text("GREEN")),
    ("i", array(text("Line"), fmap(("start", point(0, 0)), ("end", point(1, 1))))),
    ("k", binary(b"\x00\xff")),
    ("l", text("-1.50E+3")),
    ("m", sint(-1)),
    ("n", array(uint(3_723_000_004), sint(0))),
    ("o", sint(-1)),
    ("p", text("/a/b")),
    ("q", TRUE),
    ("r", array(text("e"), text("shop:Cart"), text("k1"))),
    ("s", binary(b"\x07")),
)

SEEDS = {
    "mixed": config(MIXED) + MIXED_VALUE,
    "mixed_message": config(MIXED, message=True) + array(text("Mixed"), MIXED_VALUE),
    "tree_canonical": config(TREE, canonical=True) + tree("a", tree("b"), tree("c", tree("d"))),
    "tree_message": config(TREE, message=True) + array(text("Tree"), tree("root")),
    "deep": config(DEEP) + b"\x91" * 200 + b"\x92\x01\x90",
    "point": config(POINT_OR_LINE) + array(text("Point"), point(3, 4)),
    "line": config(POINT_OR_LINE, canonical=True) + array(
        text("Line"), fmap(("start", point(1, 0)), ("end", point(2, 0)))),
    "mapping": config(MAPPING) + array(
        array(text("b"), array(f64(0.5), NIL)), array(text("a"), array())),
    "mapping_canonical": config(MAPPING, canonical=True) + array(array(text("k"), array(NIL))),
    "ref_entity": config(TREE_REF) + array(text("e"), text("m:Box"), text("k")),
    "ref_reply": config(TREE_REF, message=True) + array(
        text("r"), text("h:1"), binary(bytes(range(16))), uint(7)),
    "ref_nobody": config(TREE_REF) + NIL,
    # A time of nearly the smallest 64-bit count of microseconds, which once
    # overflowed the reader's remainder; the map's damaged end follows it.
    "time_smallest": config(MIXED) + b"\xde\x00\x12" + text("b") + text("text") + text("n")
    + array(sint(-(1 << 63) + 0xF9), sint(-1)) + b"\x00\x00\x00",
}
