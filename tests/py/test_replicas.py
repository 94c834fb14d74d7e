"""`replicas`: the nodes that keep a key among the nodes given, by the ring every node builds."""

import uuid
from types import SimpleNamespace

import pytest

from quorl import NodeId, replicas

NODES = [NodeId(f"10.0.0.{i}:7000", uuid.UUID(int=i * 7919)) for i in range(1, 6)]


def test_the_owner_comes_first_and_each_node_once():
    every = replicas("app:Tally", "k", NODES, 10)
    assert sorted(every, key=lambda n: n.address) == NODES
    assert replicas("app:Tally", "k", NODES, 3) == every[:3]
    assert replicas("app:Tally", "k", [*NODES, NODES[0]], 10) == every
    # The ring does not depend on the order the nodes come in.
    assert replicas("app:Tally", "k", list(reversed(NODES)), 2) == every[:2]
    owners = {replicas("app:Tally", f"k{i}", NODES, 1)[0] for i in range(200)}
    assert owners == set(NODES)


@pytest.mark.parametrize(("nodes", "count"), [([], 3), (NODES, 0)])
def test_nothing_to_take(nodes, count):
    assert replicas("app:Tally", "k", nodes, count) == []


def node(incarnation, address="10.0.0.9:7000"):
    return SimpleNamespace(incarnation=SimpleNamespace(bytes=incarnation), address=address)


@pytest.mark.parametrize(
    ("nodes", "count", "error", "message"),
    [
        ([node(bytes(15))], 1, ValueError, "an incarnation is sixteen bytes"),
        ([node(bytes(15), address=5)], 1, TypeError, "address"),
        ([node("0123456789abcdef")], 1, TypeError, "incarnation.bytes"),
        ([SimpleNamespace(address=None)], 1, AttributeError, "incarnation"),
        (5, 1, TypeError, "not iterable"),
        (NODES, -1, OverflowError, "count"),
    ],
)
def test_bad_arguments(nodes, count, error, message):
    with pytest.raises(error, match=message):
        replicas("app:Tally", "k", nodes, count)


def test_any_bytes_like_incarnation_will_do():
    as_list = [node(list(range(16))), node(bytearray(range(16, 32)), address=None)]
    taken = replicas("app:Tally", "k", as_list, 2)
    assert {n.incarnation for n in taken} == {uuid.UUID(bytes=bytes(range(16))),
                                              uuid.UUID(bytes=bytes(range(16, 32)))}
