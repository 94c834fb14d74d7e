"""Writing and reading frozen dataclass messages: quorl's schemas against msgspec and msgpack.

Each case of the first table is written and read with quorl (`_encode`/`_decode` of a
compiled schema), with msgspec's msgpack encoder and decoder (for the same dataclasses, and
for equivalent frozen Structs), and with msgpack over `dataclasses.asdict` (rebuilding the
dataclasses by hand when reading); its ratios divide a peer's time by quorl's, so a ratio
above 1 means quorl is faster.

The second table writes the values whose forms cost the most (mappings, which quorl writes in
canonical order, integer tuples, datetimes and UUIDs) with quorl and with msgspec, whose
encoder sorts mappings by key there ("deterministic" order), and divides quorl's time by
msgspec's: at most 1 means quorl is at least as fast. The last line does the same for the
time `import quorl` and `import msgspec` take in fresh interpreters.

Every figure is the best of several rounds in this one run, the rounds of the compared
writers interleaved.
"""

import dataclasses
import datetime
import subprocess
import sys
import timeit
import uuid
from collections.abc import Mapping

import msgpack
import msgspec

import quorl


@dataclasses.dataclass(frozen=True)
class Order:
    id: int
    customer: str
    quantity: int
    note: str


@dataclasses.dataclass(frozen=True)
class Item:
    sku: str
    count: int
    price: int


@dataclasses.dataclass(frozen=True)
class Basket:
    owner: str
    items: tuple[Item, ...]


@dataclasses.dataclass(frozen=True)
class Event:
    id: uuid.UUID
    session: uuid.UUID
    started: datetime.datetime
    ended: datetime.datetime
    name: str


class OrderStruct(msgspec.Struct, frozen=True):
    id: int
    customer: str
    quantity: int
    note: str


class ItemStruct(msgspec.Struct, frozen=True):
    sku: str
    count: int
    price: int


class BasketStruct(msgspec.Struct, frozen=True):
    owner: str
    items: tuple[ItemStruct, ...]


class EventStruct(msgspec.Struct, frozen=True):
    id: uuid.UUID
    session: uuid.UUID
    started: datetime.datetime
    ended: datetime.datetime
    name: str


@dataclasses.dataclass(frozen=True)
class Counts:
    counts: Mapping[str, int]


@dataclasses.dataclass(frozen=True)
class CountPairs:
    pairs: tuple[tuple[str, int], ...]


@dataclasses.dataclass(frozen=True)
class Numbers:
    numbers: tuple[int, ...]


@dataclasses.dataclass(frozen=True)
class Stamp:
    id: uuid.UUID
    at: datetime.datetime


@dataclasses.dataclass(frozen=True)
class Calendar:
    day: datetime.date
    opens: datetime.time
    length: datetime.timedelta


UTC = datetime.UTC
START = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)


def order_values():
    return Order(12345, "ada@example.com", 3, "leave at the door"), OrderStruct(
        12345, "ada@example.com", 3, "leave at the door"
    )


def basket_values():
    items = tuple(Item(f"sku-{i:04d}", i % 7, 100 * i) for i in range(100))
    structs = tuple(ItemStruct(item.sku, item.count, item.price) for item in items)
    return Basket("ada", items), BasketStruct("ada", structs)


def event_values():
    ids = uuid.UUID(int=0x1234567890ABCDEF1234567890ABCDEF), uuid.UUID(int=42)
    ended = START + datetime.timedelta(seconds=90)
    return Event(ids[0], ids[1], START, ended, "checkout"), EventStruct(
        ids[0], ids[1], START, ended, "checkout"
    )


def msgpack_default(value):
    if isinstance(value, uuid.UUID):
        return value.bytes
    raise TypeError(value)


def rebuild_order(data):
    return Order(**data)


def rebuild_basket(data):
    return Basket(data["owner"], tuple(Item(**item) for item in data["items"]))


def rebuild_event(data):
    return Event(
        uuid.UUID(bytes=data["id"]),
        uuid.UUID(bytes=data["session"]),
        data["started"],
        data["ended"],
        data["name"],
    )


CASES = [
    ("small (ints and strings)", Order, OrderStruct, order_values, rebuild_order),
    ("100 nested dataclasses", Basket, BasketStruct, basket_values, rebuild_basket),
    ("datetimes and UUIDs", Event, EventStruct, event_values, rebuild_event),
]


def best_time(function, number):
    return min(timeit.repeat(function, number=number, repeat=7)) / number


def best_times(functions, number, rounds=9):
    """The best time of each function, the rounds of all of them interleaved."""
    best = {name: float("inf") for name in functions}
    for _ in range(rounds):
        for name, function in functions.items():
            best[name] = min(best[name], timeit.timeit(function, number=number) / number)
    return best


def shuffled_counts():
    # Insertion order unlike the sorted one, so that the order costs both writers a sort.
    keys = [f"key-{i:03d}" for i in range(100)]
    keys = keys[1::2] + keys[0::2][::-1]
    return {key: int(key[4:]) * 37 for key in keys}


WRITES = [
    ("Mapping[str, int] of 100", lambda: Counts(shuffled_counts())),
    ("the same pairs as a tuple", lambda: CountPairs(tuple(shuffled_counts().items()))),
    ("tuple[int, ...] of 100", lambda: Numbers(tuple(range(-50, 50)))),
    (
        "datetime and UUID",
        lambda: Stamp(uuid.UUID(int=0x1234567890ABCDEF1234567890ABCDEF), START),
    ),
    (
        "date, time, timedelta",
        lambda: Calendar(
            START.date(), START.timetz(), datetime.timedelta(days=3, seconds=5, microseconds=7)
        ),
    ),
]


def measure_write(make_value, number):
    system = quorl.ActorSystem()
    value = make_value()
    schema = system._schema(type(value))
    assert system._decode(schema, system._encode(schema, value)) == value
    encoder = msgspec.msgpack.Encoder(order="deterministic")
    decoder = msgspec.msgpack.Decoder(type(value))
    assert decoder.decode(encoder.encode(value)) == value
    encode = system._encode
    return best_times(
        {"quorl": lambda: encode(schema, value), "msgspec": lambda: encoder.encode(value)},
        number,
    )


def import_seconds(module):
    script = (
        "import time\n"
        "start = time.perf_counter()\n"
        f"import {module}\n"
        "print(time.perf_counter() - start)\n"
    )
    shown = subprocess.run([sys.executable, "-c", script], capture_output=True, check=True)
    return float(shown.stdout)


def measure_imports(rounds=15):
    best = {"quorl": float("inf"), "msgspec": float("inf")}
    for _ in range(rounds):
        for module in best:
            best[module] = min(best[module], import_seconds(module))
    return best


def measure(cls, struct_cls, make_values, rebuild, number):
    system = quorl.ActorSystem()
    schema = system._schema(cls)
    value, struct_value = make_values()

    ours = system._encode(schema, value)
    assert system._decode(schema, ours) == value

    encoder = msgspec.msgpack.Encoder()
    dataclass_decoder = msgspec.msgpack.Decoder(cls)
    struct_decoder = msgspec.msgpack.Decoder(struct_cls)
    msgspec_bytes = encoder.encode(value)
    struct_bytes = encoder.encode(struct_value)
    assert dataclass_decoder.decode(msgspec_bytes) == value

    def pack(v):
        return msgpack.packb(dataclasses.asdict(v), default=msgpack_default, datetime=True)

    plain_bytes = pack(value)
    assert rebuild(msgpack.unpackb(plain_bytes, timestamp=3)) == value

    encode = system._encode
    decode = system._decode
    write = {
        "quorl": lambda: encode(schema, value),
        "msgspec dataclass": lambda: encoder.encode(value),
        "msgspec Struct": lambda: encoder.encode(struct_value),
        "msgpack + asdict": lambda: pack(value),
    }
    read = {
        "quorl": lambda: decode(schema, ours),
        "msgspec dataclass": lambda: dataclass_decoder.decode(msgspec_bytes),
        "msgspec Struct": lambda: struct_decoder.decode(struct_bytes),
        "msgpack + asdict": lambda: rebuild(msgpack.unpackb(plain_bytes, timestamp=3)),
    }
    return (
        {name: best_time(f, number) for name, f in write.items()},
        {name: best_time(f, number) for name, f in read.items()},
    )


def main():
    print(__doc__.splitlines()[0])
    print()
    header = f"{'case':<26} {'step':<6} {'quorl':>10}   " + "   ".join(
        f"{peer:>20}" for peer in ("msgspec dataclass", "msgspec Struct", "msgpack + asdict")
    )
    print(header)
    for title, cls, struct_cls, make_values, rebuild in CASES:
        number = 200 if cls is Basket else 20000
        times = measure(cls, struct_cls, make_values, rebuild, number)
        for step, figures in zip(("write", "read"), times):
            ours = figures["quorl"]
            cells = []
            for peer in ("msgspec dataclass", "msgspec Struct", "msgpack + asdict"):
                cells.append(f"{figures[peer] * 1e6:8.2f} us x{figures[peer] / ours:5.2f}")
            print(f"{title:<26} {step:<6} {ours * 1e6:7.2f} us   " + "   ".join(f"{c:>20}" for c in cells))
    print()
    print("x: the peer's time divided by quorl's (above 1: quorl is faster)")
    print()
    print(f"{'write':<26} {'quorl':>10} {'msgspec':>10}   quorl/msgspec")
    for title, make_value in WRITES:
        times = measure_write(make_value, 20000)
        print(
            f"{title:<26} {times['quorl'] * 1e6:7.2f} us {times['msgspec'] * 1e6:7.2f} us"
            f"   {times['quorl'] / times['msgspec']:5.2f}"
        )
    times = measure_imports()
    print(
        f"{'import':<26} {times['quorl'] * 1e3:7.2f} ms {times['msgspec'] * 1e3:7.2f} ms"
        f"   {times['quorl'] / times['msgspec']:5.2f}"
    )
    print()
    print("quorl/msgspec: quorl's time divided by msgspec's (at most 1: quorl is as fast or faster)")


if __name__ == "__main__":
    main()
