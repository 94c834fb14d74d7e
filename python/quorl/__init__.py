"""quorl: a distributed actor framework for asyncio.

An actor type is an async body decorated with `actor(...)`; a type and a key name an
entity, activated on demand on the node that owns the key. An `ActorSystem` hosts keys: in
a cluster (`cluster=`) or, without one, all in this process.
"""

from ._cluster import Member, MemberStatus, NodeId, Placement
from ._events import (
    ActivationEnded,
    ActivationFailed,
    ActivationStarted,
    ConnectionLost,
    Event,
    HandoffEnded,
    HandoffStarted,
    LoggingObserver,
    MemberChanged,
    MessageDropped,
    WriteFailed,
)
from . import _pickling  # noqa: F401 (registers the exception types with pickle)
from ._opaque import Opaque
from ._options import Backoff, Compression, Limits, address
from ._quorl import (
    Actor,
    ActorFailed,
    ActorSystem,
    Awaited,
    Client,
    Context,
    DefaultedActor,
    MailboxFull,
    MessageTooLarge,
    NotStarted,
    ReentrancyError,
    Ref,
    Refused,
    Runtime,
    Schedule,
    Schema,
    SchemaError,
    State,
    Unavailable,
    UnknownActor,
    Writes,
    actor,
    nobody,
    replicas,
)
from ._quorl import __all__ as _core_names
from ._stats import Activation, ActorStats, Stats

__all__ = [
    *_core_names,
    "Opaque",
    "LoggingObserver",
    "Backoff",
    "address",
    "Compression",
    "Limits",
    "NodeId",
    "Member",
    "MemberStatus",
    "Placement",
    "Activation",
    "ActorStats",
    "Stats",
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
]
