"""Option values: back-off, compression, transport limits, addresses and clusters."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from datetime import timedelta

__all__ = ["Backoff", "Compression", "Limits", "address", "Cluster", "Overlay", "Tls"]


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


@dataclasses.dataclass(frozen=True, slots=True)
class Tls:
    """TLS 1.3 for the connections of a node: its certificate chain and key (PEM files).

    With `ca` a peer's certificate must lead to one of the authorities in that file;
    without it, to the platform's trusted roots. `require_client_cert` makes the nodes
    that dial this one show a certificate too.
    """

    cert: str
    key: str
    ca: str | None = None
    require_client_cert: bool = False


@dataclasses.dataclass(frozen=True, slots=True)
class Overlay:
    """How the members gossip: the sizes of their views and the periods of their rounds."""

    graft_after: timedelta = timedelta(seconds=0.5)
    shuffle_every: timedelta = timedelta(seconds=30)
    active: int = 5
    passive: int = 30
    join_walk: int = 6
    passive_walk: int = 3


@dataclasses.dataclass(frozen=True, slots=True, kw_only=True)
class Cluster:
    """What an `ActorSystem(cluster=...)` joins as: where it listens and whom it asks first.

    `bind` is the "host:port" the node listens on (port 0 takes a free one); `advertise`
    is the address the others dial when it differs from `bind`'s. A node joins through
    `seeds`, members that already run; with none (or only itself) it starts a cluster of
    its own. `name` keeps clusters apart: nodes of another name refuse the connection.
    `address_map`, when given, is called with each member address before it is dialled
    and answers the address to dial instead.
    """

    bind: str
    seeds: Sequence[str] = ()
    name: str = "quorl"
    advertise: str | None = None
    heartbeat: timedelta = timedelta(seconds=1)
    suspect_after: timedelta = timedelta(seconds=5)
    dead_after: timedelta = timedelta(seconds=10)
    remove_after: timedelta | None = timedelta(seconds=60)
    anti_entropy: timedelta = timedelta(seconds=10)
    overlay: Overlay = Overlay()
    tls: Tls | None = None
    compression: Compression = Compression()
    limits: Limits = Limits()
    address_map: Callable[[str], object] | None = None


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
