"""Durable types in a cluster of member processes, each member with a store of its own, the
SQLite file of examples/bank.py in its own directory: the set-up a durable type must not have. After a clean restart of the whole cluster its keys may
come back empty or old; what they confirm after that must still survive the loss of a member,
and the members say that their stores are not one.

The test's own process is a Client; the members run cluster_testing.serve."""

import asyncio

from actor_testing import run
from cluster_testing import Member, Post, ask_again, room, until

from quorl import Client, nobody

ROOMS = [f"room {i}" for i in range(24)]


async def post(client, key, text=""):
    """Posts `text` to the room (reads it when empty): the room's posts after it."""
    return await ask_again(client, room, key, Post(text, nobody()), limit=30.0)


async def start_members(stores, binds=None):
    """A member for each store: the first founds the cluster and the others join it, or, on
    `binds`, they start together, each naming the others."""
    if binds is None:
        first = await Member.start(store=stores[0])
        others = [Member.start(first.address, store=store) for store in stores[1:]]
        return [first, *await asyncio.gather(*others)]
    return list(
        await asyncio.gather(
            *(
                Member.start(*[other for other in binds if other != bind], bind=bind, store=store)
                for bind, store in zip(binds, stores)
            )
        )
    )


async def hosting(client, count):
    await until(lambda: sum(room.name in m.types for m in client.members) == count, 15)


def test_writes_confirmed_after_a_whole_cluster_restarts_on_stores_of_its_own_survive_a_kill(tmp_path):
    """Three members, each with its own SQLite file, post to every room, leave one after the
    other and start again on their addresses and files: each room's new owner reads only its
    own store. Every room then confirms five posts at "majority", and the member that left
    first is killed: the rooms it owns start on another member, whose store holds an older row
    of the room from before the restart, written later in that run than anything the killed
    member's store held. The posts the replicas confirmed win over that row."""
    stores = [tmp_path / f"member {i}.sqlite3" for i in range(3)]

    async def main():
        members = await start_members(stores)
        try:
            binds = [member.address for member in members]
            async with Client(seeds=binds, observer=lambda event: None) as client:
                await hosting(client, 3)
                for n in range(3):
                    for key in ROOMS:
                        await post(client, key, f"before {n}")
                await members[0].leave()
                for key in ROOMS:
                    assert len(await post(client, key)) == 3
                warnings = [text for member in members[1:] for text in await member.warnings()]
            for member in members[1:]:
                await member.leave()

            members = await start_members(stores, binds=binds)
            async with Client(seeds=binds, observer=lambda event: None) as client:
                await hosting(client, 3)
                confirmed = {key: [f"after {n}" for n in range(5)] for key in ROOMS}
                for key, texts in confirmed.items():
                    for text in texts:
                        assert text in await post(client, key, text)
                victim = members[0]
                victim.end()
                await victim.process.wait()
                read = {key: await post(client, key) for key in ROOMS}
            return confirmed, read, warnings
        finally:
            for member in members:
                member.end()
                await member.process.wait()

    confirmed, read, warnings = run(main(), timeout=150)
    lost = {key: read[key] for key, texts in confirmed.items() if not set(texts) <= set(read[key])}
    assert lost == {}
    assert any("one store" in text for text in warnings), warnings
