"""Outside bytes never crash the reader: random and mutated payloads, and deep nesting."""

import dataclasses
import datetime
import random
import uuid
from collections.abc import Mapping
from typing import Annotated, Literal

import pytest

import quorl
from quorl import Ref
from schema_types import Color, Cplx, Line, Node, Point

type Deep = tuple[Deep, ...]


@dataclasses.dataclass(frozen=True)
class Mixed:
    a: int
    b: str | None
    c: tuple[Point, ...]
    d: Mapping[str, float]
    e: frozenset[Literal["x", "y"]]
    f: datetime.datetime
    g: uuid.UUID
    h: Color
    i: Ref[Point]
    j: Point | Line | int
    k: bytes


SAMPLE = Mixed(
    a=-5,
    b="text",
    c=(Point(1, 2), Point(-3, 2**40)),
    d={"one": 1.0, "two": 2.5},
    e=frozenset({"x"}),
    f=datetime.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=datetime.UTC),
    g=uuid.UUID(int=12345),
    h=Color.GREEN,
    i=quorl.nobody(),
    j=Line(Point(0, 0), Point(1, 1)),
    k=b"\x00\xff",
)


@pytest.fixture(scope="module")
def system():
    return quorl.ActorSystem()


def read_or_refuse(system, schema, data):
    try:
        system._decode(schema, data)
    except (quorl.SchemaError, ValueError, OverflowError, TypeError, RecursionError):
        pass


@pytest.mark.parametrize(
    "annotation", [Mixed, Node, Deep, Cplx, int | str | None, Mapping[str, tuple[int, ...]]]
)
def test_random_payloads_are_read_or_refused(system, annotation):
    schema = system._schema(annotation)
    generator = random.Random(1234)
    for _ in range(3000):
        data = bytes(generator.randrange(256) for _ in range(generator.randrange(1, 40)))
        read_or_refuse(system, schema, data)


def test_mutated_payloads_are_read_or_refused(system):
    schema = system._schema(Mixed)
    valid = system._encode(schema, SAMPLE)
    assert system._decode(schema, valid) == SAMPLE
    generator = random.Random(99)
    for _ in range(5000):
        data = bytearray(valid)
        for _ in range(generator.randrange(1, 4)):
            choice = generator.randrange(3)
            position = generator.randrange(len(data))
            if choice == 0:
                data[position] = generator.randrange(256)
            elif choice == 1:
                del data[position]
            else:
                data.insert(position, generator.randrange(256))
        read_or_refuse(system, schema, bytes(data))
    for cut in range(len(valid)):
        with pytest.raises(quorl.SchemaError):
            system._decode(schema, valid[:cut])


def test_a_million_nested_arrays_end_in_an_error(system):
    payload = b"\x91" * 1_000_000 + b"\x90"
    with pytest.raises(RecursionError):
        system._decode(system._schema(Deep), payload)
    with pytest.raises(quorl.SchemaError, match="^expected int, got list$"):
        system._decode(system._schema(int), payload)
    # Skipping an unknown field's nested value takes no recursion.
    skipped = b"\x92\xa5Point\x83\xa1x\x01\xa1y\x02\xa1z" + payload
    assert system._decode(system._schema(Point), skipped) == Point(1, 2)


class Box:
    def __init__(self, inner):
        self.inner = inner


def test_hooks_that_read_or_write_again_continue_the_count_of_levels(system):
    def read_again(data):
        return system._decode(schema, data)

    def write_again(box):
        return system._encode(schema, box.inner)

    type Nested = tuple[Nested, ...] | Annotated[int, quorl.Opaque(write_again, read_again)]
    schema = system._schema(Nested)
    # Each hook's bytes nest 400 arrays (800 levels: union, then tuple)
    # before the next hook: few hooks and Python frames, but together far
    # more levels than one read allows.
    payload = b"\x90"
    value = ()
    for _ in range(40):
        payload = b"\x91" * 400 + b"\xc5" + len(payload).to_bytes(2) + payload
        value = Box(value)
        for _ in range(400):
            value = (value,)
    with pytest.raises(RecursionError, match="^the payload nests deeper than 1000 levels$"):
        system._decode(schema, payload)
    with pytest.raises(RecursionError, match="^the value nests deeper than 1000 levels$"):
        system._encode(schema, value)


def test_a_value_nested_beyond_the_limit_is_refused_both_ways(system):
    schema = system._schema(Deep)
    value = ()
    for _ in range(900):
        value = (value,)
    assert system._decode(schema, system._encode(schema, value)) == value
    for _ in range(200):
        value = (value,)
    with pytest.raises(RecursionError):
        system._encode(schema, value)
