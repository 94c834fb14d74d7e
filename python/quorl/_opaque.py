"""Opaque: a value stored as the bytes its own codec makes."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from typing import Generic, TypeVar

__all__ = ["Opaque"]

T = TypeVar("T")


@dataclasses.dataclass(frozen=True, slots=True)
class Opaque(Generic[T]):
    """Marks a type, in `Annotated[T, Opaque(encode, decode)]`, as written by its own codec.

    `encode` turns a value into bytes and `decode` turns those bytes back into the value.
    """

    encode: Callable[[T], bytes]
    decode: Callable[[bytes], T]
