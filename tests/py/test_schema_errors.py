"""Refusals of the schema compiler, writer and reader, with their exact texts."""

import asyncio
import dataclasses
import datetime
import decimal
import pathlib
import typing
import uuid
from collections.abc import Callable, Mapping
from typing import Annotated, Literal, Optional

import pytest

import quorl
from quorl import Opaque, Ref, SchemaError
from schema_types import (
    Color,
    ComplexCodec,
    Cplx,
    DefaultedPoint,
    Grows,
    HoldsList,
    HoldsMutable,
    Line,
    Loose,
    Mutable,
    Nest,
    Perm,
    Point,
    SelfLoop,
    SelfUnion,
    Unresolved,
    Wrapper,
)

RECURSIVE = "a recursive type refers to itself outside of a container or dataclass"


@pytest.fixture(scope="module")
def system():
    return quorl.ActorSystem()


def h(text):
    return bytes.fromhex(text)


@dataclasses.dataclass(frozen=True)
class Generic[T]:
    item: T


@dataclasses.dataclass(frozen=True)
class Other:
    x: int


OtherPoint = dataclasses.make_dataclass("Point", [("z", int)], frozen=True)
type SN = str | None


COMPILE_REFUSALS = [
    (list[int], "list[int] is not supported; use tuple[int, ...]"),
    (dict[str, int], "dict[str, int] is not supported; use Mapping[str, int]"),
    (dict[str, Point], "dict[str, Point] is not supported; use Mapping[str, Point]"),
    (set[int], "set[int] is not supported; use frozenset[int]"),
    (list, "list is not supported; use tuple[T, ...]"),
    (dict, "dict is not supported; use Mapping[K, V]"),
    (Optional[list[int]], "list[int] is not supported; use tuple[int, ...]"),
    (tuple, "tuple is not supported"),
    (frozenset, "frozenset is not supported"),
    (Mapping, "Mapping is not supported"),
    (Ref, "Ref is not supported"),
    (pathlib.PosixPath, "PosixPath is not supported"),
    (Perm, "Perm is not supported; use a frozenset of an Enum"),
    (frozenset[Perm], "Perm is not supported; use a frozenset of an Enum"),
    (complex, "complex is not supported"),
    (typing.Any, "Any is not supported"),
    (Callable[[int], str], "Callable[[<class 'int'>], str] is not supported"),
    (Literal[None], "typing.Literal[None] is not supported; use literals of str, int or bool"),
    (Literal[b"x"], "typing.Literal[b'x'] is not supported; use literals of str, int or bool"),
    (Annotated[int, ComplexCodec, ComplexCodec], "int has more than one Opaque"),
    (HoldsList, "HoldsList.x: list[int] is not supported; use tuple[int, ...]"),
    (Wrapper, "Wrapper.p.x: list[int] is not supported; use tuple[int, ...]"),
    (HoldsMutable, "HoldsMutable.inner: Mutable is not supported; use @dataclass(frozen=True)"),
    (Mutable, "Mutable is not supported; use @dataclass(frozen=True)"),
    (Generic, "Generic.item: T has no value"),
    (Unresolved, "Unresolved: name 'DoesNotExist' is not defined"),
    (str | decimal.Decimal, "str | Decimal is ambiguous: str and Decimal have the same structure"),
    (
        Literal["a"] | str,
        "typing.Literal['a'] | str is ambiguous: typing.Literal['a'] and str have the same structure",
    ),
    (
        tuple[int, ...] | frozenset[int],
        "tuple[int, ...] | frozenset[int] is ambiguous: tuple[int, ...] and frozenset[int] have the "
        "same structure",
    ),
    (
        Point | tuple[int, ...],
        "Point | tuple[int, ...] is ambiguous: tuple[int, ...] and the dataclasses have the same "
        "structure",
    ),
    (
        Point | Mapping[str, int],
        "Point | Mapping[str, int] is ambiguous: Mapping[str, int] and the dataclasses have the "
        "same structure",
    ),
    (Point | OtherPoint, "Point | Point is ambiguous: two dataclasses named Point"),
    (
        Generic[int] | Generic[str],
        "Generic[int] | Generic[str] is ambiguous: two dataclasses named Generic",
    ),
    (SelfLoop, RECURSIVE),
    (SelfUnion, RECURSIVE),
]


@pytest.mark.parametrize("annotation, message", COMPILE_REFUSALS, ids=repr)
def test_compile_refusals(system, annotation, message):
    with pytest.raises(SchemaError) as raised:
        system._schema(annotation)
    assert str(raised.value) == message


def test_a_refusal_inside_a_field_names_the_path_from_the_root(system):
    @dataclasses.dataclass(frozen=True)
    class Outer:
        inner: Mutable

    with pytest.raises(SchemaError) as raised:
        system._schema(Outer)
    assert str(raised.value).endswith("Outer.inner: Mutable is not supported; use @dataclass(frozen=True)")


COMPILES = [
    int | str,
    int | None,
    int | float,
    bool | int,
    Point | Line,
    Point | None,
    int | Annotated[str, "doc"],
    int | SN,
    Annotated[int, "doc"],
    Annotated[Point, ComplexCodec],
    Ref[Point],
    Ref[int],
    tuple[()],
    Color,
    pathlib.Path,
    pathlib.PureWindowsPath,
    typing.Mapping[str, int],
    typing.Never,
]


@pytest.mark.parametrize("annotation", COMPILES, ids=repr)
def test_accepted_annotations(system, annotation):
    assert isinstance(system._schema(annotation), quorl.Schema)


def test_union_flattening_follows_aliases_and_drops_plain_annotated(system):
    schema = system._schema(int | SN)
    assert system._decode(schema, system._encode(schema, None)) is None
    assert system._decode(schema, system._encode(schema, "s")) == "s"
    assert system._decode(schema, system._encode(schema, 3)) == 3


def test_an_undecorated_subclass_of_a_frozen_dataclass_is_the_interpreters_key_error(system):
    class Plain(Point):
        pass

    with pytest.raises(KeyError, match="__dataclass_params__"):
        system._schema(Plain)


def test_expansions_without_end_stop(system):
    for annotation in (Nest[int], Grows[int]):
        with pytest.raises(RecursionError):
            system._schema(annotation)


def long_union_of_aliases():
    alias = int
    for i in range(15_000):
        alias = typing.TypeAliasType(f"A{i}", bytes | alias)
    return str | alias


def long_chain_of_bases():
    base = type("B0", (), {})
    for i in range(20_000):
        base = type(f"B{i + 1}", (), {"__orig_bases__": (base,)})

    @dataclasses.dataclass(frozen=True)
    class Top:
        x: int

    Top.__orig_bases__ = (base,)
    return Top


@pytest.mark.parametrize("build", [long_union_of_aliases, long_chain_of_bases])
def test_walks_that_nest_without_bound_end_in_recursion_error(system, build):
    with pytest.raises(RecursionError, match="^the annotation nests deeper than 300 levels"):
        system._schema(build())


def test_a_class_among_its_own_bases_is_refused(system):
    @dataclasses.dataclass(frozen=True)
    class Itself:
        x: int

    Itself.__orig_bases__ = (Itself,)
    with pytest.raises(SchemaError, match=r"\.Itself is among its own base classes$"):
        system._schema(Itself)


def test_python_errors_of_compilation_pass_unchanged(system):
    with pytest.raises(OverflowError):
        system._schema(Literal[2**70])


# (annotation, value, message)
WRITE_REFUSALS = [
    (bool, 1, "expected bool, got int"),
    (int, "1", "expected int, got str"),
    (int, 1.0, "expected int, got float"),
    (float, 10**400, "expected float, got int"),
    (int, 2**64, "int does not fit in 64 bits: 18446744073709551616"),
    (int, -(2**63) - 1, "int does not fit in 64 bits: -9223372036854775809"),
    (int, 2**300, "int does not fit in 64 bits: an int of 301 bits"),
    (float, "1", "expected float, got str"),
    (str, b"x", "expected str, got bytes"),
    (bytes, "x", "expected bytes, got str"),
    (None, 0, "expected none, got int"),
    (Literal["a", "b"], "c", "expected one of ('a', 'b'), got 'c'"),
    (Literal[1], True, "expected one of (1,), got True"),
    (Literal[True], 1, "expected one of (True,), got 1"),
    (Literal[1], 2**70, "expected one of (1,), got 1180591620717411303424"),
    (
        datetime.datetime,
        datetime.datetime(2024, 1, 1),
        "datetime without time zone: 2024-01-01 00:00:00",
    ),
    (datetime.time, datetime.time(1, 2), "time without time zone: 01:02:00"),
    (datetime.date, datetime.datetime(2024, 1, 1), "expected date, got datetime"),
    (datetime.datetime, datetime.date(2024, 1, 1), "expected datetime, got date"),
    (datetime.timedelta, 1, "expected timedelta, got int"),
    (
        datetime.timedelta,
        datetime.timedelta(days=999999999),
        "timedelta does not fit in 64 bits of microseconds: 999999999 days, 0:00:00",
    ),
    (decimal.Decimal, 1.5, "expected Decimal, got float"),
    (uuid.UUID, "x", "expected UUID, got str"),
    (pathlib.PurePosixPath, "/x", "expected PurePosixPath, got str"),
    (Color, 1, "expected Color, got int"),
    (tuple[int, int, int], (1, 2), "expected tuple of 3, got tuple"),
    (tuple[int, int, int], [1, 2, 3], "expected tuple of 3, got list"),
    (tuple[int, ...], [1], "expected tuple, got list"),
    (tuple[int, ...], (1, "a"), "expected int, got str"),
    (frozenset[int], {1}, "expected frozenset, got set"),
    (Mapping[str, int], [("a", 1)], "expected Mapping, got list"),
    (Mapping[str, int], {"a": "b"}, "expected int, got str"),
    (Point, Point(x="a", y=2), "x: expected int, got str"),
    (Line, Line(Point(1, 2), Point(x="a", y=2)), "end: x: expected int, got str"),
    (Point, Other(1), "expected Point, got Other"),
    (int | str, 1.5, "float is not an alternative of the union"),
    (Ref[int], "ref", "str is not a ref created by a system"),
    *[
        (annotation, quorl.nobody(),
         "nobody is written as nil, which no alternative of the union reads back: add None to the "
         "union, or send a ref that reaches a key")
        for annotation in (Ref[int] | int, str | Ref[int])
    ],
    (typing.Never, None, "no value is expected, got NoneType"),
]


@pytest.mark.parametrize("annotation, value, message", WRITE_REFUSALS, ids=repr)
def test_write_refusals(system, annotation, value, message):
    schema = system._schema(annotation)
    with pytest.raises(SchemaError) as raised:
        system._encode(schema, value)
    assert str(raised.value) == message


def test_the_writer_passes_python_errors_unchanged(system):
    with pytest.raises(UnicodeEncodeError):
        system._encode(system._schema(str), "\ud800")

    def broken(_value):
        raise ValueError("no encoding")

    failing = system._schema(Annotated[int, Opaque(broken, bytes)])
    with pytest.raises(ValueError, match="no encoding"):
        system._encode(failing, 1)
    not_bytes = system._schema(Annotated[int, Opaque(str, bytes)])
    with pytest.raises(SchemaError, match=r"^the encode of int returned str, not bytes$"):
        system._encode(not_bytes, 1)

    @dataclasses.dataclass(frozen=True)
    class Broken:
        x: int

        def __getattribute__(self, name):
            if name == "x":
                raise LookupError("x is gone")
            return object.__getattribute__(self, name)

    with pytest.raises(LookupError, match="x is gone"):
        system._encode(system._schema(Broken), Broken(1))


def test_a_value_that_contains_itself_ends_in_recursion_error(system):
    type Deep = Mapping[str, Deep]
    looped: dict = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        system._encode(system._schema(Deep), looped)


def test_a_tuple_subclass_whose_length_lies_still_writes_a_whole_value(system):
    class Liar(tuple):
        def __len__(self):
            return 5

        def __iter__(self):
            return iter((1, 2))

    data = system._encode(system._schema(tuple[int, ...]), Liar((1, 2)))
    assert data == b"\x92\x01\x02"


# (annotation, payload, message)
READ_REFUSALS = [
    (int, "", "the payload ends in the middle of a value"),
    (Point, "", "the payload ends in the middle of a value"),
    (int, "c1", "msgpack marker 0xc1 is not a value of this library"),
    (int, "d4 00 00", "msgpack marker 0xd4 is not a value of this library"),
    (int, "01 02", "the payload holds more than one value"),
    (int, "a1 61", "expected int, got str"),
    (str, "c0", "expected str, got NoneType"),
    (str, "a1 ff", "a string is not UTF-8"),
    (str, "a3 ed a0 80", "a string is not UTF-8"),
    (bool, "01", "expected bool, got int"),
    (None, "90", "expected none, got list"),
    (bytes, "80", "expected bytes, got dict"),
    (float, "a0", "expected float, got str"),
    (datetime.datetime, "93 00 00 00", "expected datetime, got list"),
    (datetime.datetime, "92 00 a0", "expected datetime, got list"),
    (datetime.datetime, "92 00", "the payload ends in the middle of a value"),
    (datetime.datetime, "92 cf 80 00 00 00 00 00 00 00 00", "expected datetime, got list"),
    (datetime.datetime, "01", "expected datetime, got int"),
    (datetime.time, "c0", "expected time, got NoneType"),
    (datetime.date, "cf 80 00 00 00 00 00 00 00", "expected date, got int"),
    (datetime.timedelta, "a0", "expected timedelta, got str"),
    (decimal.Decimal, "a3 61 62 63", "expected Decimal, got str"),
    (decimal.Decimal, "01", "expected Decimal, got int"),
    (uuid.UUID, "c4 01 00", "expected UUID, got bytes"),
    (uuid.UUID, "a0", "expected UUID, got str"),
    (pathlib.Path, "01", "expected Path, got int"),
    (Color, "a6 50 55 52 50 4c 45", "Color has no member PURPLE"),
    (Color, "01", "expected Color, got int"),
    (Cplx, "a0", "expected complex, got str"),
    (Literal["a", "b"], "a1 78", "expected one of ('a', 'b'), got 'x'"),
    (Literal["a", "b"], "c0", "expected one of ('a', 'b'), got NoneType"),
    (Literal[1], "cf ff ff ff ff ff ff ff ff", "expected one of (1,), got int"),
    (Literal[1], "c1", "msgpack marker 0xc1 is not a value of this library"),
    (tuple[int, ...], "80", "expected tuple, got dict"),
    (frozenset[int], "01", "expected frozenset, got int"),
    (tuple[int, int], "91 01", "expected tuple of 2, got list"),
    (tuple[int, int], "01", "expected tuple of 2, got int"),
    (tuple[int, ...], "95 01", "the payload ends in the middle of a value"),
    (Mapping[str, int], "91 91 01", "expected pair, got list"),
    (Mapping[str, int], "91 01", "expected pair, got int"),
    (Mapping[str, int], "80", "expected Mapping, got dict"),
    (Point, "82 a1 78 01 a1 7a 09", "expected Point, got dict"),
    (Point, "92 a4 4c 69 6e 65 80", "expected Point, got list"),
    (Point, "92 a5 50 6f 69 6e 74 90", "expected Point, got list"),
    (Point, "92 a5 50 6f 69 6e 74", "the payload ends in the middle of a value"),
    (Point, "92 a5 50 6f 69 6e 74 82 a1 78 01 a1 7a 09", "Point.y is missing"),
    (Point, "92 a5 50 6f 69 6e 74 81 a1 78 a1 61", "x: expected int, got str"),
    (Point, "92 a5 50 6f 69 6e 74 81 01 01", "msgpack marker 0x01 is not a value of this library"),
    (
        Line,
        "92 a4 4c 69 6e 65 81 a5 73 74 61 72 74 81 a1 78 a0",
        "start: x: expected int, got str",
    ),
    (Point | Line, "92 a3 46 6f 6f 80", "unknown alternative Foo"),
    (int | str, "80", "map is not an alternative of the union"),
    (Ref[int] | None, "01", "int is not an alternative of the union"),
    (Ref[int] | int, "c0", "none is not an alternative of the union"),
    (Ref[int], "92 a1 65 a1 61", "expected ref, got list"),
    (Ref[int], "93 a1 78 a1 61 a1 62", "expected ref, got list"),
    (Ref[int], "01", "expected ref, got int"),
    (Ref[int], "94 a1 72 01 c4 10" + " 00" * 16 + " 07", "expected ref, got list"),
    (Ref[int], "94 a1 72 c0 c4 0f" + " 00" * 15 + " 07", "expected ref, got list"),
    (
        Ref[int],
        "94 a1 72 c0 c4 10" + " 00" * 16 + " cf ff ff ff ff ff ff ff ff",
        "expected ref, got list",
    ),
    (Ref[int], "94 a1 72 c0 a0 07", "msgpack marker 0xa0 is not a value of this library"),
    (typing.Never, "c0", "no value is expected, got NoneType"),
]


@pytest.mark.parametrize("annotation, payload, message", READ_REFUSALS, ids=repr)
def test_read_refusals(system, annotation, payload, message):
    schema = system._schema(annotation)
    with pytest.raises(SchemaError) as raised:
        system._decode(schema, h(payload))
    assert str(raised.value) == message


def test_a_nobody_ref_inside_a_union_reads_as_none(system):
    schema = system._schema(Ref[int] | None)
    assert system._decode(schema, b"\xc0") is None
    assert system._encode(schema, quorl.nobody()) == b"\xc0"


@pytest.mark.parametrize(
    "annotation, payload",
    [
        (datetime.time, "92 d3 80 00 00 00 00 00 00 f9 ff"),
        (datetime.time, "92 d3 80 00 00 00 00 00 00 00 00"),
        (datetime.time, "92 d3 7f ff ff ff ff ff ff ff 00"),
        (datetime.datetime, "92 d3 80 00 00 00 00 00 00 00 00"),
    ],
)
def test_times_at_the_ends_of_64_bits_are_refused_in_the_classes_words(system, annotation, payload):
    with pytest.raises((ValueError, OverflowError)):
        system._decode(system._schema(annotation), h(payload))


def test_the_reader_passes_python_errors_unchanged(system):
    with pytest.raises(ValueError):
        system._decode(system._schema(datetime.time), h("92 cf 00 00 00 14 1d d7 60 00 00"))
    with pytest.raises(ValueError):
        system._decode(system._schema(datetime.datetime), h("92 00 ce 00 01 51 80"))
    with pytest.raises(OverflowError):
        system._decode(system._schema(datetime.date), h("cf 7f ff ff ff ff ff ff ff"))
    with pytest.raises(TypeError, match="unhashable"):
        system._decode(system._schema(frozenset[Mapping[str, int]]), h("91 90"))


def test_reading_a_time_gives_back_its_wall_clock_fields(system):
    value = system._decode(system._schema(datetime.time), h("92 ce dd e8 78 c4 00"))
    assert value == datetime.time(1, 2, 3, 4, tzinfo=datetime.UTC)
    with pytest.raises(ValueError):
        system._decode(system._schema(datetime.time), h("92 d0 ff 00"))


def test_decode_arguments_are_checked(system):
    with pytest.raises(TypeError, match="data must be bytes, not bytearray"):
        system._decode(system._schema(int), bytearray(b"\x01"))
    with pytest.raises(TypeError, match="schema must be a Schema, not int"):
        system._encode(1, 1)
    assert system._decode(schema=system._schema(int), data=b"\x05") == 5


# A message of a type the key's actor type does not read names the type and what it reads, after
# the schema's own words; a message of the right type whose field does not fit keeps them alone.


@dataclasses.dataclass(frozen=True)
class Join:
    who: str


@dataclasses.dataclass(frozen=True)
class Count:
    reply_to: Ref[int]


class SubJoin(Join):
    pass


MESSAGE_REFUSALS = [
    (Join | Count, "hello", "str is not an alternative of the union: {actor} reads Join | Count"),
    (Join | Count, Other(1), "Other is not an alternative of the union: {actor} reads Join | Count"),
    (Join | Count, SubJoin("ada"), "SubJoin is not an alternative of the union: {actor} reads Join | Count"),
    (Join | Count, Join(3), "who: expected str, got int"),
    (Join, 5, "expected Join, got int: {actor} reads Join"),
    (str | tuple[int, ...], [1], "list is not an alternative of the union: {actor} reads str | tuple[int, ...]"),
    (Mapping[str, Color], {"a": 1}, "expected Color, got int"),
    (
        Literal[1, 2] | Color | Mapping[str, int],
        1.5,
        "float is not an alternative of the union: {actor} reads Literal[1, 2] | Color | Mapping[str, int]",
    ),
]


@pytest.mark.parametrize("messages, sent, message", MESSAGE_REFUSALS, ids=repr)
def test_a_message_the_actor_type_does_not_read_names_the_type_and_what_it_reads(messages, sent, message):
    @quorl.actor(initial=0)
    async def reader(ctx: quorl.Context[int, messages]) -> None:
        async for _ in ctx.inbox:
            pass

    async def main():
        async with quorl.ActorSystem() as system:
            with pytest.raises(SchemaError) as raised:
                system.ref(reader, "k").tell(sent)
            assert str(raised.value) == message.format(actor=reader.name)

    asyncio.run(main())


def test_an_ask_and_a_schedule_of_a_type_the_actor_does_not_read_name_it_too():
    refused = []

    @quorl.actor(initial=0)
    async def user(ctx: quorl.Context[int, Join | Count]) -> None:
        async for message in ctx.inbox:
            try:
                await ctx.schedule("later", datetime.timedelta(seconds=1), None, "hello")
            except SchemaError as error:
                refused.append(str(error))
            message.reply_to.tell(0)

    async def main():
        async with quorl.ActorSystem() as system:
            ref = system.ref(user, "k")
            with pytest.raises(SchemaError) as raised:
                await ref.ask("hello")
            refused.append(str(raised.value))
            await ref.ask(Count(quorl.nobody()))

    asyncio.run(main())
    assert refused == [f"str is not an alternative of the union: {user.name} reads Join | Count"] * 2
