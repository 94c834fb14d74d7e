"""The campaign's processes: member processes on fixed loopback ports, and the fault proxy.

A member restarts on the address it had, so its port is fixed for the campaign: ports are
taken below the kernel's range of ephemeral ports, each one checked free by binding it first.
The proxy listens on ports the kernel picks. Every process is started with the campaign's pid
in QUORL_CHAOS_PARENT (see lifetime.py) and ended by its pid when the campaign ends.
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import os
import random
import signal
import socket
import sys
import time
from pathlib import Path

from lifetime import PARENT_VARIABLE

HERE = Path(__file__).parent
HOST = "127.0.0.1"


def free_ports(count: int, rng: random.Random) -> list[int]:
    """`count` loopback ports that nothing listens on, outside the ephemeral range."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = min(low, 32768) - 1
    ports: list[int] = []
    for _ in range(2000):
        port = rng.randint(20000, top)
        if port in ports:
            continue
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((HOST, port))
            except OSError:
                continue
        ports.append(port)
        if len(ports) == count:
            return ports
    raise RuntimeError(f"found only {len(ports)} free ports of {count} between 20000 and {top}")


def environment() -> dict[str, str]:
    python_path = os.pathsep.join([str(HERE), *filter(None, [os.environ.get("PYTHONPATH")])])
    return dict(os.environ, PYTHONPATH=python_path, **{PARENT_VARIABLE: str(os.getpid())})


class Children:
    """Every process the campaign started, so that it can end each one by its pid."""

    def __init__(self) -> None:
        self.processes: set[asyncio.subprocess.Process] = set()

    async def start(self, *arguments: str, log: Path) -> asyncio.subprocess.Process:
        with open(log, "ab") as errors:
            process = await asyncio.create_subprocess_exec(
                sys.executable, *arguments,
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=errors,
                env=environment(), start_new_session=True,
            )
        self.processes.add(process)
        return process

    async def end_all(self) -> None:
        for process in list(self.processes):
            if process.returncode is None:
                try:
                    os.kill(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for process in list(self.processes):
            try:
                await asyncio.wait_for(process.wait(), 10)
            except TimeoutError:
                pass
        self.processes.clear()


class Proxy:
    """The fault proxy process (fault_proxy.py) and the ports of its links."""

    def __init__(self, process: asyncio.subprocess.Process, ports: dict[str, int]) -> None:
        self.process = process
        self.ports = ports
        self.lock = asyncio.Lock()

    @classmethod
    async def start(cls, children: Children, targets: dict[str, int], log: Path) -> Proxy:
        config = json.dumps({"links": targets})
        process = await children.start(str(HERE / "fault_proxy.py"), config, log=log)
        line = await asyncio.wait_for(process.stdout.readline(), 30)
        if not line:
            raise RuntimeError(f"the fault proxy did not start: see {log}")
        return cls(process, json.loads(line))

    async def command(self, line: str) -> None:
        async with self.lock:
            self.process.stdin.write(f"{line}\n".encode())
            await self.process.stdin.drain()
            answer = await asyncio.wait_for(self.process.stdout.readline(), 30)
            if answer.strip() != b"ok":
                raise RuntimeError(f"the fault proxy answered {answer!r} to {line!r}")


def link_name(dialer: int, target: int) -> str:
    return f"{dialer}>{target}"


@dataclasses.dataclass
class Life:
    """One process of a member: when it started and ended, and when it was stopped."""

    pid: int
    start: float
    end: float | None = None
    stops: list[list[float | None]] = dataclasses.field(default_factory=list)  # [SIGSTOP, SIGCONT]


class Member:
    """One member process, started again on its same address as often as the campaign wants.

    It follows what the process says on stdout: its node's incarnation, the members it sees
    alive, those it marked dead, and "left".
    """

    def __init__(self, index: int, port: int, workdir: Path, config: dict, children: Children) -> None:
        self.index = index
        self.address = f"{HOST}:{port}"
        self.workdir = workdir
        self.config = config  # what every start gets, but for bind and seeds
        self.children = children
        self.process: asyncio.subprocess.Process | None = None
        self.incarnation: str | None = None
        self.view: set[str] = set()
        self.dead_seen: dict[str, float] = {}  # member -> when this process last marked it dead
        self.replaced: list[tuple[str, float]] = []  # incarnations its process left after an eviction
        self.paused = False
        self.left = asyncio.Event()
        self.node_changed = asyncio.Event()
        self.reader: asyncio.Task | None = None
        self.lives: list[Life] = []

    @property
    def identity(self) -> str:
        return f"{self.address}/{self.incarnation}"

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.returncode is None

    @property
    def log(self) -> Path:
        return self.workdir / f"member-{self.index}.events.jsonl"

    @property
    def journal(self) -> Path:
        return self.workdir / f"member-{self.index}.journal"

    @property
    def stderr(self) -> Path:
        return self.workdir / f"member-{self.index}.stderr"

    async def start(self, seeds: list[str], limit: float = 60) -> None:
        config = dict(
            self.config, bind=self.address, seeds=seeds, log=str(self.log), journal=str(self.journal)
        )
        self.incarnation = None
        self.view = set()
        self.dead_seen = {}
        self.left = asyncio.Event()
        self.node_changed = asyncio.Event()
        self.process = await self.children.start(
            str(HERE / "member.py"), json.dumps(config), log=self.stderr
        )
        self.lives.append(Life(self.process.pid, time.monotonic()))
        self.reader = asyncio.create_task(self.read(self.process, self.lives[-1]))
        try:
            await asyncio.wait_for(self.node_changed.wait(), limit)
        except TimeoutError:
            raise RuntimeError(f"member {self.index} did not start in {limit} s: see {self.stderr}") from None

    async def read(self, process: asyncio.subprocess.Process, life: Life) -> None:
        while line := await process.stdout.readline():
            words = line.decode().split()
            if not words:
                continue
            if words[0] == "node":
                if self.incarnation is not None and self.incarnation != words[2]:
                    self.replaced.append((self.incarnation, time.monotonic()))
                self.incarnation = words[2]
                self.node_changed.set()
            elif words[0] == "view":
                self.view = set(words[1].split(",")) if len(words) > 1 else set()
            elif words[0] == "dead":
                self.dead_seen[words[1]] = time.monotonic()
            elif words[0] == "left":
                self.left.set()
        if life.end is None:
            life.end = time.monotonic()

    def kill(self) -> float:
        """SIGKILL; the time it was sent."""
        t = time.monotonic()
        os.kill(self.process.pid, signal.SIGKILL)
        self.paused = False
        self.lives[-1].end = t
        return t

    async def wait_ended(self, limit: float = 30) -> None:
        await asyncio.wait_for(self.process.wait(), limit)
        if self.reader is not None:
            await asyncio.wait_for(self.reader, limit)

    def pause(self) -> float:
        t = time.monotonic()
        os.kill(self.process.pid, signal.SIGSTOP)
        self.paused = True
        self.lives[-1].stops.append([t, None])
        return t

    def resume(self) -> None:
        os.kill(self.process.pid, signal.SIGCONT)
        self.paused = False
        self.lives[-1].stops[-1][1] = time.monotonic()

    async def leave(self, limit: float) -> float:
        """Tells the member to leave cleanly; the time it was told. Raises when it did not
        leave within `limit` seconds."""
        t = time.monotonic()
        self.process.stdin.write(b"exit\n")
        await self.process.stdin.drain()
        await asyncio.wait_for(self.left.wait(), limit)
        await self.wait_ended(limit)
        return t
