"""quorl: a distributed actor framework for asyncio.

An actor type is an async body decorated with `actor(...)`; a type and a key name an
entity, activated on demand on the node that owns the key. An `ActorSystem` hosts keys: in
a cluster (`cluster=`) or, without one, all in this process.
"""

__version__ = "0.1.0"

# `X as X` marks each name as this package's own for type checkers.
from ._quorl import (
    Actor as Actor,
    ActorFailed as ActorFailed,
    ActorSystem as ActorSystem,
    Awaited as Awaited,
    Client as Client,
    Context as Context,
    DefaultedActor as DefaultedActor,
    MailboxFull as MailboxFull,
    MessageTooLarge as MessageTooLarge,
    NotStarted as NotStarted,
    ReentrancyError as ReentrancyError,
    Ref as Ref,
    Refused as Refused,
    Runtime as Runtime,
    Schedule as Schedule,
    Schema as Schema,
    SchemaError as SchemaError,
    State as State,
    Unavailable as Unavailable,
    UnknownActor as UnknownActor,
    Writes as Writes,
    actor as actor,
    nobody as nobody,
    replicas as replicas,
)
from ._quorl import __all__ as _core_names
from . import _pickling  # noqa: F401 (registers the exception types with pickle)

# The package's own classes load when a program first asks for one: they pull in dataclasses
# (and with it inspect, ast and dis), typing and logging, which `import quorl` alone should
# not pay for. The module itself asks for them by attribute, like any program.
_LAZY_NAMES = {
    "Member": "_cluster",
    "MemberStatus": "_cluster",
    "NodeId": "_cluster",
    "Placement": "_cluster",
    "ActivationEnded": "_events",
    "ActivationFailed": "_events",
    "ActivationStarted": "_events",
    "ConnectionLost": "_events",
    "Event": "_events",
    "HandoffEnded": "_events",
    "HandoffStarted": "_events",
    "LoggingObserver": "_events",
    "MemberChanged": "_events",
    "MessageDropped": "_events",
    "WriteFailed": "_events",
    "Opaque": "_opaque",
    "Backoff": "_options",
    "Cluster": "_options",
    "Overlay": "_options",
    "Tls": "_options",
    "Compression": "_options",
    "Limits": "_options",
    "address": "_options",
    "Activation": "_stats",
    "ActorStats": "_stats",
    "Stats": "_stats",
}

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._cluster import Member as Member
    from ._cluster import MemberStatus as MemberStatus
    from ._cluster import NodeId as NodeId
    from ._cluster import Placement as Placement
    from ._events import ActivationEnded as ActivationEnded
    from ._events import ActivationFailed as ActivationFailed
    from ._events import ActivationStarted as ActivationStarted
    from ._events import ConnectionLost as ConnectionLost
    from ._events import Event as Event
    from ._events import HandoffEnded as HandoffEnded
    from ._events import HandoffStarted as HandoffStarted
    from ._events import LoggingObserver as LoggingObserver
    from ._events import MemberChanged as MemberChanged
    from ._events import MessageDropped as MessageDropped
    from ._events import WriteFailed as WriteFailed
    from ._opaque import Opaque as Opaque
    from ._options import Backoff as Backoff
    from ._options import Cluster as Cluster
    from ._options import Compression as Compression
    from ._options import Limits as Limits
    from ._options import Overlay as Overlay
    from ._options import Tls as Tls
    from ._options import address as address
    from ._stats import Activation as Activation
    from ._stats import ActorStats as ActorStats
    from ._stats import Stats as Stats


# Hidden from type checkers, which would otherwise take any misspelt name for one of these.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> object:
        module_name = _LAZY_NAMES.get(name)
        if module_name is None:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib import import_module

        value = getattr(import_module(f"{__name__}.{module_name}"), name)
        globals()[name] = value
        return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY_NAMES})


__all__ = [
    *_core_names,
    "Opaque",
    "LoggingObserver",
    "Backoff",
    "address",
    "Compression",
    "Limits",
    "Cluster",
    "Overlay",
    "Tls",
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
