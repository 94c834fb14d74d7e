"""What a system reports of itself: activations and statistics."""

from __future__ import annotations

import dataclasses
from datetime import datetime

__all__ = ["Activation", "ActorStats", "Stats"]


@dataclasses.dataclass(frozen=True, slots=True)
class Activation:
    """One active key: its actor type, its key, when it started and how many messages wait."""

    actor: str
    key: str
    started_at: datetime
    mailbox: int


@dataclasses.dataclass(frozen=True, slots=True)
class ActorStats:
    """The activations of one actor type on a node, and the messages waiting for them."""

    activations: int
    queued: int
    largest_mailbox: int


@dataclasses.dataclass(frozen=True, slots=True)
class Stats:
    """What a node counts now."""

    actors: dict[str, ActorStats]
    asks_in_flight: int
    writes_confirmed: int
    writes_failed: int
    connections: int
    bytes_sent: int
    bytes_received: int
    payloads_dropped: int
    """Payloads from peers that did not decode or failed the node's checks."""
