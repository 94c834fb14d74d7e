"""The `cluster=` object: every attribute is read and checked when the system is entered, and
a wrong one raises its error before any node starts."""

import dataclasses
import types
from datetime import timedelta

import pytest

from actor_testing import run
from quorl import ActorSystem, Cluster, Compression, Context, Limits, Overlay, Ref, Tls, actor, nobody

BASE = Cluster(bind="127.0.0.1:0")


def changed(**fields):
    return dataclasses.replace(BASE, **fields)


def overlay(**fields):
    return changed(overlay=dataclasses.replace(Overlay(), **fields))


def without(name):
    """A cluster object like BASE that lacks the attribute `name`."""
    values = {field.name: getattr(BASE, field.name) for field in dataclasses.fields(BASE)}
    del values[name]
    return types.SimpleNamespace(**values)


ZERO = timedelta(0)
NEGATIVE = timedelta(seconds=-1)


@pytest.mark.parametrize(
    ("cluster", "error", "message"),
    [
        (without("address_map"), AttributeError, "address_map"),
        (without("overlay"), AttributeError, "overlay"),
        (without("limits"), AttributeError, "limits"),
        (changed(bind=7000), TypeError, "bind"),
        (changed(bind="localhost"), ValueError,
         "bind holds 'localhost', which is not a host:port address"),
        (changed(advertise="10.0.0.5"), ValueError,
         "advertise holds '10.0.0.5', which is not a host:port address"),
        (changed(seeds="127.0.0.1:7000"), TypeError, "seeds"),
        (changed(seeds=[1]), TypeError, "seeds"),
        *[
            (changed(seeds=["127.0.0.1:7000", seed]), ValueError,
             f"seeds holds {seed!r}, which is not a host:port address")
            for seed in ["localhost", "localhost:abc", "127.0.0.1:99999", "http://127.0.0.1:7000"]
        ],
        (changed(heartbeat=None), TypeError, "heartbeat"),
        (changed(heartbeat=ZERO), ValueError,
         "heartbeat is 0:00:00, and a period of zero would never wait between two rounds"),
        (changed(anti_entropy=ZERO), ValueError,
         "anti_entropy is 0:00:00, and a period of zero would never wait between two rounds"),
        (overlay(graft_after=ZERO), ValueError,
         "overlay.graft_after is 0:00:00, and a period of zero would never wait between two rounds"),
        (overlay(shuffle_every=ZERO), ValueError,
         "overlay.shuffle_every is 0:00:00, and a period of zero would never wait between two "
         "rounds"),
        (changed(suspect_after=NEGATIVE), ValueError,
         "suspect_after is -1 day, 23:59:59, which is negative"),
        (changed(remove_after=NEGATIVE), ValueError,
         "remove_after is -1 day, 23:59:59, which is negative"),
        (overlay(join_walk=2**32), OverflowError, "join_walk"),
        (overlay(active=-1), OverflowError, "active"),
        (changed(tls=Tls("cert.pem", "key.pem", require_client_cert=1)), TypeError,
         "require_client_cert"),
        (changed(tls=Tls("cert.pem", None)), TypeError, "key"),
        (changed(compression=Compression(codecs=["zstd", "ZSTD"])), ValueError,
         'compression codec "ZSTD" is not one of zstd, lz4, zlib'),
        (changed(compression=Compression(codecs=["lz4 "])), ValueError,
         'compression codec "lz4 " is not one of zstd, lz4, zlib'),
        (changed(limits=Limits(frame=0)), ValueError,
         "limits.frame is 0, and a frame of no bytes would never carry a message"),
        (changed(limits=Limits(window=0)), ValueError,
         "limits.window is 0, and a stream with no window would never send"),
        (changed(limits=Limits(message=0)), ValueError,
         "limits.message is 0, below the 65563 bytes the transport needs"),
        (changed(limits=Limits(message=65536)), ValueError,
         "limits.message is 65536, below the 65563 bytes the transport needs"),
        (changed(limits=Limits(message=65562)), ValueError,
         "limits.message is 65562, below the 65563 bytes the transport needs"),
        ("127.0.0.1:0", TypeError,
         "cluster is '127.0.0.1:0', a str: the address goes into a Cluster, as in "
         "cluster=Cluster(bind='127.0.0.1:0')"),
    ],
)
def test_a_wrong_option_fails_the_entry(cluster, error, message):
    system = ActorSystem(cluster=cluster)

    async def main():
        with pytest.raises(error) as raised:
            await system.__aenter__()
        assert message in str(raised.value)
        # The failed entry left the system as it was made.
        with pytest.raises(RuntimeError, match="the system has not started"):
            system.node

    run(main())


def test_a_start_that_fails_raises_refused_and_can_be_tried_again():
    from quorl import Refused

    # Unreadable TLS files fail the node's start, not the reading of the options.
    system = ActorSystem(cluster=changed(tls=Tls("/nonexistent/cert.pem", "/nonexistent/key.pem")))

    async def main():
        for _ in range(2):
            with pytest.raises(Refused, match="/nonexistent/cert.pem: No such file or directory"):
                await system.__aenter__()
            with pytest.raises(RuntimeError, match="the system has not started"):
                system.members

    run(main())


@dataclasses.dataclass(frozen=True)
class Read:
    reply_to: Ref[int]


@actor(initial=0)
async def scheduled(ctx: Context[int, str | Read]) -> None:
    async for message in ctx.inbox:
        if isinstance(message, Read):
            message.reply_to.tell(ctx.state.value)
        elif message == "go":
            await ctx.state.set(1)
            await ctx.schedule("later", timedelta(hours=1), None, "tick")


def test_the_smallest_message_limit_carries_a_state_and_its_schedules():
    cluster = changed(limits=Limits(message=65563))

    async def main():
        async with ActorSystem(cluster=cluster, ask_timeout=timedelta(seconds=20)) as system:
            ref = system.ref(scheduled, "k")
            ref.tell("go")
            assert await ref.ask(Read(nobody())) == 1

    run(main())
