"""The names the module takes from the package, called as the module calls them."""

import logging
import subprocess
import sys
import uuid
from datetime import UTC, datetime, timedelta

import pytest

import quorl


def test_the_version_is_the_installed_one():
    from importlib.metadata import version

    assert quorl.__version__ == version("quorl")


def test_option_defaults():
    assert quorl.Backoff() == quorl.Backoff(timedelta(seconds=0.1), timedelta(seconds=10), 2.0)
    assert (quorl.Compression().codecs, quorl.Compression().min_bytes) == (None, 4096)
    limits = quorl.Limits()
    assert (limits.frame, limits.message, limits.window) == (262144, 4194304, 262144)


@pytest.mark.parametrize(
    "seed", ["10.0.0.5:7000", "localhost:0", "node-1.example:65535", "[::1]:7000"]
)
def test_address_accepts_host_and_port(seed):
    assert quorl.address("seeds", seed) == seed


@pytest.mark.parametrize(
    "seed", ["10.0.0.5", ":7000", "host:", "host:70a0", "host:65536", "a b:1", "[]:1", "h/x:1"]
)
def test_address_refuses_anything_else(seed):
    with pytest.raises(ValueError, match="^seeds holds .*, which is not a host:port address$"):
        quorl.address("seeds", seed)


def test_address_refuses_a_non_text():
    with pytest.raises(TypeError, match="^seeds holds 7000, which is not a str$"):
        quorl.address("seeds", 7000)


def test_cluster_values_take_the_arguments_the_module_passes():
    node = quorl.NodeId("10.0.0.5:7000", uuid.UUID(bytes=bytes(range(16))))
    client = quorl.NodeId(None, uuid.UUID(bytes=bytes(16)))
    member = quorl.Member(node, "alive", frozenset({"app:Room"}))
    placement = quorl.Placement(None, (node, client))
    assert (member.node, member.status, member.types) == (node, "alive", frozenset({"app:Room"}))
    assert (placement.owner, placement.nodes) == (None, (node, client))
    assert str(node) == "10.0.0.5:7000 (00010203-0405-0607-0809-0a0b0c0d0e0f)"
    assert hash(node) == hash(quorl.NodeId("10.0.0.5:7000", node.incarnation))


def test_statistics_take_the_arguments_the_module_passes():
    started = datetime(2024, 1, 2, tzinfo=UTC)
    assert quorl.Activation("app:Room", "lobby", started, 3).mailbox == 3
    stats = quorl.Stats(
        actors={"app:Room": quorl.ActorStats(3, 7, 5)},
        asks_in_flight=1,
        writes_confirmed=2,
        writes_failed=0,
        connections=0,
        bytes_sent=0,
        bytes_received=0,
        payloads_dropped=0,
    )
    assert stats.actors["app:Room"].largest_mailbox == 5


def test_opaque_keeps_its_codec():
    marker = quorl.Opaque(str.encode, bytes.decode)
    assert marker.decode(marker.encode("x")) == "x"


NODE = quorl.NodeId("h:1", uuid.UUID(int=1))
MEMBER = f"member {NODE}"
CLIENT = quorl.NodeId(None, uuid.UUID(int=2))
EVENTS = [
    (quorl.MemberChanged(NODE, "suspect", "alive"), "cluster", logging.WARNING, f"{MEMBER} is suspect (was alive)"),
    (quorl.MemberChanged(NODE, "dead", "suspect"), "cluster", logging.WARNING, f"{MEMBER} is dead (was suspect)"),
    (quorl.MemberChanged(NODE, "alive", None), "cluster", logging.INFO, f"{MEMBER} is alive"),
    (quorl.MemberChanged(NODE, "left", "leaving"), "cluster", logging.INFO, f"{MEMBER} has left the cluster (was leaving)"),
    (quorl.MemberChanged(NODE, "left", "dead"), "cluster", logging.INFO, f"{MEMBER} was removed from the cluster (was dead)"),
    (
        quorl.MemberChanged(NODE, "dead", "alive", True),
        "cluster",
        logging.WARNING,
        f"{MEMBER} is unreachable from this client (was alive)",
    ),
    (
        quorl.MemberChanged(NODE, "alive", "dead", True),
        "cluster",
        logging.INFO,
        f"{MEMBER} is alive (was unreachable from this client)",
    ),
    (
        quorl.MemberChanged(NODE, "left", "dead", True),
        "cluster",
        logging.INFO,
        f"{MEMBER} has left the cluster (was unreachable from this client)",
    ),
    (quorl.ActivationStarted("app:Room", "k"), "activation", logging.DEBUG, "app:Room/k started"),
    (quorl.ActivationEnded("app:Room", "k"), "activation", logging.DEBUG, "app:Room/k ended"),
    (
        quorl.WriteFailed("app:Room", "k", "write", "fenced", "lost"),
        "state",
        logging.WARNING,
        "write of app:Room/k failed (fenced): lost",
    ),
    (quorl.HandoffStarted("app:Room", "in"), "handoff", logging.INFO, "keys of app:Room started moving to this node"),
    (
        quorl.HandoffEnded("app:Room", "out"),
        "handoff",
        logging.INFO,
        "keys of app:Room finished moving away from this node",
    ),
    (
        quorl.HandoffEnded("app:Room", "out", ("a", "b")),
        "handoff",
        logging.WARNING,
        "keys of app:Room stopped moving away from this node unfinished: a, b",
    ),
    (quorl.ConnectionLost(NODE), "node", logging.INFO, f"connection to {NODE} lost"),
    (
        quorl.ConnectionLost(CLIENT),
        "node",
        logging.DEBUG,
        "connection to a client (00000000-0000-0000-0000-000000000002) lost",
    ),
    (
        quorl.MessageDropped("app:Room", "k", "the mailbox is full"),
        "delivery",
        logging.WARNING,
        "message to app:Room/k dropped: the mailbox is full",
    ),
    (
        quorl.MessageDropped(
            "app:Room",
            "k",
            "the node is shutting down and no member is left to take the message: every "
            "replica of app:Room/k is dead or leaving",
        ),
        "delivery",
        logging.INFO,
        "message to app:Room/k dropped: the node is shutting down and no member is left to take "
        "the message: every replica of app:Room/k is dead or leaving",
    ),
]


@pytest.mark.parametrize(("event", "area", "level", "text"), EVENTS)
def test_the_logging_observer_logs_each_event_to_its_area(caplog, event, area, level, text):
    caplog.set_level(logging.DEBUG, logger="quorl")
    quorl.LoggingObserver()(event)
    [record] = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == (f"quorl.{area}", level, text)


def test_a_failing_body_is_logged_with_its_traceback(caplog):
    try:
        raise KeyError("missing")
    except KeyError as error:
        failed = quorl.ActivationFailed("app:Room", "k", error)
    quorl.LoggingObserver()(failed)
    [record] = caplog.records
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "app:Room/k raised KeyError: 'missing'"
    assert record.exc_info[1] is failed.error


def test_the_logging_observer_wants_what_its_logger_shows():
    logger = logging.getLogger("quorl.test.wants")
    logger.setLevel(logging.INFO)
    observer = quorl.LoggingObserver(logger)
    assert observer.wants(quorl.MemberChanged)
    assert not observer.wants(quorl.ActivationStarted)
    assert observer.wants(quorl.ActivationFailed)
    # Each area's logger decides for its kinds; a kind logged at WARNING at most is still
    # wanted where only warnings show.
    logging.getLogger("quorl.handoff").setLevel(logging.WARNING)
    try:
        assert quorl.LoggingObserver().wants(quorl.HandoffEnded)
        assert not quorl.LoggingObserver().wants(quorl.HandoffStarted)
    finally:
        logging.getLogger("quorl.handoff").setLevel(logging.NOTSET)


def test_importing_the_package_defers_its_own_classes():
    # A fresh interpreter: this one has loaded everything already.
    script = (
        "import sys, quorl\n"
        "deferred = {'dataclasses', 'inspect', 'logging', 'typing', 'quorl.collections'}\n"
        "print(sorted(deferred & set(sys.modules)))\n"
        "quorl.LoggingObserver, quorl.NodeId\n"
        "print('logging' in sys.modules, sorted(set(quorl.__all__) - set(dir(quorl))))\n"
    )
    shown = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    ).stdout
    assert shown.splitlines() == ["[]", "True []"]
    with pytest.raises(AttributeError, match="^module 'quorl' has no attribute 'Nothing'$"):
        quorl.Nothing
