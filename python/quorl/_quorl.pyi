"""The core of quorl: the native module the package wraps.

The types a checker sees. An actor type keeps the state and message types of its body's
`Context[S, M]`; a ref to one of its keys takes its messages (`Ref[M]`), and `ask` answers the
type the message's `reply_to: Ref[T]` names. What returns an `Awaited` at run time is a
coroutine here: `Awaited` registers itself as one.
"""

from collections.abc import AsyncIterable, AsyncIterator, Awaitable, Callable, Coroutine, Generator, Sequence
from datetime import datetime, timedelta
from typing import Any, Final, Generic, Literal, Never, Protocol, Self, TypeAlias, final, overload

from typing_extensions import TypeVar

from ._cluster import Member, NodeId, Placement
from ._events import Event
from ._options import Backoff, Cluster, Compression, Limits, Tls
from ._stats import Activation, Stats

__all__: Final[list[str]]

_S = TypeVar("_S")
_M = TypeVar("_M")
_M_or_none = TypeVar("_M_or_none", default=Never)
_M_contra = TypeVar("_M_contra", contravariant=True)
_T = TypeVar("_T")
_T_contra = TypeVar("_T_contra", contravariant=True)
_X = TypeVar("_X")
_X_co = TypeVar("_X_co", covariant=True)
# ActorSystem and Client can be subscripted, which says nothing of them.
_Unused = TypeVar("_Unused", default=Any)

class SchemaError(TypeError): ...
class NotStarted(Exception): ...
class UnknownActor(Exception): ...
class MailboxFull(Exception): ...
class Unavailable(Exception): ...
class Refused(Exception): ...
class MessageTooLarge(ValueError): ...
class ReentrancyError(Exception): ...
class ActorFailed(Exception):
    actor: str
    key: str
    error: str
    message: str

@final
class Awaited:
    def __await__(self) -> Generator[Any, None, Any]: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> Any: ...
    def send(self, value: Any = None) -> Any: ...
    def throw(self, *raised: Any) -> Any: ...
    def close(self) -> None: ...

class _Askable(Protocol[_T_contra]):
    """A message `ask` can send: its `reply_to` names the type of the answer."""

    @property
    def reply_to(self) -> Ref[_T_contra]: ...

class _Asked(Protocol[_X_co]):
    """What `Ref.ask` returns (an `Awaited` at run time): awaiting it gives the answer, of the
    type that the `reply_to: Ref[T]` of the message `_X_co` names."""

    def __await__(self: _Asked[_Askable[_T]]) -> Generator[Any, None, _T]: ...

# What `actor` decorates: an async function of one `Context[S, M]`.
_Body: TypeAlias = Callable[[Context[_S, _M]], Coroutine[Any, Any, object]]

_WriteLevel: TypeAlias = Literal["one", "majority", "all"]
_OnFull: TypeAlias = Literal["refuse", "wait"]
_Durable: TypeAlias = Literal["write"] | timedelta | None

class _ActorType(Generic[_S, _M]):
    """What Actor and DefaultedActor both show; no such class exists at run time."""

    @property
    def name(self) -> str: ...
    @property
    def body(self) -> _Body[_S, _M]: ...
    @property
    def pinned(self) -> bool: ...
    @property
    def replicas(self) -> int: ...
    @property
    def write(self) -> _WriteLevel: ...
    @property
    def mailbox(self) -> int | None: ...
    @property
    def on_full(self) -> _OnFull: ...
    @property
    def idle_after(self) -> timedelta | None: ...
    @property
    def ask_timeout(self) -> timedelta | None: ...
    @property
    def write_timeout(self) -> timedelta | None: ...
    @property
    def backoff(self) -> Backoff | None: ...
    @property
    def durable(self) -> _Durable: ...

@final
class Actor(_ActorType[_S, _M]):
    def configured(self, name: str, replicas: int, write: str) -> Actor[_S, _M]: ...

@final
class DefaultedActor(_ActorType[_S, _M]):
    @property
    def initial(self) -> _S: ...
    def configured(self, name: str, replicas: int, write: str) -> DefaultedActor[_S, _M]: ...

_AnyActor: TypeAlias = Actor[Any, Any] | DefaultedActor[Any, Any]

class _Store(Protocol):
    """What `store=` must offer: three methods whose calls return awaitables, over the bytes of a
    key's state."""

    def load(self, actor: str, key: str, /) -> Awaitable[tuple[bytes, bytes | None] | None]: ...
    def save(self, actor: str, key: str, version: bytes, state: bytes | None, /) -> Awaitable[object]: ...
    def drop(self, actor: str, key: str, version: bytes, /) -> Awaitable[object]: ...

class ActorSystem(Generic[_Unused]):
    def __new__(
        cls,
        *,
        cluster: Cluster | None = None,
        idle_after: timedelta | None = None,
        backoff: Backoff | None = None,
        ask_timeout: timedelta | None = None,
        write_timeout: timedelta | None = None,
        leave_timeout: timedelta | None = None,
        observer: Callable[[Event], object] | None = None,
        store: _Store | None = None,
        runtime: Runtime | None = None,
    ) -> Self: ...
    def ref(self, actor: Actor[Any, _M] | DefaultedActor[Any, _M], key: str, /, *, initial: Any = None, at: NodeId | Member | str | None = None) -> Ref[_M]: ...
    def placement(self, actor: _AnyActor, key: str, /, *, at: NodeId | Member | str | None = None) -> Coroutine[Any, Any, Placement]: ...
    def release(self, actor: _AnyActor, key: str, /) -> Coroutine[Any, Any, bool]: ...
    def activations(self) -> list[Activation]: ...
    def stats(self) -> Stats: ...
    @property
    def node(self) -> NodeId: ...
    @property
    def members(self) -> list[Member]: ...
    def __aenter__(self) -> Coroutine[Any, Any, Self]: ...
    def __aexit__(self, *exc: object) -> Coroutine[Any, Any, None]: ...
    def _schema(self, annotation: Any) -> Schema: ...
    def _encode(self, schema: Schema, value: Any) -> bytes: ...
    def _decode(self, schema: Schema, data: bytes) -> Any: ...
    def _resolve(self, name: str) -> _AnyActor | None: ...
    def _learn(self, actor: _AnyActor) -> None: ...
    def _fault_node(self) -> None: ...
    def _queued(self, actor: _AnyActor, key: str) -> int | None: ...
    def _chain(self) -> list[str]: ...
    def _cancel(self, actor: _AnyActor, key: str, reply_to: Ref[Any]) -> None: ...
    def _stored(self) -> Coroutine[Any, Any, list[tuple[str, str, bool]]]: ...
    def _writes(self) -> Writes: ...

class Client(Generic[_Unused]):
    def __new__(
        cls,
        *,
        seeds: Sequence[str],
        name: str = "quorl",
        tls: Tls | None = None,
        compression: Compression | None = None,
        address_map: Callable[[str], object] | None = None,
        limits: Limits | None = None,
        ask_timeout: timedelta | None = None,
        sync_every: timedelta | None = None,
        observer: Callable[[Event], object] | None = None,
        runtime: Runtime | None = None,
    ) -> Self: ...
    def ref(self, actor: Actor[Any, _M] | DefaultedActor[Any, _M], key: str, /, *, initial: Any = None, at: NodeId | Member | str | None = None) -> Ref[_M]: ...
    def placement(self, actor: _AnyActor, key: str, /, *, at: NodeId | Member | str | None = None) -> Coroutine[Any, Any, Placement]: ...
    def stats(self) -> Stats: ...
    @property
    def node(self) -> NodeId: ...
    @property
    def members(self) -> list[Member]: ...
    def __aenter__(self) -> Coroutine[Any, Any, Self]: ...
    def __aexit__(self, *_exc: object) -> Coroutine[Any, Any, None]: ...
    def _schema(self, annotation: Any) -> Schema: ...
    def _encode(self, schema: Schema, value: Any) -> bytes: ...
    def _decode(self, schema: Schema, data: bytes) -> Any: ...
    def _resolve(self, name: str) -> _AnyActor | None: ...

@final
class Writes:
    @property
    def payloads(self) -> list[bytes]: ...
    @property
    def fail_on(self) -> bytes | None: ...
    @fail_on.setter
    def fail_on(self, page: bytes | bytearray | list[int] | None) -> None: ...

@final
class Context(Generic[_S, _M_or_none]):
    @property
    def key(self) -> str: ...
    @property
    def state(self) -> State[_S]: ...
    @property
    def inbox(self) -> AsyncIterator[_M_or_none]: ...
    @property
    def self(self) -> Ref[_M_or_none]: ...
    @property
    def system(self) -> ActorSystem: ...
    @property
    def schedules(self) -> dict[str, Schedule[_M_or_none]]: ...
    def schedule(
        self, name: str, delay: timedelta, interval: timedelta | None, message: _M_or_none, /
    ) -> Coroutine[Any, Any, Schedule[_M_or_none]]: ...
    def become(self, behavior: _AnyActor, state: Any = None, /) -> Coroutine[Any, Any, None]: ...
    @overload
    def to_self(
        self,
        work: Awaitable[_M_or_none],
        /,
        *,
        failed: Callable[[BaseException], _M_or_none] | None = None,
    ) -> None: ...
    @overload
    def to_self(
        self,
        work: Awaitable[_T],
        mapper: Callable[[_T], _M_or_none],
        /,
        *,
        failed: Callable[[BaseException], _M_or_none] | None = None,
    ) -> None: ...
    def ask(
        self,
        target: Ref[Any],
        msg: _Askable[_T],
        /,
        mapper: Callable[[_T], _M_or_none],
        *,
        failed: Callable[[BaseException], _M_or_none] | None = None,
    ) -> None: ...
    def merge(self, source: AsyncIterable[_X]) -> AsyncIterator[_M_or_none | _X]: ...

@final
class State(Generic[_S]):
    @property
    def value(self) -> _S: ...
    def set(self, state: _S) -> Coroutine[Any, Any, None]: ...
    def update(self, change: Callable[[_S], _S]) -> Coroutine[Any, Any, _S]: ...
    def delete(self) -> Coroutine[Any, Any, None]: ...

@final
class Schedule(Generic[_M]):
    @property
    def name(self) -> str: ...
    @property
    def message(self) -> _M: ...
    @property
    def interval(self) -> timedelta | None: ...
    @property
    def due(self) -> datetime | None: ...
    def cancel(self) -> Coroutine[Any, Any, None]: ...

@final
class Ref(Generic[_M_contra]):
    def tell(self, msg: _M_contra) -> None: ...
    # The answer's type comes from the message's own `reply_to`, so whatever a caller does
    # with it (`print(await ref.ask(m))`) cannot change what the message is checked against.
    def ask(self, msg: _X) -> _Asked[_X]: ...

@final
class Runtime:
    def __new__(cls, *, threads: int) -> Runtime: ...
    def _tasks(self) -> int: ...

@final
class Schema: ...

@overload
def actor(
    body: _Body[_S, _M],
    /,
    *,
    pinned: bool = False,
    replicas: int | None = None,
    write: _WriteLevel = "majority",
    mailbox: int | None = None,
    on_full: _OnFull = "refuse",
    idle_after: timedelta | None = None,
    ask_timeout: timedelta | None = None,
    write_timeout: timedelta | None = None,
    backoff: Backoff | None = None,
    durable: _Durable = None,
) -> Actor[_S, _M]: ...
@overload
def actor(
    body: _Body[_S, _M],
    /,
    *,
    initial: _S,
    pinned: bool = False,
    replicas: int | None = None,
    write: _WriteLevel = "majority",
    mailbox: int | None = None,
    on_full: _OnFull = "refuse",
    idle_after: timedelta | None = None,
    ask_timeout: timedelta | None = None,
    write_timeout: timedelta | None = None,
    backoff: Backoff | None = None,
    durable: _Durable = None,
) -> DefaultedActor[_S, _M]: ...
@overload
def actor(
    body: None = None,
    /,
    *,
    pinned: bool = False,
    replicas: int | None = None,
    write: _WriteLevel = "majority",
    mailbox: int | None = None,
    on_full: _OnFull = "refuse",
    idle_after: timedelta | None = None,
    ask_timeout: timedelta | None = None,
    write_timeout: timedelta | None = None,
    backoff: Backoff | None = None,
    durable: _Durable = None,
) -> Callable[[_Body[_S, _M]], Actor[_S, _M]]: ...
@overload
def actor(
    body: None = None,
    /,
    *,
    # The state's type is the body's: `initial` is checked against it when a key starts.
    initial: object,
    pinned: bool = False,
    replicas: int | None = None,
    write: _WriteLevel = "majority",
    mailbox: int | None = None,
    on_full: _OnFull = "refuse",
    idle_after: timedelta | None = None,
    ask_timeout: timedelta | None = None,
    write_timeout: timedelta | None = None,
    backoff: Backoff | None = None,
    durable: _Durable = None,
) -> Callable[[_Body[_S, _M]], DefaultedActor[_S, _M]]: ...
def replicas(actor: str, key: str, nodes: Sequence[NodeId], count: int) -> list[NodeId]: ...
def nobody() -> Ref[Any]: ...
