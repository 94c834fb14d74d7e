"""Built-in collections: actor types whose keys run a native handler instead of a Python body.

Each collection is a namespace holding its messages (frozen dataclasses) and `actor`, its actor
type. A key of such a type keeps its data in its pages and handles one message at a time; it is
reached like any other key::

    async with ActorSystem() as system:
        hits = system.ref(counter.actor, "hits")
        await hits.ask(counter.Add(1))
        print(await hits.ask(counter.Get()))

Every message but `semaphore.Release` is answered, and is sent with `ask`, which fills in its
`reply_to`: `tell` refuses it at once with `TypeError`, whoever tells it, a program or a body.
`semaphore.Release` is the one message sent with `tell`. A message that a collection cannot
handle (a number out of range, a barrier id that is not 16 bytes long) is not answered and
changes nothing: the ask ends with the ask time-out. Replies are sent once the change they report
is written.

`counter_3_majority` (any collection, a count from 1 written without leading zeros, and a level
"one", "all" or "majority") is the collection's type configured with that many replicas and that
write level.

The collections keep bytes; the application chooses how its values become bytes. The queue, the
table and their segments are building blocks: the program maps positions and hashes to keys.
"""

import dataclasses
import re
from typing import Any, TypeAlias, TypeVar, dataclass_transform

from ._quorl import Context, DefaultedActor, Ref, nobody
from ._quorl import actor as _actor

__all__ = [
    "counter",
    "register",
    "entry",
    "queue",
    "queue_segment",
    "table",
    "table_segment",
    "barrier",
    "semaphore",
]

_Message = TypeVar("_Message")


@dataclass_transform(frozen_default=True)
def _message(cls: type[_Message]) -> type[_Message]:
    """A frozen dataclass: the form of every message (and a type checker sees it as one)."""
    return dataclasses.dataclass(frozen=True)(cls)


_NOBODY = nobody()


async def _native(ctx: Context[Any, Any]) -> None:
    raise AssertionError("a collection's key runs its native handler, not a Python body")


class counter:
    """A signed 64-bit integer per key, 0 to begin with; it wraps around at both ends."""

    @_message
    class Add:
        """Adds `delta` to the value; answers None once the new value is stored."""

        delta: int
        reply_to: Ref[None] = _NOBODY

    @_message
    class Reset:
        """Sets the value back to 0; answers None."""

        reply_to: Ref[None] = _NOBODY

    @_message
    class Get:
        """Answers the value."""

        reply_to: Ref[int] = _NOBODY

    @_actor(initial=None)
    async def actor(ctx: Context[None, Add | Reset | Get]) -> None:
        """A counter per key."""
        await _native(ctx)


class register:
    """One optional byte value per key, empty to begin with."""

    @_message
    class Get:
        """Answers the value, or None when the register is empty."""

        reply_to: Ref[bytes | None] = _NOBODY

    @_message
    class Put:
        """Stores `value` (None empties the register); answers None."""

        value: bytes | None
        reply_to: Ref[None] = _NOBODY

    @_message
    class GetAndSet:
        """Stores `value` and answers the value it replaced (None when there was none)."""

        value: bytes | None
        reply_to: Ref[bytes | None] = _NOBODY

    @_message
    class CompareAndSet:
        """Stores `value` only when the register holds `expected` (None: holds nothing), compared
        byte for byte; answers whether it did. An empty value is a value, not None."""

        expected: bytes | None
        value: bytes | None
        reply_to: Ref[bool] = _NOBODY

    @_actor(initial=None)
    async def actor(ctx: Context[None, Get | Put | GetAndSet | CompareAndSet]) -> None:
        """A register per key."""
        await _native(ctx)


class entry:
    """One optional byte value per key, with a generation: a signed 64-bit number, the time in
    microseconds since 1970 when the key was made or last emptied by `Remove`.

    A store into an empty key must name the generation the key takes next (its generation plus
    one), so that a writer that saw an older state of the key cannot fill it again."""

    @_message
    class Get:
        """Answers the value, or None when there is none."""

        reply_to: Ref[bytes | None] = _NOBODY

    @_message
    class Contains:
        """Answers whether the key has a value."""

        reply_to: Ref[bool] = _NOBODY

    @_message
    class Put:
        """Stores `value`. A key with a value takes it whatever `listed` is; an empty key takes
        it only when `listed` is its next generation, which then becomes its generation. Answers
        0 when the value was stored, else the next generation."""

        value: bytes
        listed: int
        reply_to: Ref[int] = _NOBODY

    @_message
    class Remove:
        """Empties the key, which then takes a new generation from the clock; answers whether
        there was a value, and the generation the key had."""

        reply_to: Ref[tuple[bool, int]] = _NOBODY

    @_message
    class Retire:
        """Moves the generation of an empty key forward to `listed`, so that a `Put` must name
        `listed` plus one. Answers `listed` when it moved, the generation when `listed` is not
        above it, and 0 when the key has a value (which stays)."""

        listed: int
        reply_to: Ref[int] = _NOBODY

    @_actor(initial=None)
    async def actor(ctx: Context[None, Get | Contains | Put | Remove | Retire]) -> None:
        """An entry per key."""
        await _native(ctx)


class queue:
    """The head and the tail of a queue spread over `queue_segment` keys: two positions that only
    move forward, 0 to begin with."""

    @_message
    class Advance:
        """Moves the head and the tail forward to the given positions (a position behind the
        stored one changes nothing; the tail is never left behind the head); answers both."""

        head: int = 0
        tail: int = 0
        reply_to: Ref[tuple[int, int]] = _NOBODY

    @_actor(initial=None)
    async def actor(ctx: Context[None, Advance]) -> None:
        """The positions of a queue per key."""
        await _native(ctx)


class queue_segment:
    """A run of byte items of a queue: items are offered at the end and taken from the front.

    A segment takes at most 1024 items and 65536 bytes of items (a single larger item when it is
    empty), and is then sealed: it takes no more. `at` is the segment's position in the queue
    and `index` the queue's key: a segment that holds nothing yet asks the queue for its tail
    first, and one whose position is behind the tail answers as sealed and empty."""

    @_message
    class Offer:
        """Appends `value`; answers whether the segment took it."""

        value: bytes
        at: int
        index: Ref[queue.Advance]
        reply_to: Ref[bool] = _NOBODY

    @_message
    class Take:
        """Takes up to `limit` items from the front; answers them, and whether the segment is
        sealed."""

        limit: int
        at: int
        index: Ref[queue.Advance]
        reply_to: Ref[tuple[tuple[bytes, ...], bool]] = _NOBODY

    @_message
    class Peek:
        """Answers the next item (a tuple of it, or an empty one) and whether the segment is
        sealed; takes nothing."""

        at: int
        index: Ref[queue.Advance]
        reply_to: Ref[tuple[tuple[bytes, ...], bool]] = _NOBODY

    @_message
    class Size:
        """Answers how many items are not taken yet."""

        reply_to: Ref[int] = _NOBODY

    @_message
    class Clear:
        """Removes every item; a sealed segment stays sealed. Answers None."""

        reply_to: Ref[None] = _NOBODY

    @_actor(initial=None)
    async def actor(ctx: Context[None, Offer | Take | Peek | Size | Clear]) -> None:
        """A segment of a queue per key."""
        await _native(ctx)


# A message class named in the annotations of its namespace's other messages is made outside
# the namespace, which their class bodies cannot see, and placed in it by assignment. Its
# qualname is the name it is written under.
@_message
class _SegmentAdopt:
    """Takes `entries`, `modulus`, `id` and `version` as the segment's own when they are newer
    (a larger modulus, or the same with a larger version); sent by a segment that splits.
    Answers None."""

    __qualname__ = "table_segment.Adopt"
    entries: tuple[tuple[bytes, tuple[bytes, ...]], ...]
    modulus: int
    id: int
    version: int
    reply_to: Ref[None] = _NOBODY


class table_segment:
    """A share of a table of byte keys, each with a list of byte values.

    A segment owns the keys whose hash (the first four bytes, big-endian, of the key's 8-byte
    BLAKE2b digest), modulo the segment's modulus, is its id; it starts with modulus 1 and id 0,
    owning every key. A message naming a key the segment does not own is answered None. `over`
    in an answer says that the segment holds more than 512 keys."""

    @_message
    class Add:
        """Adds `value` to the values of `key` unless it is among them; answers (added, over)."""

        key: bytes
        value: bytes
        reply_to: Ref[tuple[bool, bool] | None] = _NOBODY

    @_message
    class Get:
        """Answers the values of `key`, empty when it has none."""

        key: bytes
        reply_to: Ref[tuple[bytes, ...] | None] = _NOBODY

    @_message
    class Remove:
        """Removes `value` from the values of `key`, or every value when `value` is None; answers
        how many values were removed."""

        key: bytes
        value: bytes | None = None
        reply_to: Ref[int | None] = _NOBODY

    @_message
    class List:
        """Lists `key` under `generation`: its values become that one number, unless it is
        listed under a later generation. Answers (listed, over)."""

        key: bytes
        generation: int
        reply_to: Ref[tuple[bool, bool] | None] = _NOBODY

    @_message
    class Unlist:
        """Removes `key` when it is listed under `generation` or an earlier one; answers whether
        it did."""

        key: bytes
        generation: int
        reply_to: Ref[bool | None] = _NOBODY

    @_message
    class Size:
        """Answers the modulus and the number of values of all keys."""

        reply_to: Ref[tuple[int, int]] = _NOBODY

    @_message
    class Clear:
        """Removes every key; answers the modulus and the number of values removed."""

        reply_to: Ref[tuple[int, int]] = _NOBODY

    @_message
    class Scan:
        """Answers the modulus and every entry (key, values) when `position` modulo the modulus
        is the segment's id, else None."""

        position: int
        reply_to: Ref[tuple[int, tuple[tuple[bytes, tuple[bytes, ...]], ...]] | None] = _NOBODY

    Adopt: TypeAlias = _SegmentAdopt

    @_message
    class Split:
        """Hands the keys that `modulus` (the doubled modulus) no longer gives this segment to
        `into`, then keeps the rest under that modulus; sent by the table as it grows. Answers
        None."""

        into: Ref[_SegmentAdopt]
        modulus: int
        reply_to: Ref[None] = _NOBODY

    @_actor(initial=None)
    async def actor(
        ctx: Context[
            None, Add | Get | Remove | List | Unlist | Size | Clear | Scan | Adopt | Split
        ],
    ) -> None:
        """A segment of a table per key."""
        await _native(ctx)


class table:
    """The number of segments of a table grown by linear hashing, 1 to begin with.

    Growing from n to n + 1 segments splits segment n - 2**L (2**L the largest power of two not
    above n) into the new segment n."""

    @_message
    class Segments:
        """Answers the number of segments."""

        reply_to: Ref[int] = _NOBODY

    @_message
    class Grow:
        """When the table still has `seen` segments, asks `split` to split into `into` and then
        counts one more; answers the number of segments."""

        seen: int
        split: Ref[table_segment.Split]
        into: Ref[table_segment.Adopt]
        reply_to: Ref[int] = _NOBODY

    @_actor(initial=None)
    async def actor(ctx: Context[None, Segments | Grow]) -> None:
        """The segment count of a table per key."""
        await _native(ctx)


class barrier:
    """A reusable barrier per key: parties, each named by a 16-byte id, arrive and wait; once as
    many distinct ids wait as an arrival's `parties`, all are answered True at once. An id that
    passed is remembered for 30 seconds."""

    @_message
    class Arrive:
        """Waits until the barrier releases (True) or `until` comes (False); `until` is a time as
        `time.time()` gives it. An id that passed lately is answered True at once."""

        id: bytes
        parties: int
        until: float
        reply_to: Ref[bool] = _NOBODY

    @_message
    class Cancel:
        """Takes the waiting party `id` out, without answering its `Arrive`; answers whether the
        id passed lately."""

        id: bytes
        reply_to: Ref[bool] = _NOBODY

    @_message
    class Waiting:
        """Answers how many parties wait."""

        reply_to: Ref[int] = _NOBODY

    @_actor(initial=None)
    async def actor(ctx: Context[None, Arrive | Cancel | Waiting]) -> None:
        """A barrier per key."""
        await _native(ctx)


# The semaphore's replies, named in the annotations of its messages and so made out here, under
# the names the semaphore writes: a type checker shows an answer by the name its class is made
# under.
@_message
class Acquired:
    """The lease `lease_id` holds its permits."""

    lease_id: str
    token: int


@_message
class Denied:
    """The lease `lease_id` was refused, or waited past its time."""

    lease_id: str


@_message
class Status:
    """The capacity, the permits not held (negative when more are held) and the number of
    waiting requests."""

    capacity: int
    available: int
    waiting: int


_SegmentAdopt.__name__ = "Adopt"


class semaphore:
    """A counting semaphore per key: its permits are handed out as leases, each with a token that
    grows with every grant, and waiting requests are served in their order.

    The capacity is given when the key is made, as the `initial` of its ref::

        pool = system.ref(semaphore.actor, "db", initial=semaphore.Capacity(3))

    It counts only for a key that has nothing stored yet, and stays with the key from then on. A
    key made without it has capacity 0, and refuses every `Acquire`."""

    Acquired = Acquired
    Denied = Denied
    Status = Status

    @_message
    class Capacity:
        """The number of permits of a key, from 0 to 2**63 - 1."""

        capacity: int

        def __post_init__(self) -> None:
            if isinstance(self.capacity, int) and not 0 <= self.capacity < 2**63:
                raise ValueError(
                    f"a semaphore's capacity is from 0 to 2**63 - 1, not {self.capacity}"
                )

    @_message
    class Acquire:
        """Asks for `n` permits for `ttl` seconds under `lease_id` (a new id when None), waiting
        up to `wait` seconds (without limit when None). Answers `Acquired` once granted (at once
        when the lease is held already), `Denied` when `n` is 0 or above the capacity, or when
        the wait ends."""

        n: int
        ttl: float
        lease_id: str | None = None
        wait: float | None = None
        reply_to: Ref[Acquired | Denied] = _NOBODY

    @_message
    class Release:
        """Ends the lease `lease_id` and drops its waiting request; never answered, so send it
        with `tell`."""

        lease_id: str

    @_message
    class Renew:
        """Gives the lease `lease_id` `ttl` more seconds from now; answers whether it was held."""

        lease_id: str
        ttl: float
        reply_to: Ref[bool] = _NOBODY

    @_message
    class Get:
        """Answers the `Status`."""

        reply_to: Ref[Status] = _NOBODY

    @_actor(initial=Capacity(0))
    async def actor(ctx: Context[Capacity, Acquire | Release | Renew | Get]) -> None:
        """A semaphore per key."""
        await _native(ctx)


# One spelling per configured type: the count from 1, without leading zeros, and within 64 bits.
_CONFIGURED = re.compile(
    r"(?P<base>[a-z_]+)_(?P<replicas>[1-9][0-9]{0,19})_(?P<write>one|all|majority)"
)


def __getattr__(name: str) -> DefaultedActor[None, Any]:
    """`counter_3_majority` and its kind: the collection's type with that many replicas and that
    write level, under that name."""
    configured = _CONFIGURED.fullmatch(name)
    if (
        configured is None
        or configured["base"] not in __all__
        or int(configured["replicas"]) >= 2**64
    ):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    base: DefaultedActor[None, Any] = globals()[configured["base"]].actor
    made = base.configured(f"{__name__}:{name}", int(configured["replicas"]), configured["write"])
    globals()[name] = made
    return made
