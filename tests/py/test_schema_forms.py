"""The msgpack form of every kind of value a schema writes, and reading it back."""

import dataclasses
import datetime
import decimal
import enum
import pathlib
import uuid
from collections.abc import Mapping
from typing import Annotated, Literal, Never

import msgpack
import pytest

import quorl
from quorl import Ref, nobody
from schema_types import (
    Color,
    Counter,
    Cplx,
    DefaultedPoint,
    Everything,
    Factoried,
    Forest,
    Holder,
    IntHolder,
    IntPair,
    Level,
    Line,
    MaybeStr,
    Node,
    Pair,
    Point,
    Tree,
)

UTC = datetime.UTC


def tz(**offset):
    return datetime.timezone(datetime.timedelta(**offset))


@pytest.fixture(scope="module")
def system():
    return quorl.ActorSystem()


def encode(system, annotation, value):
    return system._encode(system._schema(annotation), value)


def decode(system, annotation, data):
    return system._decode(system._schema(annotation), data)


def h(text):
    return bytes.fromhex(text)


# (annotation, value, bytes written, value read back when it differs)
FORMS = [
    (None, None, "c0"),
    (bool, True, "c3"),
    (bool, False, "c2"),
    (int, 0, "00"),
    (int, 127, "7f"),
    (int, 200, "cc c8"),
    (int, 65535, "cd ff ff"),
    (int, 65536, "ce 00 01 00 00"),
    (int, 2**32, "cf 00 00 00 01 00 00 00 00"),
    (int, 2**64 - 1, "cf ff ff ff ff ff ff ff ff"),
    (int, -1, "ff"),
    (int, -32, "e0"),
    (int, -33, "d0 df"),
    (int, -129, "d1 ff 7f"),
    (int, -(2**63), "d3 80 00 00 00 00 00 00 00"),
    (int, True, "c3"),
    (int, Level.HIGH, "02", 2),
    (float, 1.5, "cb 3f f8 00 00 00 00 00 00"),
    (float, True, "cb 3f f0 00 00 00 00 00 00", 1.0),
    (float, 2, "cb 40 00 00 00 00 00 00 00", 2.0),
    (str, "", "a0"),
    (str, "é", "a2 c3 a9"),
    (str, "a" * 32, "d9 20" + " 61" * 32),
    (bytes, b"", "c4 00"),
    (bytes, b"\x01", "c4 01 01"),
    (Literal["a", 1, True], "a", "a1 61"),
    (Literal["a", 1, True], 1, "01"),
    (Literal["a", 1, True], True, "c3"),
    (datetime.date, datetime.date(1970, 1, 2), "01"),
    (datetime.date, datetime.date(1969, 12, 31), "ff"),
    (datetime.date, datetime.date(2024, 3, 1), "cd 4d 47"),
    (datetime.datetime, datetime.datetime(1970, 1, 1, 2, 0, tzinfo=tz(hours=2)), "92 00 cd 1c 20"),
    (
        datetime.datetime,
        datetime.datetime(2024, 1, 1, 12, 0, tzinfo=tz(hours=-5)),
        "92 cf 00 06 0d e5 4f ef 04 00 d1 b9 b0",
    ),
    (datetime.time, datetime.time(1, 2, 3, 4, tzinfo=UTC), "92 ce dd e8 78 c4 00"),
    (datetime.timedelta, datetime.timedelta(seconds=1), "ce 00 0f 42 40"),
    (datetime.timedelta, datetime.timedelta(microseconds=-1), "ff"),
    (decimal.Decimal, decimal.Decimal("1.50"), "a4 31 2e 35 30"),
    (uuid.UUID, uuid.UUID(int=1), "c4 10" + " 00" * 15 + " 01"),
    (pathlib.PurePosixPath, pathlib.PurePosixPath("/a/b"), "a4 2f 61 2f 62"),
    (Color, Color.GREEN, "a5 47 52 45 45 4e"),
    (Color, Color.CRIMSON, "a3 52 45 44", Color.RED),
    (Level, Level.LOW, "a3 4c 4f 57"),
    (Cplx, 1 + 2j, "c4 07 31 2e 30 2c 32 2e 30"),
    (tuple[int, ...], (), "90"),
    (tuple[int, ...], (1, 2), "92 01 02"),
    (tuple[int, str], (1, "a"), "92 01 a1 61"),
    (tuple[()], (), "90"),
    (frozenset[int], frozenset({1, -1}), "92 01 ff"),
    (frozenset[int], frozenset({3, 1, 2}), "93 01 02 03"),
    (Mapping[str, int], {"b": 1, "a": 2}, "92 92 a1 61 02 92 a1 62 01"),
    (Point, Point(1, 2), "92 a5 50 6f 69 6e 74 82 a1 78 01 a1 79 02"),
    (Ref[Point], nobody(), "c0"),
    (int | None, None, "c0"),
    (int | None, 5, "05"),
    (float | int, 1, "cb 3f f0 00 00 00 00 00 00", 1.0),
    (int | float, 1, "01"),
    (int | Level, Level.HIGH, "a4 48 49 47 48"),
    (Point | Line, Point(1, 2), "92 a5 50 6f 69 6e 74 82 a1 78 01 a1 79 02"),
    (Point | None, None, "c0"),
    (IntPair, (1, 2), "92 01 02"),
    (MaybeStr, "x", "a1 78"),
    (Pair[int], (3, 4), "92 03 04"),
    (IntHolder, IntHolder(5), "92 a9 49 6e 74 48 6f 6c 64 65 72 81 a4 69 74 65 6d 05"),
    (Holder[str], Holder("a"), "92 a6 48 6f 6c 64 65 72 81 a4 69 74 65 6d a1 61"),
    (DefaultedPoint, DefaultedPoint(1), "92 ae 44 65 66 61 75 6c 74 65 64 50 6f 69 6e 74 82 a1 78 01 a1 79 00"),
]


@pytest.mark.parametrize("form", FORMS, ids=lambda form: f"{form[0]!r}-{form[1]!r}")
def test_values_are_written_in_their_form_and_read_back(system, form):
    annotation, value, written, *read = form
    data = encode(system, annotation, value)
    assert data.hex(" ") == written
    # An independent decoder sees one whole, valid value.
    msgpack.unpackb(data, strict_map_key=False)
    back = decode(system, annotation, data)
    expected = read[0] if read else value
    assert back == expected
    assert type(back) is type(expected)


def test_an_entity_ref_is_written_as_e_actor_key(system):
    schema = system._schema(Ref[int])
    ref = system._decode(schema, h("93 a1 65 a9 73 68 6f 70 3a 43 61 72 74 a2 6b 31"))
    assert repr(ref) == "Ref(shop:Cart/k1)"
    assert system._encode(schema, ref).hex(" ") == "93 a1 65 a9 73 68 6f 70 3a 43 61 72 74 a2 6b 31"


def test_a_request_ref_round_trips(system):
    schema = system._schema(Ref[int])
    data = h("94 a1 72 ae 31 32 37 2e 30 2e 30 2e 31 3a 34 30 30 30 c4 10" + " 07" * 16 + " 07")
    ref = system._decode(schema, data)
    assert repr(ref) == "Ref(reply 7 to 127.0.0.1:4000)"
    assert system._encode(schema, ref) == data
    local = system._decode(schema, h("94 a1 72 c0 c4 10" + " 00" * 16 + " 07"))
    assert repr(local) == "Ref(reply 7 to local)"


def test_a_dataclass_message_is_tagged_and_a_dataclass_value_is_a_map(system):
    line = Line(Point(1, 2), Point(3, 4))
    data = encode(system, Line, line)
    assert msgpack.unpackb(data) == ["Line", {"start": {"x": 1, "y": 2}, "end": {"x": 3, "y": 4}}]
    # Inside a ref, a finished dataclass travels tagged.
    assert msgpack.unpackb(encode(system, tuple[Point, ...], (Point(1, 2),))) == [{"x": 1, "y": 2}]


def test_a_recursive_dataclass_round_trips(system):
    tree = Node(1, (Node(2), Node(3, (Node(4),))))
    data = encode(system, Node, tree)
    assert msgpack.unpackb(data)[1]["children"][1]["children"][0] == {"value": 4, "children": []}
    assert decode(system, Node, data) == tree
    generic = Tree(1, (Tree(2),))
    assert decode(system, Tree[int], encode(system, Tree[int], generic)) == generic
    forest = (1, ((2, ()), (3, ())))
    assert decode(system, Forest, encode(system, Forest, forest)) == forest


def test_every_field_is_written_also_a_default(system):
    data = encode(system, Factoried, Factoried())
    assert msgpack.unpackb(data) == ["Factoried", {"items": []}]


def test_collections_round_trip_with_their_types(system):
    value = Everything("n", frozenset({"a", "b"}), {"x": 1.5}, b"\x00", None)
    back = decode(system, Everything, encode(system, Everything, value))
    assert back == value
    assert type(back.tags) is frozenset and type(back.scores) is dict


def test_canonical_order_is_the_order_of_the_encoded_bytes(system):
    # 1 (0x01) before -1 (0xff); pairs by their keys' bytes, whatever the iteration order.
    mapping = {"zz": 1, "b": 2, "a": 3, "y" * 40: 4}
    data = encode(system, Mapping[str, int], mapping)
    pairs = msgpack.unpackb(data)
    assert [key for key, _ in pairs] == ["a", "b", "zz", "y" * 40]
    assert encode(system, frozenset[int], frozenset(range(-40, 40))) == encode(
        system, frozenset[int], frozenset(reversed(range(-40, 40)))
    )


CANONICAL_KEYS = [
    # Keys that differ past the first eight bytes, keys that are prefixes of others, texts
    # beyond one byte of length, and non-ASCII.
    [f"customer-{i:04d}" for i in range(300)] + ["customer-", "customer", "", "é", "z" * 300],
    # Signed and unsigned forms of every width.
    [0, 1, -1, 127, 128, -32, -33, 255, 256, -129, 65535, 65536, -(2**63), 2**64 - 1],
]


@pytest.mark.parametrize("keys", CANONICAL_KEYS, ids=["str", "int"])
def test_canonical_pairs_follow_the_bytes_of_each_pair(system, keys):
    # Any iteration order gives the pairs sorted by their own bytes; a value that is not a
    # plain scalar (a dataclass) is written by the general path within the same order.
    annotation = Mapping[str, Point] if isinstance(keys[0], str) else Mapping[int, Point]
    mapping = {key: Point(i, -i) for i, key in enumerate(reversed(keys))}
    expected = sorted(
        b"\x92" + msgpack.packb(key) + msgpack.packb({"x": point.x, "y": point.y})
        for key, point in mapping.items()
    )
    header = msgpack.packb([None] * len(mapping))[: -len(mapping)]
    for ordered in (mapping, dict(sorted(mapping.items(), key=repr))):
        assert encode(system, annotation, ordered) == header + b"".join(expected)


def test_a_mapping_changed_while_it_is_written_fails_as_its_iteration_would(system):
    counts = {"a": 1, "b": 2}
    grow = quorl.Opaque(lambda n: counts.setdefault(f"k{n}", n) and b"", bytes)
    annotation = Mapping[str, Annotated[int, grow]]
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        encode(system, annotation, counts)


def test_tuples_of_scalar_records_take_any_tuple_and_refuse_the_rest(system):
    class Record(tuple):
        pass

    records = (("a", 1), Record(("b", True)), ("c", Level.HIGH))
    assert msgpack.unpackb(encode(system, tuple[tuple[str, int], ...], records)) == [
        ["a", 1],
        ["b", True],
        ["c", 2],
    ]
    for bad, got in [((("a", 1), ("b", 2, 3)), "tuple"), ((("a", 1), ["b", 2]), "list")]:
        with pytest.raises(quorl.SchemaError, match=f"^expected tuple of 2, got {got}$"):
            encode(system, tuple[tuple[str, int], ...], bad)
    with pytest.raises(quorl.SchemaError, match="^expected int, got str$"):
        encode(system, tuple[tuple[str, int], ...], (("a", "b"),))


def test_the_reader_is_lenient_where_the_writer_is_strict(system):
    # Any integer form, float 32, entries in any order, unknown keys skipped,
    # a later entry winning, defaults for missing fields.
    assert decode(system, int, h("d0 05")) == 5
    assert decode(system, int, h("cd 00 01")) == 1
    assert decode(system, float, h("ca 3f c0 00 00")) == 1.5
    assert decode(system, float, h("05")) == 5.0
    assert decode(system, float, h("c3")) == 1.0
    assert decode(system, float, h("cf ff ff ff ff ff ff ff ff")) == float(2**64 - 1)
    assert decode(system, int, h("c3")) is True
    point = h("92 a5 50 6f 69 6e 74 83 a1 78 01 a2 7a 7a 05 a1 79 02")
    assert decode(system, Point, point) == Point(1, 2)
    later = h("92 a5 50 6f 69 6e 74 83 a1 78 01 a1 79 02 a1 78 09")
    assert decode(system, Point, later) == Point(9, 2)
    # Keys and names in a longer str form than the writer's are the same.
    long_keys = h("92 a5 50 6f 69 6e 74 82 d9 01 78 01 da 00 01 79 02")
    assert decode(system, Point, long_keys) == Point(1, 2)
    long_name = h("92 d9 05 50 6f 69 6e 74 82 a1 78 01 a1 79 02")
    assert decode(system, Point, long_name) == Point(1, 2)
    defaulted = h("92 ae 44 65 66 61 75 6c 74 65 64 50 6f 69 6e 74 82 a1 78 01 a1 7a 09")
    assert decode(system, DefaultedPoint, defaulted) == DefaultedPoint(1, 0)
    assert decode(system, Mapping[str, int], h("92 92 a1 61 01 92 a1 61 02")) == {"a": 2}
    assert decode(system, frozenset[int], h("93 01 01 02")) == frozenset({1, 2})


def test_datetimes_keep_the_instant_and_take_a_fixed_offset(system):
    import zoneinfo

    try:
        paris = zoneinfo.ZoneInfo("Europe/Paris")
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone database")
    summer = datetime.datetime(2024, 7, 1, 12, 30, 15, 123456, tzinfo=paris)
    back = decode(system, datetime.datetime, encode(system, datetime.datetime, summer))
    assert back == summer
    assert back.utcoffset() == datetime.timedelta(hours=2)
    assert back.tzinfo == tz(hours=2)
    before_epoch = datetime.datetime(1900, 5, 6, 7, 8, 9, 10, tzinfo=UTC)
    assert decode(system, datetime.datetime, encode(system, datetime.datetime, before_epoch)) == before_epoch
    t = datetime.time(23, 59, 59, 999999, tzinfo=tz(hours=-3))
    assert decode(system, datetime.time, encode(system, datetime.time, t)) == t


def test_a_time_subclass_with_enormous_fields_is_written_without_overflow(system):
    class Odd(datetime.time):
        @property
        def hour(self):
            return 2**62

    odd = Odd(1, 2, 3, tzinfo=UTC)
    assert isinstance(encode(system, datetime.time, odd), bytes)


def test_state_and_messages_of_a_dataclass_root(system):
    # The message root tags a dataclass; a plain value is its own message.
    assert encode(system, Counter, Counter(3)).hex(" ") == "92 a7 43 6f 75 6e 74 65 72 81 a1 6e 03"
    assert encode(system, int, 3) == b"\x03"


def test_a_schema_is_compiled_afresh_on_every_call(system):
    first, second = system._schema(int), system._schema(int)
    assert first is not second
    assert system._encode(first, 7) == system._encode(second, 7)


def test_never_admits_no_value(system):
    with pytest.raises(quorl.SchemaError, match="^no value is expected, got int$"):
        encode(system, Never, 1)
    with pytest.raises(quorl.SchemaError, match="^no value is expected, got NoneType$"):
        decode(system, Never, b"\xc0")


def test_opaque_alternative_takes_what_no_other_alternative_matches(system):
    annotation = int | Cplx
    assert decode(system, annotation, encode(system, annotation, 3)) == 3
    assert decode(system, annotation, encode(system, annotation, 1j)) == 1j


def test_enum_alternatives_are_tried_first(system):
    class Shade(enum.IntEnum):
        DARK = 1

    assert encode(system, int | Shade, Shade.DARK) == b"\xa4DARK"


def test_dataclass_subclass_is_not_its_base_in_a_union(system):
    @dataclasses.dataclass(frozen=True)
    class SubPoint(Point):
        pass

    with pytest.raises(quorl.SchemaError, match=r"\.SubPoint is not an alternative of the union$"):
        encode(system, Point | None, SubPoint(1, 2))
    # A field that names the base takes the subclass, written as the base.
    assert decode(system, Point, encode(system, Point, SubPoint(1, 2))) == Point(1, 2)


EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)

MOMENTS = [
    datetime.datetime(1, 1, 1, tzinfo=UTC),
    datetime.datetime(1, 1, 1, 5, tzinfo=tz(hours=5)),
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    datetime.datetime(9999, 12, 31, 20, tzinfo=tz(hours=-3)),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    datetime.datetime(2000, 2, 29, 12, tzinfo=tz(hours=13, minutes=45)),
    datetime.datetime(2024, 3, 1, tzinfo=tz(seconds=1, microseconds=500)),
    datetime.datetime(2024, 3, 1, fold=1, tzinfo=tz(hours=-23, minutes=-59)),
]


@pytest.mark.parametrize("moment", MOMENTS, ids=str)
def test_datetimes_are_the_distance_from_the_epoch_and_the_offset(system, moment):
    since = moment - EPOCH
    offset = moment.utcoffset()
    micros = (since.days * 86400 + since.seconds) * 1_000_000 + since.microseconds
    expected = [micros, offset.days * 86400 + offset.seconds]
    data = encode(system, datetime.datetime, moment)
    assert msgpack.unpackb(data) == expected
    zone = datetime.timezone(datetime.timedelta(0, expected[1]))
    rebuilt = (EPOCH + datetime.timedelta(microseconds=micros)).astimezone(zone)
    back = decode(system, datetime.datetime, data)
    assert (back, back.tzinfo, back.fold) == (rebuilt, rebuilt.tzinfo, rebuilt.fold)


def test_a_subclass_of_datetime_and_a_named_zone_are_written_by_subtraction(system):
    class Stamp(datetime.datetime):
        pass

    value = Stamp(2024, 1, 1, tzinfo=tz(hours=1))
    assert msgpack.unpackb(encode(system, datetime.datetime, value)) == [1704063600000000, 3600]


FIRST_MICROSECOND = (datetime.date(1, 1, 1).toordinal() - 719163) * 86_400_000_000
PAST_LAST_DAY = (datetime.date(9999, 12, 31).toordinal() - 719163 + 1) * 86_400_000_000


@pytest.mark.parametrize(
    "micros, offset",
    [
        (FIRST_MICROSECOND - 1, 0),
        (PAST_LAST_DAY, 0),
        (FIRST_MICROSECOND, -3600),
        (PAST_LAST_DAY - 1, 3600),
        (0, 86400),
        (2**63 - 1, 0),
    ],
)
def test_instants_out_of_range_raise_what_the_interpreter_raises(system, micros, offset):
    with pytest.raises(Exception) as expected:
        zone = datetime.timezone(datetime.timedelta(0, offset))
        (EPOCH + datetime.timedelta(microseconds=micros)).astimezone(zone)
    with pytest.raises(type(expected.value)):
        decode(system, datetime.datetime, msgpack.packb([micros, offset]))


def test_uuids_read_as_the_class_makes_them_from_bytes(system):
    for number in (0, 1, 2**64 - 1, 2**64, 2**128 - 1, 0x1234567890ABCDEF1234567890ABCDEF):
        expected = uuid.UUID(int=number)
        data = encode(system, uuid.UUID, expected)
        assert data == b"\xc4\x10" + expected.bytes
        back = decode(system, uuid.UUID, data)
        assert (back, back.is_safe, hash(back), str(back)) == (
            expected,
            uuid.UUID(bytes=expected.bytes).is_safe,
            hash(expected),
            str(expected),
        )


def test_a_uuid_subclass_is_written_from_its_bytes(system):
    class Shown(uuid.UUID):
        @property
        def bytes(self):
            return b"\xff" * 16

    assert encode(system, uuid.UUID, Shown(int=1)) == b"\xc4\x10" + b"\xff" * 16
