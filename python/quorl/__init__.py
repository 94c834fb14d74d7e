"""quorl: a distributed actor framework for asyncio.

An actor type is an async body decorated with `actor(...)`; a type and a key name an
entity, activated on demand on the node that owns the key. An `ActorSystem` hosts keys: in
a cluster (`cluster=`) or, without one, all in this process.
"""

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
    from ._opaque import Opaque
    from ._options import Backoff, Cluster, Compression, Limits, Overlay, Tls, address
    from ._stats import Activation, ActorStats, Stats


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
