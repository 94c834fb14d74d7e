"""Asks between two processes of a cluster on loopback, against plain ping-pongs of the same
bytes in the same run.

quorl: one process runs a member and asks a key that the other member process owns, a 64-byte
message answered with the same bytes; first one ask at a time (the round trip's median and 99th
percentile, the context switches of both processes and of their loop threads alone, the time
the loop threads ran and the time all the threads of both processes ran, and, over other round
trips (perf's count slows each call), the processes' system calls, per round trip; then the
median again with a ref made for each ask, as a program that does not keep its refs writes it),
then 1,000 asks in flight at a time (asks per second), from one process alone and then from
both processes at once, each asking keys the other owns.

The baselines move 64 bytes there and back over loopback TCP between two processes: a C program
with blocking sockets (bench/tcp_pingpong.c, compiled here with `cc -O2`), asyncio streams, and
the same streams on uvloop when uvloop is installed (it is not a dependency of quorl: install it
in the benchmark's environment). Pipelined, a stream client keeps 1,000 requests in flight, each
awaiting its future, which a reader task completes as the numbered answers come back. The floor
of each loop is an `asyncio.Protocol` echo of the same bytes, with no streams: the server writes
back what `data_received` hands it, and the client's `data_received` completes the future of the
round trip once the whole answer has come (of the last of the 1,000 in flight, pipelined).

quorl runs on the stock asyncio loop, and again with both of its processes on uvloop ("quorl on
uvloop") when uvloop is installed: one ask at a time and pipelined, in the separate and shared
layouts.

Each layout pins the two processes with sched_setaffinity: three cores each (fewer on a machine
with fewer than six), apart ("separate") and the same three ("shared"), and one core each, apart
("one core"), for the scaling of the pipelined rate from one core to three. A last figure compares an ask to a key the asking member
owns itself, in a cluster of one member, with the same ask in a system without `cluster=`.

The ratios divide quorl's time by each baseline's, and quorl's rate by each baseline's. The whole
run repeats ROUNDS times, and each figure is the median of the rounds.

    python bench/cluster_bench.py [ROUNDS]
"""

import asyncio
import contextlib
import dataclasses
import json
import os
import shutil
import signal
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
COUNTED_TRIPS = 2_000
IN_FLIGHT = 1_000
PIPELINED = 40_000
SELF_ASKS = 20_000
# The longest the processes of a measure wait for each other to start, join and agree on the
# keys' placement: a member that died or never answers fails the measure with what was awaited,
# in place of a run that waits for ever.
START_SECONDS = 60
# The processes of a measure print their Python stacks when a fatal signal ends them: those of
# a member that crashed go out with the output of the measure that failed for it.
FAULT_TRACES = ["-X", "faulthandler"]


def layouts():
    """Three cores per process apart and shared, and one core each, from the cores this
    process may use (fewer on a smaller machine)."""
    cores = sorted(os.sched_getaffinity(0))
    each = max(1, min(3, len(cores) // 2))
    mine, theirs = cores[:each], cores[-each:]
    text = lambda group: ",".join(map(str, group))
    return {
        "separate": (text(mine), text(theirs)),
        "shared": (text(mine), text(mine)),
        "one core": (text(mine[:1]), text(theirs[:1])),
    }


LAYOUTS = layouts()


def cpus(text):
    return {int(cpu) for cpu in text.split(",")}


def percentiles(times):
    times = sorted(times)
    return times[len(times) // 2], times[len(times) * 99 // 100]


def context_switches(pids, loops_only=False):
    """Context switches so far of every thread of the processes `pids`, or of their main
    threads alone (those that run the asyncio loops)."""
    total = 0
    for pid in pids:
        tasks = [Path(f"/proc/{pid}/task/{pid}")] if loops_only else Path(f"/proc/{pid}/task").iterdir()
        for task in tasks:
            try:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
            except OSError:
                pass
    return total


def loop_cpu(pids):
    """Seconds the main threads of the processes `pids` (those that run the asyncio loops)
    have run so far."""
    return sum(int(Path(f"/proc/{pid}/task/{pid}/schedstat").read_text().split()[0])
               for pid in pids) / 1e9


def process_cpu(pids):
    """Seconds every thread of the processes `pids` has run so far: the loops' and, for quorl,
    those of the transport as well."""
    total = 0
    for pid in pids:
        for task in Path(f"/proc/{pid}/task").iterdir():
            try:
                total += int((task / "schedstat").read_text().split()[0])
            except OSError:
                pass
    return total / 1e9


class SyscallCount:
    """System calls of the processes `pids` while the block runs, counted by perf; None
    without perf."""

    def __init__(self, pids):
        self.pids = pids
        self.count = None

    async def __aenter__(self):
        self.output = tempfile.NamedTemporaryFile(suffix=".perf")
        try:
            self.perf = await asyncio.create_subprocess_exec(
                "perf", "stat", "-x", ",", "-o", self.output.name, "-e", "raw_syscalls:sys_enter",
                "-p", ",".join(map(str, self.pids)), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
        except OSError:
            self.perf = None
        await asyncio.sleep(0.5)
        return self

    async def __aexit__(self, *exc):
        if self.perf is None:
            return
        self.perf.send_signal(signal.SIGINT)
        await self.perf.wait()
        for line in Path(self.output.name).read_text().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and "raw_syscalls:sys_enter" in line and fields[0].isdigit():
                self.count = int(fields[0])
        self.output.close()


# The C baseline.

def have_perf():
    return subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "true"],
                          capture_output=True).returncode == 0 if shutil.which("perf") else False


def c_figures(program, client, server):
    counted = ["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter"] if have_perf() else []

    def run(*mode):
        done = subprocess.run([*counted, str(program), *mode, client, server], check=True,
                              capture_output=True, text=True)
        syscalls = next((int(line.split(",")[0]) for line in done.stderr.splitlines()
                         if "raw_syscalls" in line and line.split(",")[0].isdigit()), None)
        return [int(word) for word in done.stdout.split()], syscalls

    (p50, p99, switches), syscalls = run("sequential", str(ROUND_TRIPS), str(SIZE))
    (nanoseconds,), _ = run("pipelined", str(PIPELINED), str(SIZE), str(IN_FLIGHT))
    trips = ROUND_TRIPS + ROUND_TRIPS // 10
    return {"p50": p50 / 1e9, "p99": p99 / 1e9, "switches": switches / trips,
            "syscalls": syscalls / trips if syscalls else None,
            "rate": PIPELINED / (nanoseconds / 1e9)}


# The stream baselines: an echo server of 64-byte frames, and a client on asyncio or uvloop.
# The same server echoes with an asyncio.Protocol for the floor of each loop (below).

ECHO_SERVER = """
import asyncio, os, sys
os.sched_setaffinity(0, {int(c) for c in sys.argv[3].split(",")})
async def echo(reader, writer):
    try:
        while True:
            writer.write(await reader.readexactly(%d))
            await writer.drain()
    except asyncio.IncompleteReadError:
        writer.close()
class Echo(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
    def data_received(self, data):
        self.transport.write(data)
async def main():
    if sys.argv[2] == "protocol":
        server = await asyncio.get_running_loop().create_server(Echo, "127.0.0.1", 0)
    else:
        server = await asyncio.start_server(echo, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.to_thread(sys.stdin.readline)
if sys.argv[1] == "uvloop":
    import uvloop
    uvloop.run(main())
else:
    asyncio.run(main())
""" % SIZE


async def echo_server(loop_name, kind, server_cpus):
    """The echo server process on `loop_name`, echoing with streams or a Protocol (`kind`),
    and its port."""
    server = await asyncio.create_subprocess_exec(
        sys.executable, "-c", ECHO_SERVER, loop_name, kind, server_cpus,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    return server, int(await server.stdout.readline())


async def streams_client(loop_name, server_cpus):
    server, port = await echo_server(loop_name, "streams", server_cpus)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.get_extra_info("socket").setsockopt(6, 1, 1)  # TCP_NODELAY
    payload = bytes(SIZE)
    times = []
    for i in range(ROUND_TRIPS + ROUND_TRIPS // 10):
        start = time.perf_counter()
        writer.write(payload)
        await reader.readexactly(SIZE)
        if i >= ROUND_TRIPS // 10:
            times.append(time.perf_counter() - start)
    p50, p99 = percentiles(times)

    pids = [os.getpid(), server.pid]
    switches = context_switches(pids)
    async with SyscallCount(pids) as syscalls:
        switches = context_switches(pids)
        for _ in range(COUNTED_TRIPS):
            writer.write(payload)
            await reader.readexactly(SIZE)
        switches = context_switches(pids) - switches

    waiting = {}

    async def read_answers():
        while True:
            frame = await reader.readexactly(SIZE)
            waiting.pop(int.from_bytes(frame[:8], "big")).set_result(frame)

    async def one(number):
        future = asyncio.get_running_loop().create_future()
        waiting[number] = future
        writer.write(number.to_bytes(8, "big") + payload[8:])
        await future

    answers = asyncio.get_running_loop().create_task(read_answers())
    start = time.perf_counter()
    for batch in range(PIPELINED // IN_FLIGHT):
        await asyncio.gather(*(one(batch * IN_FLIGHT + i) for i in range(IN_FLIGHT)))
    rate = PIPELINED / (time.perf_counter() - start)
    answers.cancel()
    writer.close()
    server.stdin.write(b"\n")
    await server.wait()
    return {"p50": p50, "p99": p99, "switches": switches / COUNTED_TRIPS,
            "syscalls": syscalls.count / COUNTED_TRIPS if syscalls.count else None, "rate": rate}


# The floor of each loop: the same echo between two asyncio.Protocol ends, with no streams.

class Answers(asyncio.Protocol):
    """The client's end: completes `done` once `expected` more bytes have come back."""

    def __init__(self):
        self.expected = 0
        self.done = None

    def connection_made(self, transport):
        transport.get_extra_info("socket").setsockopt(6, 1, 1)  # TCP_NODELAY

    def await_bytes(self, count):
        self.expected = count
        self.done = asyncio.get_running_loop().create_future()
        return self.done

    def data_received(self, data):
        self.expected -= len(data)
        if self.expected <= 0:
            self.done.set_result(None)


async def protocol_client(loop_name, server_cpus):
    server, port = await echo_server(loop_name, "protocol", server_cpus)
    transport, answers = await asyncio.get_running_loop().create_connection(
        Answers, "127.0.0.1", port)
    payload = bytes(SIZE)

    async def round_trip(count=1):
        done = answers.await_bytes(SIZE * count)
        for _ in range(count):
            transport.write(payload)
        await done

    times = []
    for i in range(ROUND_TRIPS + ROUND_TRIPS // 10):
        start = time.perf_counter()
        await round_trip()
        if i >= ROUND_TRIPS // 10:
            times.append(time.perf_counter() - start)
    p50, p99 = percentiles(times)
    pids = [os.getpid(), server.pid]
    # Counted apart from the system calls: perf's count of them slows every call down.
    switches, cpu, all_cpu = context_switches(pids), loop_cpu(pids), process_cpu(pids)
    for _ in range(COUNTED_TRIPS):
        await round_trip()
    switches = context_switches(pids) - switches
    cpu, all_cpu = loop_cpu(pids) - cpu, process_cpu(pids) - all_cpu
    async with SyscallCount(pids) as syscalls:
        for _ in range(COUNTED_TRIPS):
            await round_trip()
    start = time.perf_counter()
    for _ in range(PIPELINED // IN_FLIGHT):
        await round_trip(IN_FLIGHT)
    rate = PIPELINED / (time.perf_counter() - start)
    transport.close()
    server.stdin.write(b"\n")
    await server.wait()
    return {"p50": p50, "p99": p99, "switches": switches / COUNTED_TRIPS,
            "loop cpu": cpu / COUNTED_TRIPS, "cpu": all_cpu / COUNTED_TRIPS,
            "syscalls": syscalls.count / COUNTED_TRIPS if syscalls.count else None, "rate": rate}


# quorl: an asker process and a member process.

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


async def owners(system, count):
    return [(await system.placement(pong, f"k{i}")).owner.address for i in range(count)]


async def within_start(what, awaitable):
    """The value of `awaitable`; TimeoutError naming `what` once START_SECONDS have passed."""
    try:
        return await asyncio.wait_for(awaitable, START_SECONDS)
    except TimeoutError:
        raise TimeoutError(f"{what}: not done within {START_SECONDS} s") from None


async def settled_placement(system):
    """The owners of the first 400 keys once both members see each other and the placement
    has held still for a second."""
    while len(system.members) < 2:
        await asyncio.sleep(0.05)
    placed = await owners(system, 400)
    while True:
        await asyncio.sleep(1)
        if (again := await owners(system, 400)) == placed:
            return placed
        placed = again


async def remote_keys(system, address):
    """100 keys that the member at `address` owns, once both members see each other and the
    placement of the keys has held still for a second: a key asked while it moves to the
    member that just joined is another measure."""
    try:
        placed = await asyncio.wait_for(settled_placement(system), START_SECONDS)
    except TimeoutError:
        seen = ", ".join(f"{member.node.address} {member.status}" for member in system.members)
        raise TimeoutError(f"{system.node.address} saw no placement that holds still with "
                           f"{address} within {START_SECONDS} s; members: {seen}") from None
    return [f"k{i}" for i, owner in enumerate(placed) if owner == address][:100]


async def remote_refs(system, address):
    """Refs to the keys of remote_keys."""
    return [system.ref(pong, key) for key in await remote_keys(system, address)]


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


async def asker(member_cpus, full, loop_name):
    other = await asyncio.create_subprocess_exec(
        "taskset", "-c", member_cpus, sys.executable, *FAULT_TRACES, __file__, "member",
        loop_name, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    figures = {}
    try:
        address = (await within_start("the member process printing its address",
                                      other.stdout.readline())).decode().strip()
        if not address:
            raise RuntimeError("the member process ended before it printed its address")
        async with contextlib.AsyncExitStack() as stack:
            # Entered apart from `async with`, to bound the join: a seed that does not answer
            # keeps the entry waiting without a time limit.
            system = ActorSystem(cluster=cluster([address]), observer=lambda e: None)
            await within_start(f"joining the member at {address}", system.__aenter__())
            stack.push_async_exit(system)
            system._learn(pong)
            keys = await remote_keys(system, address)
            remote = [system.ref(pong, key) for key in keys]
            payload = os.urandom(SIZE)
            ref = remote[0]
            if full:
                times = []
                for i in range(ROUND_TRIPS + ROUND_TRIPS // 10):
                    start = time.perf_counter()
                    assert await ref.ask(Ping(payload, nobody())) == payload
                    if i >= ROUND_TRIPS // 10:
                        times.append(time.perf_counter() - start)
                figures["p50"], figures["p99"] = percentiles(times)
                times = []
                for _ in range(ROUND_TRIPS // 2):
                    start = time.perf_counter()
                    await system.ref(pong, keys[0]).ask(Ping(payload, nobody()))
                    times.append(time.perf_counter() - start)
                figures["p50 ref per ask"] = percentiles(times)[0]
                pids = [os.getpid(), other.pid]
                switches = context_switches(pids)
                loop_switches = context_switches(pids, loops_only=True)
                cpu, all_cpu = loop_cpu(pids), process_cpu(pids)
                for _ in range(COUNTED_TRIPS):
                    await ref.ask(Ping(payload, nobody()))
                cpu, all_cpu = loop_cpu(pids) - cpu, process_cpu(pids) - all_cpu
                switches = context_switches(pids) - switches
                loop_switches = context_switches(pids, loops_only=True) - loop_switches
                async with SyscallCount(pids) as syscalls:
                    for _ in range(COUNTED_TRIPS):
                        await ref.ask(Ping(payload, nobody()))
                figures["switches"] = switches / COUNTED_TRIPS
                figures["loop switches"] = loop_switches / COUNTED_TRIPS
                figures["loop cpu"] = cpu / COUNTED_TRIPS
                figures["cpu"] = all_cpu / COUNTED_TRIPS
                figures["syscalls"] = (syscalls.count / COUNTED_TRIPS if syscalls.count
                                       else None)

            await pipelined(remote, IN_FLIGHT * 4)
            figures["rate"] = PIPELINED / await pipelined(remote, PIPELINED)

            if full:
                other.stdin.write(f"go {system.node.address}\n".encode())
                mine = await pipelined(remote, PIPELINED)
                reported = await other.stdout.readline()
                if not reported:
                    raise RuntimeError("the member process ended before it reported its asks")
                theirs = float(reported)
                figures["pair"] = 2 * PIPELINED / max(mine, theirs)
    except BaseException:
        # A measure that failed asks nothing more of the member, which may be the process
        # that stopped answering.
        with contextlib.suppress(ProcessLookupError):
            other.kill()
        raise
    else:
        other.stdin.write(b"\n")
    finally:
        await other.wait()
    return figures


async def self_owned():
    """Seconds per ask to a key of this process: in a cluster of one member, and without a
    cluster."""

    async def per_ask(system):
        system._learn(pong)
        ref = system.ref(pong, "mine")
        payload = os.urandom(SIZE)
        await ref.ask(Ping(payload, nobody()))
        start = time.perf_counter()
        for _ in range(SELF_ASKS):
            await ref.ask(Ping(payload, nobody()))
        return (time.perf_counter() - start) / SELF_ASKS

    async with ActorSystem(cluster=cluster([]), observer=lambda e: None) as system:
        clustered = await per_ask(system)
    async with ActorSystem(observer=lambda e: None) as system:
        alone = await per_ask(system)
    return {"cluster": clustered, "alone": alone}


# The driver: every measure in its own pinned process, round after round.

def measure(*command, cpu_list):
    done = subprocess.run(["taskset", "-c", cpu_list, sys.executable, *FAULT_TRACES, __file__,
                           *command],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        done.check_returncode()
    return json.loads(done.stdout.splitlines()[-1])


def have_uvloop():
    return subprocess.run([sys.executable, "-c", "import uvloop"],
                          capture_output=True).returncode == 0


def one_round(program, loops):
    figures = {}
    for layout, (mine, theirs) in LAYOUTS.items():
        full = layout != "one core"
        figures[layout] = {"quorl": measure("asker", theirs, str(int(full)), "asyncio",
                                            cpu_list=mine)}
        if full:
            if "uvloop" in loops:
                figures[layout]["quorl on uvloop"] = measure("asker", theirs, "1", "uvloop",
                                                             cpu_list=mine)
            figures[layout]["C"] = c_figures(program, mine, theirs)
            for loop_name in loops:
                figures[layout][loop_name] = measure("streams", loop_name, theirs, cpu_list=mine)
                figures[layout][f"{loop_name} Protocol"] = measure("protocol", loop_name, theirs,
                                                                   cpu_list=mine)
    figures["self"] = measure("self", cpu_list=LAYOUTS["separate"][0])
    return figures


def median_of(rounds, *path):
    values = []
    for figures in rounds:
        for step in path:
            figures = figures.get(step) if figures is not None else None
        if figures is not None:
            values.append(figures)
    return statistics.median(values) if values else None


def report(rounds, loops):
    def m(*path):
        return median_of(rounds, *path)

    def micro(seconds):
        return f"{seconds * 1e6:.1f} µs"

    baselines = ["C", *loops, *(f"{loop_name} Protocol" for loop_name in loops)]
    quorls = ["quorl", *(["quorl on uvloop"] if "uvloop" in loops else [])]
    print(f"median of {len(rounds)} rounds; load average at the end "
          f"{os.getloadavg()[0]:.1f}")
    for layout in ("separate", "shared"):
        print(f"{layout} cores ({LAYOUTS[layout][0]} / {LAYOUTS[layout][1]}):")
        print(f"  one ask at a time, {SIZE} bytes:")
        for name in [*quorls, *baselines]:
            line = f"    {name:16} p50 {micro(m(layout, name, 'p50')):>10}  p99 " \
                   f"{micro(m(layout, name, 'p99')):>10}  switches {m(layout, name, 'switches'):5.1f}"
            syscalls = m(layout, name, "syscalls")
            line += f"  syscalls {syscalls:5.1f}" if syscalls is not None else ""
            loops_only = m(layout, name, "loop switches")
            line += f"  (the loops' switches {loops_only:.1f})" if loops_only is not None else ""
            cpu = m(layout, name, "loop cpu")
            line += f"  the loops' CPU {micro(cpu)}" if cpu is not None else ""
            cpu = m(layout, name, "cpu")
            print(line + (f"  all threads' CPU {micro(cpu)}" if cpu is not None else ""))
        for quorl in quorls:
            for name in baselines:
                print(f"    {quorl} / {name}: p50 "
                      f"{m(layout, quorl, 'p50') / m(layout, name, 'p50'):.2f}x  p99 "
                      f"{m(layout, quorl, 'p99') / m(layout, name, 'p99'):.2f}x")
        print(f"  {IN_FLIGHT} in flight: quorl {m(layout, 'quorl', 'rate'):,.0f}/s from one "
              f"process, {m(layout, 'quorl', 'pair'):,.0f}/s across the pair when both ask")
        for quorl in quorls:
            for name in baselines:
                print(f"    {quorl} / {name}: "
                      f"{m(layout, quorl, 'rate') / m(layout, name, 'rate'):.2f}x"
                      f"  ({name} {m(layout, name, 'rate'):,.0f}/s)")
    scaling = [f["separate"]["quorl"]["rate"] / f["one core"]["quorl"]["rate"] for f in rounds]
    cores = len(LAYOUTS["separate"][0].split(","))
    print(f"pipelined, {cores} cores per process over one: {statistics.median(scaling):.2f}x "
          f"({m('one core', 'quorl', 'rate'):,.0f}/s on one core)")
    ratios = [f["self"]["cluster"] / f["self"]["alone"] for f in rounds]
    print(f"an ask to a key of this member, cluster of one: {micro(m('self', 'cluster'))}, "
          f"{statistics.median(ratios):.2f}x the same ask without cluster= "
          f"({micro(m('self', 'alone'))})")

    # The figures again as a table, each ratio the median of the rounds' own ratios: what
    # bench/compare.py reads.
    def ratio(*pair):
        values = [quotient for f in rounds
                  if (quotient := ratio_in(f, *pair)) is not None]
        return f"{statistics.median(values):.2f}x" if values else "-"

    def runs(quorl):
        return "" if quorl == "quorl" else f"{quorl}, "

    print()
    for layout in ("separate", "shared"):
        for quorl in quorls:
            for name in baselines:
                print(f"| {layout} cores, {runs(quorl)}one ask at a time, p50 over {name} | "
                      f"{ratio((layout, quorl, 'p50'), (layout, name, 'p50'))} |")
        print(f"| {layout} cores, switches (the loops') / syscalls per round trip, asyncio's | "
              f"{m(layout, 'quorl', 'switches'):.1f} ({m(layout, 'quorl', 'loop switches'):.1f}) "
              f"/ {m(layout, 'quorl', 'syscalls') or 0:.1f}, "
              f"{m(layout, 'asyncio', 'switches'):.1f} / "
              f"{m(layout, 'asyncio', 'syscalls') or 0:.1f} |")
        for quorl in quorls:
            for name in baselines:
                print(f"| {layout} cores, {runs(quorl)}{IN_FLIGHT} in flight, rate over {name} | "
                      f"{ratio((layout, quorl, 'rate'), (layout, name, 'rate'))} |")
    for quorl in quorls:
        for loop_name in loops:
            floor = ("separate", f"{loop_name} Protocol", "loop cpu")
            print(f"| separate cores, {runs(quorl)}one ask at a time, the loops' CPU over "
                  f"{loop_name} Protocol's | {ratio(('separate', quorl, 'loop cpu'), floor)} |")
            print(f"| separate cores, {runs(quorl)}one ask at a time, all threads' CPU over "
                  f"{loop_name} Protocol's | "
                  f"{ratio(('separate', quorl, 'cpu'), ('separate', f'{loop_name} Protocol', 'cpu'))} |")
    for layout in ("separate", "shared"):
        print(f"| {layout} cores, one ask at a time, a ref made for each ask over a kept ref "
              f"(p50) | {ratio((layout, 'quorl', 'p50 ref per ask'), (layout, 'quorl', 'p50'))} |")
    print(f"| pipelined rate, {cores} cores per process over one | "
          f"{statistics.median(scaling):.2f}x |")
    print(f"| ask to a key of this member, cluster of one over no cluster | "
          f"{statistics.median(ratios):.2f}x |")


def ratio_in(figures, over, under):
    """The figure at the path `over` divided by the one at `under`, in one round's figures;
    None when either is missing."""
    def at(path):
        value = figures
        for step in path:
            value = value.get(step) if value is not None else None
        return value

    top, bottom = at(over), at(under)
    if top is None or bottom is None:
        return None
    return top / bottom


def main():
    rounds_wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    loops = ["asyncio", *(["uvloop"] if have_uvloop() else [])]
    with tempfile.TemporaryDirectory() as directory:
        program = Path(directory) / "tcp_pingpong"
        subprocess.run(["cc", "-O2", "-o", str(program), str(HERE / "tcp_pingpong.c")],
                       check=True)
        rounds = [one_round(program, loops) for _ in range(rounds_wanted)]
    if os.environ.get("CLUSTER_BENCH_JSON"):
        Path(os.environ["CLUSTER_BENCH_JSON"]).write_text(json.dumps(rounds))
    report(rounds, loops)


def run_on(loop_name, main):
    if loop_name == "uvloop":
        import uvloop
        return uvloop.run(main)
    return asyncio.run(main)


if __name__ == "__main__":
    match sys.argv[1:2]:
        case ["member"]:
            run_on(sys.argv[2], member())
        case ["asker"]:
            print(json.dumps(run_on(sys.argv[4], asker(sys.argv[2], sys.argv[3] == "1",
                                                       sys.argv[4]))))
        case ["streams"]:
            print(json.dumps(run_on(sys.argv[2], streams_client(sys.argv[2], sys.argv[3]))))
        case ["protocol"]:
            print(json.dumps(run_on(sys.argv[2], protocol_client(sys.argv[2], sys.argv[3]))))
        case ["self"]:
            print(json.dumps(asyncio.run(self_owned())))
        case _:
            main()
