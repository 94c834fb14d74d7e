"""Writing and reading frozen dataclass messages: quorl's schemas against msgspec and msgpack.

Each case is written and read with quorl (`_encode`/`_decode` of a compiled schema), with
msgspec's msgpack encoder and decoder (for the same dataclasses, and for equivalent frozen
Structs), and with msgpack over `dataclasses.asdict` (rebuilding the dataclasses by hand when
reading). Every figure is the best of several rounds in this one run; the ratios divide a
peer's time by quorl's, so a ratio above 1 means quorl is faster.
"""

import dataclasses
import datetime
import timeit
import uuid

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


if __name__ == "__main__":
    main()
