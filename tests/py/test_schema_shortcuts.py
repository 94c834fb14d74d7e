"""The shortcuts of the writer and reader give what the long ways give.

Fields come from the instance's __dict__ only where getattr would find the same value there; datetimes and times
are taken apart and made from their pickle state only where that matches their attributes and constructor; the
writer's reused buffer serves one write at a time.
"""

import dataclasses
import datetime
import uuid
from typing import Annotated

import msgpack
import pytest

import quorl
from quorl import Opaque
from test_schema_forms import decode, encode


@pytest.fixture(scope="module")
def system():
    return quorl.ActorSystem()


def by_getattr(annotation, value, names):
    """The message form of a dataclass value, its fields read with getattr."""
    return msgpack.packb([annotation.__qualname__, {name: getattr(value, name) for name in names}])


@dataclasses.dataclass(frozen=True)
class Plain:
    a: int
    b: str
    c: int = 7


@dataclasses.dataclass(frozen=True, slots=True)
class Slotted:
    a: int
    b: str
    c: int = 7


@dataclasses.dataclass(frozen=True)
class Intercepted:
    a: int
    b: str
    c: int = 7

    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        return value * 2 if name == "a" else value


@dataclasses.dataclass(frozen=True)
class Fallback:
    a: int
    b: str
    c: int = 7

    def __getattr__(self, name):
        return 40 if name == "a" else "missing"


class Shadow:
    def __get__(self, instance, owner):
        return 99

    def __set__(self, instance, value):
        raise AttributeError("read only")


@dataclasses.dataclass(frozen=True)
class ShadowedBase:
    a: int
    b: str
    c: int = 7


@dataclasses.dataclass(frozen=True)
class Shadowed(ShadowedBase):
    pass


def plain_then_shadowed():
    value = Shadowed(1, "x")
    ShadowedBase.a = Shadow()  # after __init__ stored a in the __dict__
    return value


class Overriding(Plain):
    @property
    def b(self):
        return "from the property"

    @b.setter
    def b(self, value):
        pass


def deleted(name):
    def make():
        value = Plain(1, "x", 3)
        object.__delattr__(value, name)
        return value

    return make


def reordered():
    value = Plain.__new__(Plain)
    for name, item in (("extra", 0), ("c", 3), ("b", "y"), ("a", 2)):
        object.__setattr__(value, name, item)
    return value


def replaced():
    value = Plain(1, "x")
    object.__setattr__(value, "b", "replaced")
    return value


# (case, the annotation, a function making the value)
INSTANCES = [
    ("plain", Plain, lambda: Plain(1, "x")),
    ("slots", Slotted, lambda: Slotted(1, "x")),
    ("__getattribute__", Intercepted, lambda: Intercepted(21, "x")),
    ("__getattr__ for a field missing from the __dict__", Fallback, lambda: deleted_fallback()),
    ("a data descriptor in a base class", Shadowed, plain_then_shadowed),
    ("a subclass with a property", Plain, lambda: Overriding(1, "x")),
    ("a field missing from the __dict__ reads the class default", Plain, deleted("c")),
    ("a field missing from the __dict__ without default", Plain, deleted("a")),
    ("a __dict__ in another order, with another key", Plain, reordered),
    ("a field set again", Plain, replaced),
]


def deleted_fallback():
    value = Fallback(1, "x")
    object.__delattr__(value, "a")
    return value


@pytest.mark.parametrize("case, annotation, make", INSTANCES, ids=[case[0] for case in INSTANCES])
def test_fields_are_what_getattr_gives(system, case, annotation, make):
    value = make()
    names = [field.name for field in dataclasses.fields(annotation)]
    try:
        expected = by_getattr(annotation, value, names)
    except AttributeError as error:
        with pytest.raises(AttributeError, match=str(error)):
            encode(system, annotation, value)
        return
    assert encode(system, annotation, value) == expected


TIMES = [
    datetime.time(0, 0, tzinfo=datetime.UTC),
    datetime.time(23, 59, 59, 999999, tzinfo=datetime.timezone(datetime.timedelta(hours=-23, minutes=-59))),
    datetime.time(12, 30, 15, 250, tzinfo=datetime.timezone(datetime.timedelta(seconds=1, microseconds=5))),
    datetime.time(1, 2, 3, 4, fold=1, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
]


@pytest.mark.parametrize("moment", TIMES, ids=str)
def test_times_are_their_wall_clock_and_offset(system, moment):
    offset = moment.utcoffset()
    micros = ((moment.hour * 60 + moment.minute) * 60 + moment.second) * 1_000_000 + moment.microsecond
    expected = [micros, offset.days * 86400 + offset.seconds]
    data = encode(system, datetime.time, moment)
    assert msgpack.unpackb(data) == expected
    zone = datetime.timezone(datetime.timedelta(0, expected[1]))
    back = decode(system, datetime.time, data)
    rebuilt = moment.replace(tzinfo=zone, fold=0, microsecond=moment.microsecond)
    assert (back, back.tzinfo, back.fold, type(back)) == (rebuilt, zone, 0, datetime.time)


def test_a_time_subclass_and_a_naive_time_take_the_attributes(system):
    class Clock(datetime.time):
        @property
        def hour(self):
            return 5

    assert msgpack.unpackb(encode(system, datetime.time, Clock(1, tzinfo=datetime.UTC))) == [5 * 3600 * 10**6, 0]
    with pytest.raises(quorl.SchemaError, match="^time without time zone: 01:00:00$"):
        encode(system, datetime.time, datetime.time(1))


class BigInt(int):
    def __rshift__(self, other):
        raise AssertionError("the writer shifts only exact ints")

    def to_bytes(self, *args, **kwargs):
        return bytes(range(16))


def test_a_uuid_whose_int_is_a_subclass_is_written_from_its_bytes(system):
    value = uuid.UUID(int=5)
    object.__setattr__(value, "int", BigInt(5))
    assert encode(system, uuid.UUID, value) == b"\xc4\x10" + bytes(range(16))


def test_a_write_inside_a_write_has_a_buffer_of_its_own(system):
    inner = system._schema(tuple[int, ...])

    def nested(value):
        return system._encode(inner, tuple(range(value)))

    @dataclasses.dataclass(frozen=True)
    class Outer:
        head: str
        body: Annotated[int, Opaque(nested, bytes)]
        tail: str

    data = encode(system, Outer, Outer("h" * 40, 20, "t" * 40))
    fields = {"head": "h" * 40, "body": msgpack.packb(list(range(20))), "tail": "t" * 40}
    assert msgpack.unpackb(data) == [Outer.__qualname__, fields]


def test_a_failed_write_leaves_the_buffer_to_the_next(system):
    schema = system._schema(tuple[int, ...])
    with pytest.raises(quorl.SchemaError):
        system._encode(schema, (1, 2, "x"))
    assert system._encode(schema, (3,)) == b"\x91\x03"
    big = tuple(range(300_000))
    assert msgpack.unpackb(system._encode(schema, big)) == list(big)
    assert system._encode(schema, (4,)) == b"\x91\x04"


class Count(int):
    pass


class Ratio(float):
    def __float__(self):
        return 0.25


class Text(str):
    pass


# Scalars in fields are written in place when plain; each must give the bytes, or the failure, of the same
# value written alone under its row.
SCALAR_VALUES = [
    (None, None),
    (None, 0),
    (bool, True),
    (bool, 1),
    (int, 0),
    (int, -33),
    (int, 2**63 - 1),
    (int, 2**63),
    (int, 2**64 - 1),
    (int, 2**64),
    (int, -(2**63)),
    (int, -(2**63) - 1),
    (int, False),
    (int, Count(5)),
    (int, 1.0),
    (float, 1.5),
    (float, float("inf")),
    (float, -0.0),
    (float, True),
    (float, 3),
    (float, 10**400),
    (float, Ratio(2.0)),
    (float, "1"),
    (str, ""),
    (str, "a" * 31),
    (str, "a" * 32),
    (str, "é"),
    (str, "\ud800"),
    (str, Text("t")),
    (str, b"x"),
    (bytes, b"\x00"),
    (bytes, bytearray(b"x")),
]


def holder(annotation):
    """A dataclass whose field `v` holds the annotation, between two fields that keep it away from the end."""
    return dataclasses.make_dataclass(
        "Holder", [("head", str), ("v", annotation), ("tail", str)], frozen=True
    )


def outcome(action):
    try:
        return action()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("annotation, value", SCALAR_VALUES, ids=repr)
def test_scalar_fields_are_written_as_alone(system, annotation, value):
    cls = holder(annotation)
    alone = outcome(lambda: encode(system, annotation, value))
    in_field = outcome(lambda: encode(system, cls, cls("h", value, "t" * 12)))
    if isinstance(alone, bytes):
        head = b"\x92" + msgpack.packb("Holder") + b"\x83"
        assert in_field == head + b"\xa4head\xa1h\xa1v" + alone + b"\xa4tail" + msgpack.packb("t" * 12)
    else:
        kind, message = alone
        assert in_field == (kind, f"v: {message}" if kind is quorl.SchemaError else message)


# Whole scalar payloads read in fields: each must give the value, or the failure, of the same bytes read alone.
SCALAR_PAYLOADS = [
    (None, "c0"),
    (None, "c2"),
    (bool, "c3"),
    (bool, "01"),
    (int, "05"),
    (int, "ff"),
    (int, "d0 05"),
    (int, "cd 00 01"),
    (int, "cf ff ff ff ff ff ff ff ff"),
    (int, "d3 80 00 00 00 00 00 00 00"),
    (int, "c2"),
    (int, "cb 3f f8 00 00 00 00 00 00"),
    (float, "cb 3f f8 00 00 00 00 00 00"),
    (float, "ca 3f c0 00 00"),
    (float, "05"),
    (float, "c3"),
    (float, "a1 78"),
    (str, "a0"),
    (str, "a3 61 62 63"),
    (str, "a2 c3 a9"),
    (str, "a1 ff"),
    (str, "d9 01 78"),
    (str, "c0"),
    (bytes, "c4 01 00"),
]


@pytest.mark.parametrize("annotation, payload", SCALAR_PAYLOADS, ids=repr)
def test_scalar_fields_are_read_as_alone(system, annotation, payload):
    cls = holder(annotation)
    value = bytes.fromhex(payload)
    alone = outcome(lambda: decode(system, annotation, value))
    tail = msgpack.packb("tail") + msgpack.packb("t" * 12)
    # The field before another, far from the end of the payload, and as the last bytes of the payload.
    for fields in (b"\xa1v" + value + tail, tail + b"\xa1v" + value):
        data = b"\x92" + msgpack.packb("Holder") + b"\x83" + msgpack.packb("head") + b"\xa1h" + fields
        read = outcome(lambda: decode(system, cls, data))
        if isinstance(alone, tuple):
            kind, message = alone
            assert read == (kind, f"v: {message}" if kind is quorl.SchemaError else message)
        else:
            assert (read.v, type(read.v)) == (alone, type(alone))
