"""Asks between two processes of a cluster on loopback, against plain ping-pongs of the same
bytes in the same run.

quorl: this process runs one member and asks a key the other member process owns, a 64-byte
message answered with the same bytes; first one ask at a time (the round trip's median and
99th percentile), then 1,000 asks in flight at a time (asks per second), from this process
alone and then from both processes at once, each asking keys the other owns. The baselines move
64 bytes there and back over loopback TCP between two processes: a C program with blocking
sockets (bench/tcp_pingpong.c, compiled here with `cc -O2`), and a minimal asyncio streams
pair. The ratios divide quorl's time by each baseline's.
"""

import asyncio
import dataclasses
import os
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import timedelta
from pathlib import Path

from quorl import ActorSystem, Cluster, Context, Ref, actor, nobody

HERE = Path(__file__).resolve().parent
SIZE = 64
ROUND_TRIPS = 5_000
IN_FLIGHT = 1_000
PIPELINED = 40_000


@dataclasses.dataclass(frozen=True)
class Ping:
    data: bytes
    reply_to: Ref[bytes]


@actor(initial=0)
async def pong(ctx: Context[int, Ping]) -> None:
    async for ping in ctx.inbox:
        ping.reply_to.tell(ping.data)


def cluster(seeds):
    return Cluster(bind="127.0.0.1:0", seeds=seeds, heartbeat=timedelta(milliseconds=200))


async def remote_refs(system, address):
    """Refs to 100 keys that the member at `address` owns."""
    remote = []
    for i in range(10_000):
        if (await system.placement(pong, f"k{i}")).owner.address == address:
            remote.append(system.ref(pong, f"k{i}"))
            if len(remote) == 100:
                break
    return remote


async def pipelined(remote, total):
    """Asks the keys of `remote` `total` times, IN_FLIGHT at a time: seconds taken."""
    payload = os.urandom(SIZE)
    start = time.perf_counter()
    for _ in range(total // IN_FLIGHT):
        await asyncio.gather(*(remote[i % len(remote)].ask(Ping(payload, nobody()))
                               for i in range(IN_FLIGHT)))
    return time.perf_counter() - start


async def member():
    async with ActorSystem(cluster=cluster([]), observer=lambda event: None) as system:
        system._learn(pong)
        print(system.node.address, flush=True)
        while (line := (await asyncio.to_thread(sys.stdin.readline)).split()):
            remote = await remote_refs(system, line[1])
            print(await pipelined(remote, PIPELINED), flush=True)


def percentiles(times):
    times = sorted(times)
    return times[len(times) // 2], times[len(times) * 99 // 100]


def c_round_trip():
    with tempfile.TemporaryDirectory() as directory:
        program = Path(directory) / "tcp_pingpong"
        subprocess.run(["cc", "-O2", "-o", str(program), str(HERE / "tcp_pingpong.c")], check=True)
        done = subprocess.run([str(program), str(ROUND_TRIPS), str(SIZE)], check=True,
                              capture_output=True, text=True)
    p50, p99 = (int(word) / 1e9 for word in done.stdout.split())
    return p50, p99


ECHO_SERVER = """
import asyncio, sys
async def echo(reader, writer):
    try:
        while True:
            writer.write(await reader.readexactly(%d))
            await writer.drain()
    except asyncio.IncompleteReadError:
        writer.close()
async def main():
    server = await asyncio.start_server(echo, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.to_thread(sys.stdin.readline)
asyncio.run(main())
""" % SIZE


async def asyncio_round_trip():
    server = await asyncio.create_subprocess_exec(
        sys.executable, "-c", ECHO_SERVER, stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE)
    port = int(await server.stdout.readline())
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    sock = writer.get_extra_info("socket")
    sock.setsockopt(6, 1, 1)  # TCP_NODELAY
    payload = bytes(SIZE)
    times = []
    for i in range(ROUND_TRIPS + ROUND_TRIPS // 10):
        start = time.perf_counter()
        writer.write(payload)
        await reader.readexactly(SIZE)
        if i >= ROUND_TRIPS // 10:
            times.append(time.perf_counter() - start)
    writer.close()
    server.stdin.write(b"\n")
    await server.wait()
    return percentiles(times)


async def quorl_figures():
    other = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "member", stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE)
    try:
        address = (await other.stdout.readline()).decode().strip()
        async with ActorSystem(cluster=cluster([address]), observer=lambda e: None) as system:
            system._learn(pong)
            remote = await remote_refs(system, address)
            payload = os.urandom(SIZE)
            ref = remote[0]
            times = []
            for i in range(ROUND_TRIPS + ROUND_TRIPS // 10):
                start = time.perf_counter()
                assert await ref.ask(Ping(payload, nobody())) == payload
                if i >= ROUND_TRIPS // 10:
                    times.append(time.perf_counter() - start)
            p50, p99 = percentiles(times)

            await pipelined(remote, IN_FLIGHT * 4)
            rate = statistics.median(
                [PIPELINED / await pipelined(remote, PIPELINED) for _ in range(3)])

            async def both():
                other.stdin.write(f"go {system.node.address}\n".encode())
                mine = await pipelined(remote, PIPELINED)
                theirs = float(await other.stdout.readline())
                return 2 * PIPELINED / max(mine, theirs)

            pair = statistics.median([await both() for _ in range(3)])
            return p50, p99, rate, pair
    finally:
        other.stdin.write(b"\n")
        await other.wait()


def micro(seconds):
    return f"{seconds * 1e6:.1f} µs"


async def main():
    c50, c99 = c_round_trip()
    a50, a99 = await asyncio_round_trip()
    q50, q99, rate, pair = await quorl_figures()
    print(f"ask round trip to a key of the other process, {SIZE}-byte message, one at a time:")
    print(f"  quorl   p50 {micro(q50)}  p99 {micro(q99)}")
    print(f"  C TCP   p50 {micro(c50)}  p99 {micro(c99)}")
    print(f"  asyncio p50 {micro(a50)}  p99 {micro(a99)}")
    print(f"  quorl / C:       p50 {q50 / c50:.2f}x  p99 {q99 / c99:.2f}x")
    print(f"  quorl / asyncio: p50 {q50 / a50:.2f}x  p99 {q99 / a99:.2f}x")
    print(f"asks with {IN_FLIGHT} in flight: {rate:,.0f} asks/s from one process, "
          f"{pair:,.0f} asks/s across the pair when both ask")


if __name__ == "__main__":
    if sys.argv[1:2] == ["member"]:
        asyncio.run(member())
    else:
        asyncio.run(main())
