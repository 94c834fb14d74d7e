"""Address maps: a node dials each address through its cluster's `address_map`, called on its
loop; an alias the map rewrites reaches the member behind it, and a map that fails leaves the
address as it was given."""

import asyncio

import pytest
from actor_testing import run
from cluster_testing import FAST, cluster, until_members

from quorl import ActorSystem, Cluster


def test_a_seed_alias_the_map_rewrites_lets_a_node_join():
    dialled = []

    def to_loopback(address):
        dialled.append(address)
        return address.replace("seed.invalid", "127.0.0.1")

    def broken(address):
        raise LookupError(address)

    async def main():
        async with ActorSystem(cluster=cluster(), observer=lambda event: None) as seed:
            alias = "seed.invalid:" + seed.node.address.rpartition(":")[2]
            joining = ActorSystem(
                cluster=Cluster(bind="127.0.0.1:0", seeds=[alias], address_map=to_loopback, **FAST),
                observer=lambda event: None,
            )
            direct = ActorSystem(
                cluster=Cluster(bind="127.0.0.1:0", seeds=[seed.node.address], address_map=broken, **FAST),
                observer=lambda event: None,
            )
            async with joining, direct:
                await until_members(seed, 3)
                await until_members(joining, 3)
                return alias

    alias = run(main())
    assert dialled[0] == alias


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit], ids=["interrupt", "exit"])
def test_an_interrupt_or_exit_raised_by_the_map_stops_the_program(raised):
    carried_on = []

    def interrupted(address):
        raise raised

    async def main():
        clustered = Cluster(bind="127.0.0.1:0", seeds=["127.0.0.1:9"], address_map=interrupted, **FAST)
        async with ActorSystem(cluster=clustered, observer=lambda event: None):
            await asyncio.sleep(10)
            carried_on.append(True)

    with pytest.raises(raised):
        run(main())
    assert carried_on == []
