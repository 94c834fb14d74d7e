"""What the system reports to its observer, and the observer that logs it."""

from __future__ import annotations

import dataclasses
import logging
from typing import Literal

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


@dataclasses.dataclass(frozen=True, slots=True)
class MemberChanged:
    """A member of the cluster changed status; `previous` is None for a member new to this node."""

    node: NodeId
    status: MemberStatus
    previous: MemberStatus | None

    def __str__(self) -> str:
        was = f" (was {self.previous})" if self.previous else ""
        return f"member {self.node} is {self.status}{was}"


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
        return f"handoff of {self.actor} {self.direction} started"


@dataclasses.dataclass(frozen=True, slots=True)
class HandoffEnded:
    """A handoff ended; `unfinished` names the transfers a leaving node stopped waiting for."""

    actor: str
    direction: Direction
    unfinished: tuple[str, ...] = ()

    def __str__(self) -> str:
        if self.unfinished:
            return f"handoff of {self.actor} out ended unfinished: {', '.join(self.unfinished)}"
        return f"handoff of {self.actor} {self.direction} ended"


@dataclasses.dataclass(frozen=True, slots=True)
class ConnectionLost:
    """The connection to a node closed."""

    node: NodeId

    def __str__(self) -> str:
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

_LEVELS: dict[type, int] = {
    MemberChanged: logging.INFO,
    ActivationStarted: logging.DEBUG,
    ActivationEnded: logging.DEBUG,
    ActivationFailed: logging.ERROR,
    WriteFailed: logging.WARNING,
    HandoffStarted: logging.INFO,
    HandoffEnded: logging.INFO,
    ConnectionLost: logging.WARNING,
    MessageDropped: logging.WARNING,
}


class LoggingObserver:
    """The default observer: writes each event to a logger ("quorl" unless given one).

    Activations starting and ending are logged at DEBUG, membership and handoffs at INFO,
    lost connections, failed writes and dropped messages at WARNING, and failing bodies at
    ERROR with their traceback. A system asks `wants` once, when it starts, so the kinds
    whose level the logger does not show then are never sent to it.
    """

    __slots__ = ("logger",)

    def __init__(self, logger: logging.Logger | None = None) -> None:
        self.logger = logger if logger is not None else logging.getLogger("quorl")

    def wants(self, kind: type) -> bool:
        return self.logger.isEnabledFor(_LEVELS.get(kind, logging.INFO))

    def __call__(self, event: Event) -> None:
        level = _LEVELS.get(type(event), logging.INFO)
        if isinstance(event, ActivationFailed):
            self.logger.log(level, "%s", event, exc_info=event.error)
        else:
            self.logger.log(level, "%s", event)
