"""The options of actor(...), read and checked before a type is defined."""

from datetime import timedelta

import pytest

from quorl import Backoff, Context, DefaultedActor, actor


async def body(context: Context[int, str]): ...


@pytest.mark.parametrize(
    ("keywords", "error", "message"),
    [
        ({"write": "All"}, ValueError, "write is \"All\", not one of 'one', 'majority', 'all'"),
        ({"write": 'a"\n\x07'}, ValueError, 'write is "a\\"\\n\\u{7}", not one of'),
        ({"write": None}, TypeError, "write must be a str, not NoneType"),
        ({"write": "x\ud800"}, ValueError, 'write is "x\\u{d800}", not one of'),
        ({"on_full": "x\ud800"}, ValueError, 'on_full is "x\\u{d800}", not one of'),
        ({"durable": "x\ud800"}, ValueError, 'durable is "x\\u{d800}", not \'write\''),
        ({"on_full": "drop"}, ValueError, "on_full is \"drop\", not one of 'refuse', 'wait'"),
        ({"on_full": None}, TypeError, "on_full must be a str, not NoneType"),
        ({"pinned": 1}, TypeError, "pinned must be a bool, not int"),
        ({"pinned": None}, TypeError, "pinned must be a bool, not NoneType"),
        ({"replicas": -1}, OverflowError, "replicas is -1"),
        ({"mailbox": -1}, OverflowError, "mailbox is -1"),
        ({"replicas": "3"}, TypeError, "replicas must be an int, not str"),
        (
            {"idle_after": timedelta(seconds=-1)},
            ValueError,
            "idle_after is -1 day, 23:59:59, which is negative",
        ),
        ({"idle_after": 5}, TypeError, "idle_after must be a datetime.timedelta, not int"),
        ({"write_timeout": 5}, TypeError, "write_timeout must be a datetime.timedelta"),
        (
            {"backoff": Backoff(first=timedelta(seconds=-1))},
            ValueError,
            "backoff.first is -1 day, 23:59:59, which is negative",
        ),
        ({"durable": "Write"}, ValueError, "durable is \"Write\", not 'write', a timedelta or None"),
        ({"durable": 3}, TypeError, "durable is 3, not 'write', a timedelta or None"),
        (
            {"durable": timedelta(seconds=-1)},
            ValueError,
            "durable is -1 day, 23:59:59, which is negative",
        ),
        ({"colour": "red"}, TypeError, "actor() got an unexpected keyword argument 'colour'"),
    ],
)
def test_bad_options_fail_with_their_errors(keywords, error, message):
    with pytest.raises(error) as raised:
        actor(body, **keywords)
    assert message in str(raised.value)


def test_options_are_read_in_the_order_of_the_parameters():
    with pytest.raises(TypeError, match="^pinned"):
        actor(pinned=1, write="All", durable=3)
    with pytest.raises(ValueError, match="^write is"):
        actor(on_full="drop", write="All")


def test_a_body_goes_only_by_position():
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        actor(body, body)
    with pytest.raises(TypeError, match="unexpected keyword argument 'body'"):
        actor(body=body)


@pytest.mark.parametrize(
    "keywords",
    [
        {},
        {"initial": 0, "pinned": True, "write": "one", "on_full": "wait", "mailbox": 4},
        {"durable": "write", "idle_after": timedelta(0), "backoff": Backoff()},
        {"durable": timedelta(minutes=1), "replicas": 2**64 - 1},
    ],
)
def test_valid_options_define_the_type_at_once_or_through_the_decorator(keywords):
    defined = actor(body, **keywords)
    decorated = actor(**keywords)(body)
    assert type(defined) is type(decorated)
    assert isinstance(defined, DefaultedActor) == ("initial" in keywords)
    assert defined.name == decorated.name == f"{__name__}:body"
