"""Types the schema tests compile, at module level so that get_type_hints resolves them."""

import dataclasses
import enum
from collections.abc import Mapping
from typing import Annotated

from quorl import Opaque, Ref


@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: int


@dataclasses.dataclass(frozen=True)
class DefaultedPoint:
    x: int
    y: int = 0


@dataclasses.dataclass(frozen=True)
class Line:
    start: Point
    end: Point


@dataclasses.dataclass(frozen=True)
class Loose:
    x: int


@dataclasses.dataclass
class Mutable:
    x: int


@dataclasses.dataclass(frozen=True)
class HoldsMutable:
    inner: Mutable


@dataclasses.dataclass(frozen=True)
class HoldsList:
    x: list[int]


@dataclasses.dataclass(frozen=True)
class Wrapper:
    p: HoldsList


@dataclasses.dataclass(frozen=True)
class Node:
    value: int
    children: tuple["Node", ...] = ()


@dataclasses.dataclass(frozen=True)
class Holder[T]:
    item: T


@dataclasses.dataclass(frozen=True)
class IntHolder(Holder[int]):
    pass


@dataclasses.dataclass(frozen=True)
class Tree[T]:
    value: T
    kids: tuple["Tree[T]", ...] = ()


@dataclasses.dataclass(frozen=True)
class Unresolved:
    x: "DoesNotExist"  # noqa: F821


@dataclasses.dataclass(frozen=True)
class Ask:
    question: str
    reply_to: Ref[int]


@dataclasses.dataclass(frozen=True)
class Counter:
    n: int


@dataclasses.dataclass(frozen=True)
class Factoried:
    items: tuple[int, ...] = dataclasses.field(default_factory=tuple)


@dataclasses.dataclass(frozen=True)
class Everything:
    name: str
    tags: frozenset[str]
    scores: Mapping[str, float]
    blob: bytes
    maybe: int | None


class Color(enum.Enum):
    RED = 1
    GREEN = 2
    CRIMSON = 1  # an alias of RED


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Perm(enum.IntFlag):
    R = 4
    W = 2


class Empty(enum.Enum):
    pass


def _encode_complex(value: complex) -> bytes:
    return f"{value.real},{value.imag}".encode()


def _decode_complex(data: bytes) -> complex:
    real, imag = data.decode().split(",")
    return complex(float(real), float(imag))


ComplexCodec = Opaque(_encode_complex, _decode_complex)
Cplx = Annotated[complex, ComplexCodec]

type IntPair = tuple[int, int]
type MaybeStr = str | None
type Forest = tuple[int, tuple[Forest, ...]]
type SelfLoop = SelfLoop
type SelfUnion = int | SelfUnion
type Pair[A] = tuple[A, A]
type Nest[A] = tuple[Nest[tuple[A]], ...]


@dataclasses.dataclass(frozen=True)
class Grows[T]:
    next: "Grows[tuple[T]] | None"
