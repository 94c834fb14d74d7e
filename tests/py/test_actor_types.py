"""Actor types: what @actor makes of a body, and the classes that show it."""

import types
import typing
from collections.abc import Mapping
from datetime import timedelta

import pytest

from quorl import Actor, ActorSystem, Backoff, Context, DefaultedActor, SchemaError, _quorl, actor

HERE = __name__


async def plain(context: Context[int, str]): ...


class Holder:
    async def nested(context: Context[int, str]): ...


async def no_messages(context: Context[int]): ...


async def two_parameters(context: Context[int, str], other: int): ...


async def unannotated(context): ...


async def not_a_context(context: int): ...


async def names_nothing(context: "Context[int, Missing]"): ...  # noqa: F821


async def unwritable_state(context: Context[object, str]): ...


async def unwritable_message(context: Context[int, object]): ...


def test_a_type_is_named_after_where_its_body_lives():
    assert actor(plain).name == f"{HERE}:plain"
    assert actor(Holder.nested).name == f"{HERE}:Holder.nested"


@pytest.mark.parametrize(
    ("body", "keywords", "error", "message"),
    [
        # Options are checked before the signature, so a bad body is not what is reported.
        (not_a_context, {"replicas": 0}, ValueError, f"{HERE}:not_a_context: replicas is 0, so the state would live nowhere"),
        (
            plain,
            {"pinned": True, "replicas": 2},
            ValueError,
            f"{HERE}:plain: replicas is 2, and a pinned type keeps its one copy on the node its key names",
        ),
        (plain, {"mailbox": 0}, ValueError, f"{HERE}:plain: mailbox is 0, so every message would be refused"),
        (
            plain,
            {"on_full": "wait"},
            ValueError,
            f"{HERE}:plain: on_full is 'wait', and a mailbox without a bound is never full; set mailbox",
        ),
        (two_parameters, {}, TypeError, f"the parameter of {HERE}:two_parameters must be annotated as Context[S, M]"),
        (unannotated, {}, TypeError, f"the parameter of {HERE}:unannotated must be annotated as Context[S, M]"),
        (not_a_context, {}, TypeError, f"the parameter of {HERE}:not_a_context must be annotated as Context[S, M]"),
        (names_nothing, {}, SchemaError, f"{HERE}:names_nothing: name 'Missing' is not defined"),
        (unwritable_state, {}, SchemaError, "state: object is not supported"),
        (unwritable_message, {}, SchemaError, "message: object is not supported"),
    ],
)
def test_a_definition_that_does_not_hold_fails_with_its_text(body, keywords, error, message):
    with pytest.raises(error) as raised:
        actor(body, **keywords)
    assert str(raised.value) == message
    # The decorator factory reports the same when it meets the body.
    decorator = actor(**keywords)
    with pytest.raises(error) as raised:
        decorator(body)
    assert str(raised.value) == message


def test_options_that_fit_together_define_a_type():
    assert actor(plain, pinned=True).replicas == 1
    assert actor(plain, on_full="wait", mailbox=10).on_full == "wait"
    # A body that reads no messages takes Context[S], which is Context[S, Never].
    assert actor(no_messages).name == f"{HERE}:no_messages"


def test_a_type_without_options_shows_the_defaults():
    shown = actor(plain)
    assert type(shown) is Actor
    assert shown.body is plain
    assert (shown.pinned, shown.replicas, shown.write, shown.mailbox, shown.on_full) == (
        False,
        3,
        "majority",
        None,
        "refuse",
    )
    assert (shown.idle_after, shown.ask_timeout, shown.write_timeout, shown.backoff, shown.durable) == (
        None,
        None,
        None,
        None,
        None,
    )
    assert repr(shown) == f"Actor({HERE}:plain)"


def test_options_read_back_as_they_were_given():
    backoff = Backoff(first=timedelta(seconds=1), limit=timedelta(minutes=1), factor=3.0)
    shown = actor(
        plain,
        write="all",
        mailbox=7,
        idle_after=timedelta(days=2, seconds=3, microseconds=4),
        ask_timeout=timedelta(seconds=20),
        write_timeout=timedelta(0),
        backoff=backoff,
        durable=timedelta(seconds=1.5),
    )
    assert (shown.write, shown.mailbox) == ("all", 7)
    assert shown.idle_after == timedelta(days=2, seconds=3, microseconds=4)
    assert (shown.ask_timeout, shown.write_timeout) == (timedelta(seconds=20), timedelta(0))
    assert shown.backoff == backoff
    assert shown.durable == timedelta(seconds=1, microseconds=500000)
    assert actor(plain, durable="write").durable == "write"


async def loose(context: Context[Mapping[str, int] | int | None, str]): ...


@pytest.mark.parametrize("initial", [None, 0, {"a": 1}])
def test_an_initial_state_makes_a_defaulted_type_that_keeps_the_object(initial):
    for made in (actor(loose, initial=initial), actor(initial=initial)(loose)):
        assert type(made) is DefaultedActor
        assert made.initial is initial
        assert repr(made) == f"DefaultedActor({HERE}:loose)"


def test_configured_copies_the_type_under_another_name():
    original = actor(plain, mailbox=5, durable="write")
    copy = original.configured("quorl.collections:counter_3_one", 3, "one")
    assert type(copy) is Actor
    assert (copy.name, copy.replicas, copy.write) == ("quorl.collections:counter_3_one", 3, "one")
    assert (copy.mailbox, copy.durable, copy.body) == (5, "write", plain)
    assert original.name == f"{HERE}:plain"

    initial = {"a": 1}
    defaulted = actor(loose, initial=initial).configured(name="elsewhere:loose", replicas=1, write="all")
    assert type(defaulted) is DefaultedActor
    assert defaulted.initial is initial


@pytest.mark.parametrize(
    ("options", "arguments", "error", "message"),
    [
        ({}, ("copy:f", 0, "one"), ValueError, "copy:f: replicas is 0, so the state would live nowhere"),
        (
            {"pinned": True},
            ("copy:f", 2, "one"),
            ValueError,
            "copy:f: replicas is 2, and a pinned type keeps its one copy on the node its key names",
        ),
        ({}, ("copy:f", 1, "most"), ValueError, "write is \"most\", not one of 'one', 'majority', 'all'"),
        ({}, ("copy:f", 1, "x\ud800"), ValueError, 'write is "x\\u{d800}", not one of'),
        ({}, ("copy:f", -1, "one"), OverflowError, "replicas is -1"),
        ({}, (3, 1, "one"), TypeError, "name must be a str, not int"),
        ({}, ("copy:f", 1), TypeError, "write"),
    ],
)
def test_configured_refuses_what_a_definition_refuses(options, arguments, error, message):
    with pytest.raises(error) as raised:
        actor(plain, **options).configured(*arguments)
    assert message in str(raised.value)


def test_subscripting_the_generic_classes_gives_aliases():
    for cls in (Actor, DefaultedActor, ActorSystem, _quorl.Client, _quorl.State, _quorl.Schedule):
        alias = cls[int, str]
        assert isinstance(alias, types.GenericAlias)
        assert (typing.get_origin(alias), typing.get_args(alias)) == (cls, (int, str))
        assert typing.get_args(cls[int]) == (int,)
    # A body's context takes one argument for a body that reads no messages.
    assert typing.get_args(Context[int]) == (int, typing.Never)
    assert typing.get_origin(Context[int, str]) is Context


def test_the_decorator_is_a_class_of_its_own_and_no_actor_type():
    decorator = actor(replicas=2)
    assert type(decorator).__name__ == "Decorator"
    assert type(decorator).__module__ == "quorl._quorl"
    assert not hasattr(_quorl, "Decorator")
    # It keeps its options for every body it meets.
    assert decorator(plain).replicas == decorator(body=Holder.nested).replicas == 2
    with pytest.raises(TypeError):
        type(decorator)()
    with pytest.raises(TypeError, match="^Decorator is not an actor type; decorate its body with @actor$"):
        ActorSystem()._learn(decorator)
    with pytest.raises(TypeError, match="^function is not an actor type; decorate its body with @actor$"):
        ActorSystem()._learn(plain)
