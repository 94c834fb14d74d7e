"""Refs: equality and hash by target alone, representation, subscription."""

import inspect
import struct
import types

import pytest

import quorl
from quorl import Ref, nobody


def siphash13(data: bytes) -> int:
    """SipHash-1-3 with both keys zero, written from the algorithm's description."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def round_():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask
        v1 = rotl(v1, 13) ^ v0
        v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask
        v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & mask
        v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & mask
        v1 = rotl(v1, 17) ^ v2
        v2 = rotl(v2, 32)

    tail = len(data) % 8
    for offset in range(0, len(data) - tail, 8):
        (m,) = struct.unpack_from("<Q", data, offset)
        v3 ^= m
        round_()
        v0 ^= m
    last = int.from_bytes(data[len(data) - tail :], "little") | ((len(data) & 0xFF) << 56)
    v3 ^= last
    round_()
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        round_()
    return v0 ^ v1 ^ v2 ^ v3


def word(n):
    return struct.pack("<Q", n & ((1 << 64) - 1))


def expected_hash(feed: bytes) -> int:
    value = siphash13(feed)
    if value >= 1 << 63:
        value -= 1 << 64
    return -2 if value == -1 else value


def entity_bytes(actor, key):
    def s(text):
        raw = text.encode()
        return bytes([0xA0 | len(raw)]) + raw

    return b"\x93\xa1e" + s(actor) + s(key)


def request_bytes(address, incarnation, request_id):
    head = b"\x94\xa1r" + (b"\xc0" if address is None else bytes([0xA0 | len(address)]) + address.encode())
    return head + b"\xc4\x10" + incarnation + bytes([request_id])


@pytest.fixture(scope="module")
def systems():
    return quorl.ActorSystem(), quorl.ActorSystem()


def read_ref(system, data):
    return system._decode(system._schema(Ref[int]), data)


def test_refs_to_one_target_are_equal_and_hash_alike_across_systems(systems):
    first, second = systems
    a = read_ref(first, entity_bytes("shop:Cart", "k1"))
    b = read_ref(second, entity_bytes("shop:Cart", "k1"))
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert {a: 1}[b] == 1
    assert a != read_ref(first, entity_bytes("shop:Cart", "k2"))
    assert a != nobody()


def test_nobody_equals_only_nobody(systems):
    first, _ = systems
    assert nobody() == nobody()
    assert hash(nobody()) == hash(nobody())
    assert read_ref(first, b"\xc0") == nobody()


def test_requests_compare_by_address_incarnation_and_id(systems):
    first, _ = systems
    incarnation = bytes(range(16))
    base = read_ref(first, request_bytes("h:1", incarnation, 7))
    assert base == read_ref(first, request_bytes("h:1", incarnation, 7))
    assert base != read_ref(first, request_bytes("h:1", incarnation, 8))
    assert base != read_ref(first, request_bytes(None, incarnation, 7))
    assert base != read_ref(first, request_bytes("h:1", bytes(16), 7))


@pytest.mark.parametrize(
    "payload, feed",
    [
        (b"\xc0", word(0)),
        (entity_bytes("a", "b"), word(1) + word(0) + b"a\xff" + b"b\xff"),
        (
            entity_bytes("shop:Cart", "k1"),
            word(1) + word(0) + b"shop:Cart\xff" + b"k1\xff",
        ),
        (
            request_bytes("h:1", bytes(range(16)), 7),
            word(1) + word(1) + word(1) + b"h:1\xff" + word(16) + bytes(range(16)) + word(7),
        ),
        (
            request_bytes(None, bytes(16), 7),
            word(1) + word(1) + word(0) + word(16) + bytes(16) + word(7),
        ),
    ],
)
def test_hash_is_siphash13_of_the_target_fields(systems, payload, feed):
    first, _ = systems
    assert hash(read_ref(first, payload)) == expected_hash(feed)


def test_representation(systems):
    first, _ = systems
    assert repr(nobody()) == "Ref(nobody)"
    assert repr(read_ref(first, entity_bytes("m:T", "k"))) == "Ref(m:T/k)"
    assert repr(read_ref(first, request_bytes(None, bytes(16), 7))) == "Ref(reply 7 to local)"
    assert repr(read_ref(first, request_bytes("h:1", bytes(16), 7))) == "Ref(reply 7 to h:1)"


def test_comparisons_other_than_equality_are_not_implemented():
    assert (nobody() == 1) is False
    assert nobody() != "x"
    with pytest.raises(TypeError):
        nobody() < nobody()


def test_subscription_makes_a_generic_alias():
    alias = Ref[int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is Ref and alias.__args__ == (int,)
    assert Ref[int, str].__args__ == (int, str)
    assert str(inspect.signature(Ref.__class_getitem__)) == "(item)"


def test_refs_cannot_be_made_or_subclassed_from_python():
    with pytest.raises(TypeError):
        Ref()
    with pytest.raises(TypeError):

        class Mine(Ref):
            pass


def test_the_reference_siphash_agrees_with_the_interpreters_own():
    # With PYTHONHASHSEED=0 CPython hashes bytes with SipHash-1-3 under zero keys.
    import os
    import subprocess
    import sys

    code = "import sys; print([hash(bytes(range(n))) for n in (1, 7, 8, 15, 16, 63)])"
    env = dict(os.environ, PYTHONHASHSEED="0")
    shown = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                           check=True).stdout
    expected = []
    for n in (1, 7, 8, 15, 16, 63):
        value = siphash13(bytes(range(n)))
        expected.append(value - (1 << 64) if value >= 1 << 63 else value)
    assert shown.strip() == str(expected)
