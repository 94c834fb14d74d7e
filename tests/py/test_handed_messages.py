"""Messages inside one process: a body receives what a fresh read of the sent value's bytes
would give. A value its schema proves unchanged by that (a frozen dataclass of ints and strs,
say) is handed over as the sender's own object; anything else (a mutable container, a
subclass, a value a hook or a __post_init__ would change, an int where a float is read) is
written and read back, and errors are those of writing it."""

import asyncio
import dataclasses
from collections.abc import Mapping
from typing import Annotated

import pytest
from actor_testing import run, until

from quorl import ActorSystem, Context, Opaque, Ref, actor, nobody

seen: list = []
post_inits: list = []


@pytest.fixture(autouse=True)
def fresh_sinks():
    seen.clear()
    post_inits.clear()


@dataclasses.dataclass(frozen=True)
class Order:
    id: int
    item: str


class SpecialOrder(Order):
    pass


@dataclasses.dataclass(frozen=True)
class Cancel:
    id: int


@dataclasses.dataclass(frozen=True)
class Scalars:
    none: None
    flag: bool
    count: int
    ratio: float
    text: str
    raw: bytes
    numbers: tuple[int, ...]
    pair: tuple[int, str]
    inner: Order


@dataclasses.dataclass(frozen=True)
class Point:
    x: float


@dataclasses.dataclass(frozen=True)
class Basket:
    items: Mapping[str, int]


@dataclasses.dataclass(frozen=True)
class Doubled:
    n: Annotated[int, Opaque(lambda n: str(n * 2).encode(), lambda data: int(data))]


@dataclasses.dataclass(frozen=True)
class Checked:
    id: int

    def __post_init__(self):
        post_inits.append(self.id)


class Count(int):
    pass


class Name(str):
    pass


async def record(ctx) -> None:
    async for message in ctx.inbox:
        seen.append(message)


@actor(initial=0)
async def orders(ctx: Context[int, Order]) -> None:
    await record(ctx)


@actor(initial=0)
async def commands(ctx: Context[int, Order | Cancel]) -> None:
    await record(ctx)


@actor(initial=0)
async def scalars(ctx: Context[int, Scalars]) -> None:
    await record(ctx)


@actor(initial=0)
async def points(ctx: Context[int, Point]) -> None:
    await record(ctx)


@actor(initial=0)
async def baskets(ctx: Context[int, Basket]) -> None:
    await record(ctx)


@actor(initial=0)
async def doubles(ctx: Context[int, Doubled]) -> None:
    await record(ctx)


@actor(initial=0)
async def checks(ctx: Context[int, Checked]) -> None:
    await record(ctx)


@actor(initial=0)
async def pairs(ctx: Context[int, tuple[int, str]]) -> None:
    await record(ctx)


def typed(value):
    """The value with the class of every part: equal only when both are the same classes."""
    if dataclasses.is_dataclass(value):
        fields = dataclasses.fields(value)
        return type(value), tuple(typed(getattr(value, field.name)) for field in fields)
    if isinstance(value, tuple):
        return type(value), tuple(typed(item) for item in value)
    if isinstance(value, dict):
        return type(value), tuple((typed(k), typed(v)) for k, v in value.items())
    return type(value), value


SCALARS = Scalars(None, False, 3, 2.5, "tëxt", b"raw", (1, 2), (4, "x"), Order(1, "o"))


@pytest.mark.parametrize(
    "kind, annotation, sent, handed",
    [
        (orders, Order, Order(1, "book"), True),
        (orders, Order, Order(True, "é ü"), True),
        (commands, Order | Cancel, Cancel(7), True),
        (commands, Order | Cancel, Order(2, "pen"), True),
        (scalars, Scalars, SCALARS, True),
        (points, Point, Point(1.5), True),
        # Read back as something else: the base class, plain ints and strs, a float.
        (orders, Order, SpecialOrder(1, "book"), False),
        (orders, Order, Order(Count(3), Name("x")), False),
        (orders, Order, Order(2**63, "past int64"), False),
        (points, Point, Point(1), False),
        (scalars, Scalars, dataclasses.replace(SCALARS, ratio=2), False),
        (scalars, Scalars, dataclasses.replace(SCALARS, numbers=(1, True, Count(2))), False),
        (scalars, Scalars, dataclasses.replace(SCALARS, inner=SpecialOrder(1, "o")), False),
        # A mutable container, a value a hook changes, a class whose __init__ does more.
        (baskets, Basket, Basket({"a": 1}), False),
        (doubles, Doubled, Doubled(2), False),
        (checks, Checked, Checked(5), False),
    ],
)
def test_a_body_receives_what_a_fresh_read_of_the_bytes_gives(kind, annotation, sent, handed):
    async def main():
        async with ActorSystem() as system:
            schema = system._schema(annotation)
            fresh = system._decode(schema, system._encode(schema, sent))
            system.ref(kind, "k").tell(sent)
            await until(lambda: seen)
            return fresh

    fresh = run(main())
    (received,) = seen
    assert typed(received) == typed(fresh)
    assert (received is sent) == handed


def test_messages_queued_behind_each_other_are_each_read_as_sent():
    # Read one after the other without a wait, as the tuples they are: not as the arguments
    # of the StopIteration that ends each read.
    sent = [(1, "a"), (2, "b"), (3, "c"), (4, "d")]

    async def main():
        async with ActorSystem() as system:
            ref = system.ref(pairs, "k")
            for pair in sent:
                ref.tell(pair)
            await until(lambda: len(seen) == len(sent))

    run(main())
    assert seen == sent
    assert all(type(pair) is tuple for pair in seen)


def test_a_container_changed_after_the_tell_reaches_the_body_as_it_was_sent():
    async def main():
        async with ActorSystem() as system:
            sent = Basket({"a": 1})
            system.ref(baskets, "k").tell(sent)
            sent.items["a"] = 2
            await until(lambda: seen)

    run(main())
    assert seen == [Basket({"a": 1})]


def test_a_value_that_fails_its_schema_is_refused_with_the_writers_error():
    async def main():
        async with ActorSystem() as system:
            refused = [
                (orders, Order, Order(1, "\ud800")),
                (orders, Order, Order("1", "book")),
                (orders, Order, Cancel(1)),
                (orders, Order, "text"),
                (commands, Order | Cancel, SpecialOrder(1, "book")),
                (points, Point, Point("1")),
            ]
            for kind, annotation, wrong in refused:
                with pytest.raises(Exception) as written:
                    system._encode(system._schema(annotation), wrong)
                with pytest.raises(type(written.value)) as told:
                    system.ref(kind, "k").tell(wrong)
                assert str(told.value).startswith(str(written.value))
            system.ref(orders, "k").tell(Order(1, "after"))
            await until(lambda: seen)

    run(main())
    assert seen == [Order(1, "after")]


@dataclasses.dataclass(frozen=True)
class Question:
    text: str
    reply_to: Ref[float]


answers = {"exact": 1.5, "whole": 1, "bad": "no"}


@actor(initial=0)
async def answerer(ctx: Context[int, Question]) -> None:
    async for question in ctx.inbox:
        seen.append(question)
        question.reply_to.tell(answers[question.text])


def test_an_ask_and_its_answer_are_handed_over_as_a_fresh_read_would_give_them():
    async def main():
        async with ActorSystem() as system:
            ref = system.ref(answerer, "k")
            asked = Question("exact", nobody())
            exact = await ref.ask(asked)
            whole = await ref.ask(Question("whole", nobody()))
            with pytest.raises(Exception) as refused:
                await ref.ask(Question("bad", nobody()))
            return asked, exact, whole, refused.value

    asked, exact, whole, refused = run(main())
    received = seen[0]
    assert type(received) is Question and received.text is asked.text
    assert isinstance(received.reply_to, Ref) and received.reply_to != asked.reply_to
    assert exact is answers["exact"]
    assert typed(whole) == (float, 1.0)
    assert "float" in str(refused)
