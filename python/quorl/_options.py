"""Option values: back-off, compression, transport limits and addresses."""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from datetime import timedelta

__all__ = ["Backoff", "Compression", "Limits", "address"]


@dataclasses.dataclass(frozen=True, slots=True)
class Backoff:
    """Delays between restarts or retries: the first, then each times `factor`, at most `limit`."""

    first: timedelta = timedelta(seconds=0.1)
    limit: timedelta = timedelta(seconds=10)
    factor: float = 2.0


@dataclasses.dataclass(frozen=True, slots=True)
class Compression:
    """The codecs a node offers for its connections, most wanted first.

    `codecs` of None offers "zstd", "lz4" and "zlib" in that order; an empty sequence offers
    none. Frames below `min_bytes` travel uncompressed.
    """

    codecs: Sequence[str] | None = None
    min_bytes: int = 4096


@dataclasses.dataclass(frozen=True, slots=True)
class Limits:
    """Sizes in bytes that both ends of a connection must share.

    `frame` is the most one frame carries, `message` the most one message between two nodes
    takes, and `window` how much a stream may have in flight before its reader takes it.
    """

    frame: int = 262144
    message: int = 4194304
    window: int = 262144


def address(name: str, value: str) -> str:
    """Check that `value`, given as option `name`, is a "host:port" address, and return it.

    The host is a name, an IPv4 address or an IPv6 address in brackets; the port is a
    number from 0 to 65535.
    """
    if not isinstance(value, str):
        raise TypeError(f"{name} holds {value!r}, which is not a str")
    host, colon, port = value.rpartition(":")
    if not colon or not host or not _is_port(port) or not _is_host(host):
        raise ValueError(f"{name} holds {value!r}, which is not a host:port address")
    return value


def _is_port(text: str) -> bool:
    return text.isascii() and text.isdigit() and int(text) <= 65535


def _is_host(text: str) -> bool:
    if text.startswith("[") and text.endswith("]"):
        inner = text[1:-1]
        return bool(inner) and all(c in "0123456789abcdefABCDEF:." for c in inner)
    return text.isprintable() and not any(c in text for c in " /:[]@")
