"""How the cluster shows itself: node identities, members and placements."""

from __future__ import annotations

import dataclasses
import uuid
from typing import Literal

__all__ = ["NodeId", "Member", "Placement", "MemberStatus"]

MemberStatus = Literal["alive", "leaving", "suspect", "dead", "left"]


@dataclasses.dataclass(frozen=True, slots=True)
class NodeId:
    """One run of one node: its address, and the incarnation it drew when it started.

    A node that restarts at the same address is another NodeId. A client, and a system before
    its node starts, has no address.
    """

    address: str | None
    incarnation: uuid.UUID

    def __str__(self) -> str:
        return f"{self.address or 'no address'} ({self.incarnation})"


@dataclasses.dataclass(frozen=True, slots=True)
class Member:
    """A node as the membership sees it, with the actor types it hosts."""

    node: NodeId
    status: MemberStatus
    types: frozenset[str]


@dataclasses.dataclass(frozen=True, slots=True)
class Placement:
    """Where a key goes: its owner, if one is known, and every node that keeps it."""

    owner: NodeId | None
    nodes: tuple[NodeId, ...]
