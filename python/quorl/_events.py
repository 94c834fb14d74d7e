"""What the system reports to its observer, and the observer that logs it."""

from __future__ import annotations

import dataclasses
import logging
from typing import Literal

from . import _log  # noqa: F401 (gives the package's logger its NullHandler)
from ._cluster import MemberStatus, NodeId

__all__ = [
    "Event",
    "MemberChanged",
    "ActivationStarted",
    "ActivationEnded",
    "ActivationFailed",
    "WriteFailed",
    "HandoffStarted",
    "HandoffEnded",
    "ConnectionLost",
    "MessageDropped",
    "LoggingObserver",
]

Direction = Literal["in", "out"]
_WAY: dict[str, str] = {"in": "to this node", "out": "away from this node"}


@dataclasses.dataclass(frozen=True, slots=True)
class MemberChanged:
    """A member of the cluster changed status; `previous` is None for a member new to this node.

    `unreached` is True for the view of a `Client` that could not reach the member: a "dead"
    `status` or `previous` then says that this client could not reach it, not that the
    cluster declared it dead."""

    node: NodeId
    status: MemberStatus
    previous: MemberStatus | None
    unreached: bool = False

    def _said(self, status: MemberStatus) -> str:
        if status == "dead" and self.unreached:
            return "unreachable from this client"
        return status

    def __str__(self) -> str:
        was = f" (was {self._said(self.previous)})" if self.previous else ""
        if self.status != "left":
            return f"member {self.node} is {self._said(self.status)}{was}"
        if self.previous == "dead" and not self.unreached:
            return f"member {self.node} was removed from the cluster{was}"
        return f"member {self.node} has left the cluster{was}"


@dataclasses.dataclass(frozen=True, slots=True)
class ActivationStarted:
    """A key became active on this node."""

    actor: str
    key: str

    def __str__(self) -> str:
        return f"{self.actor}/{self.key} started"


@dataclasses.dataclass(frozen=True, slots=True)
class ActivationEnded:
    """An active key ended on this node: idle, released, moved or stopped."""

    actor: str
    key: str

    def __str__(self) -> str:
        return f"{self.actor}/{self.key} ended"


@dataclasses.dataclass(frozen=True, slots=True)
class ActivationFailed:
    """The body of a key raised `error`; the key restarts after its back-off."""

    actor: str
    key: str
    error: BaseException

    def __str__(self) -> str:
        return f"{self.actor}/{self.key} raised {type(self.error).__name__}: {self.error}"


@dataclasses.dataclass(frozen=True, slots=True)
class WriteFailed:
    """A write of a key's state ("write") or the read that activates it ("activate") failed."""

    actor: str
    key: str
    kind: Literal["write", "activate"]
    reason: Literal["unavailable", "fenced", "too_large"]
    message: str

    def __str__(self) -> str:
        return f"{self.kind} of {self.actor}/{self.key} failed ({self.reason}): {self.message}"


@dataclasses.dataclass(frozen=True, slots=True)
class HandoffStarted:
    """Keys of an actor type started moving to this node ("in") or away from it ("out")."""

    actor: str
    direction: Direction

    def __str__(self) -> str:
        return f"keys of {self.actor} started moving {_WAY[self.direction]}"


@dataclasses.dataclass(frozen=True, slots=True)
class HandoffEnded:
    """A handoff ended; `unfinished` names the transfers a leaving node stopped waiting for."""

    actor: str
    direction: Direction
    unfinished: tuple[str, ...] = ()

    def __str__(self) -> str:
        if self.unfinished:
            unfinished = ", ".join(self.unfinished)
            return f"keys of {self.actor} stopped moving {_WAY[self.direction]} unfinished: {unfinished}"
        return f"keys of {self.actor} finished moving {_WAY[self.direction]}"


@dataclasses.dataclass(frozen=True, slots=True)
class ConnectionLost:
    """The connection to a node closed."""

    node: NodeId

    def __str__(self) -> str:
        if self.node.address is None:
            return f"connection to a client ({self.node.incarnation}) lost"
        return f"connection to {self.node} lost"


@dataclasses.dataclass(frozen=True, slots=True)
class MessageDropped:
    """A message told to a key was not delivered, for `reason`."""

    actor: str
    key: str
    reason: str

    def __str__(self) -> str:
        return f"message to {self.actor}/{self.key} dropped: {self.reason}"


Event = (
    MemberChanged
    | ActivationStarted
    | ActivationEnded
    | ActivationFailed
    | WriteFailed
    | HandoffStarted
    | HandoffEnded
    | ConnectionLost
    | MessageDropped
)

# Each kind's logger and the highest level it is logged at: `wants` asks the logger about
# that level, and `_level` lowers it for the events that matter less.
_KINDS: dict[type, tuple[str, int]] = {
    MemberChanged: ("quorl.cluster", logging.WARNING),
    ActivationStarted: ("quorl.activation", logging.DEBUG),
    ActivationEnded: ("quorl.activation", logging.DEBUG),
    ActivationFailed: ("quorl.activation", logging.ERROR),
    WriteFailed: ("quorl.state", logging.WARNING),
    HandoffStarted: ("quorl.handoff", logging.INFO),
    HandoffEnded: ("quorl.handoff", logging.WARNING),
    ConnectionLost: ("quorl.node", logging.INFO),
    MessageDropped: ("quorl.delivery", logging.WARNING),
}
_OTHER = ("quorl", logging.INFO)
# How a leaving node's drop begins when no member is left to take the message: the program
# stops its cluster, and that is no fault.
_NO_MEMBER_LEFT = "the node is shutting down and no member is left to take the message"


def _level(event: object) -> int:
    """A member that turns suspect or dead failed; one that joins or leaves did not. A
    handoff that ended with transfers unfinished left keys behind. A lost connection alone
    is no failure: the members' status tells whether its peer failed, or left cleanly; and
    clients come and go as they please. A message dropped by the last members as they leave
    is the program stopping its cluster."""
    if isinstance(event, MemberChanged) and event.status not in ("suspect", "dead"):
        return logging.INFO
    if isinstance(event, HandoffEnded) and not event.unfinished:
        return logging.INFO
    if isinstance(event, ConnectionLost) and event.node.address is None:
        return logging.DEBUG
    if isinstance(event, MessageDropped) and event.reason.startswith(_NO_MEMBER_LEFT):
        return logging.INFO
    return _KINDS.get(type(event), _OTHER)[1]


class LoggingObserver:
    """The default observer: writes each event to the package's loggers, or to `logger`.

    Without a logger, each kind goes to the logger of its area: members to "quorl.cluster",
    activations to "quorl.activation", failed writes to "quorl.state", handoffs to
    "quorl.handoff", dropped messages to "quorl.delivery" and lost connections to
    "quorl.node". Activations starting and ending and lost connections to clients are logged
    at DEBUG; members joining and leaving, handoffs, lost connections to members and messages
    that the last members drop as they leave at INFO; members turning suspect or dead (or
    unreachable from a client), unfinished handoffs, failed writes and other dropped messages
    at WARNING; failing bodies at ERROR with their traceback. A system asks `wants` once, when it starts, so the kinds whose level the
    logger does not show then are never sent to it.
    """

    __slots__ = ("logger",)

    def __init__(self, logger: logging.Logger | None = None) -> None:
        self.logger = logger

    def _logger_of(self, kind: type) -> logging.Logger:
        if self.logger is not None:
            return self.logger
        return logging.getLogger(_KINDS.get(kind, _OTHER)[0])

    def wants(self, kind: type) -> bool:
        return self._logger_of(kind).isEnabledFor(_KINDS.get(kind, _OTHER)[1])

    def __call__(self, event: Event) -> None:
        logger = self._logger_of(type(event))
        if isinstance(event, ActivationFailed):
            logger.log(_level(event), "%s", event, exc_info=event.error)
        else:
            logger.log(_level(event), "%s", event)
