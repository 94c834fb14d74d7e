"""The fault proxy: one listening port for each ordered pair of members, that can be cut or slowed.

Member A dials member B only through the link "A>B": its cluster's address map turns B's
address into the link's port, and the link forwards every connection to B's real port. Cutting
a link makes it silent, as a partitioned network is: the connections through it stop carrying
bytes in both directions (the proxy stops reading them, so the senders' buffers fill), and new
connections are accepted but not forwarded. Healing it lets everything through again, held
connections included: what a short partition of a real network does to TCP. A delay holds each
chunk of bytes that long before passing it on, in order.

Run as a process, `python fault_proxy.py CONFIG` with CONFIG a JSON object {"links": {name:
target port}}: it listens on a free loopback port for each link, prints {name: port} as one
JSON line, then takes commands on stdin, one a line, each answered "ok": "cut NAME",
"heal NAME", "delay NAME SECONDS", "quit".
"""

from __future__ import annotations

import asyncio
import collections
import json
import sys

HOST = "127.0.0.1"


class Side(asyncio.Protocol):
    """One end of a proxied connection: the dialer's (inbound) or the target's (outbound)."""

    def __init__(self, pipe: Pipe) -> None:
        self.pipe = pipe
        self.transport: asyncio.Transport | None = None
        self.peer: Side | None = None
        self.reading = True
        self.congested = False  # its transport holds more than it should: its peer stops reading
        self.queue: collections.deque[tuple[float, bytes]] = collections.deque()  # bytes for it

    def connection_made(self, transport) -> None:
        self.transport = transport
        self.pipe.made(self)

    def data_received(self, data: bytes) -> None:
        self.pipe.forward(self.peer, data)

    def eof_received(self) -> bool:
        return False  # the pipe closes as a whole

    def connection_lost(self, exc) -> None:
        self.transport = None
        self.pipe.close()

    def pause_writing(self) -> None:
        self.congested = True
        self.pipe.update_reading()

    def resume_writing(self) -> None:
        self.congested = False
        self.pipe.update_reading()


class Pipe:
    """One connection through a link: the dialer's side, and the target's once connected."""

    def __init__(self, link: Link) -> None:
        self.link = link
        self.inbound = Side(self)
        self.outbound = Side(self)
        self.inbound.peer, self.outbound.peer = self.outbound, self.inbound
        self.connecting = False
        self.closed = False
        self.flush_due: asyncio.TimerHandle | None = None

    def made(self, side: Side) -> None:
        if side is self.inbound:
            self.link.pipes.add(self)
            if not self.link.cut:
                self.connect()
        self.update_reading()
        self.flush()

    def connect(self) -> None:
        self.connecting = True
        loop = asyncio.get_running_loop()
        task = loop.create_task(loop.create_connection(lambda: self.outbound, HOST, self.link.target))

        def done(task: asyncio.Task) -> None:
            if task.cancelled() or task.exception() is not None:
                self.close()  # the target is down: the dialer sees its connection end

        task.add_done_callback(done)

    def forward(self, to: Side, data: bytes) -> None:
        if self.closed:
            return
        if not to.queue and not self.link.cut and self.link.delay == 0 and to.transport is not None:
            to.transport.write(data)
            return
        to.queue.append((asyncio.get_running_loop().time() + self.link.delay, data))
        self.flush()

    def flush(self) -> None:
        """Passes on every chunk that is due, and wakes itself when the next one is."""
        if self.flush_due is not None:
            self.flush_due.cancel()
            self.flush_due = None
        if self.closed or self.link.cut:
            return
        loop = asyncio.get_running_loop()
        now = loop.time()
        next_due = None
        for side in (self.inbound, self.outbound):
            while side.queue and side.transport is not None and side.queue[0][0] <= now:
                side.transport.write(side.queue.popleft()[1])
            if side.queue and side.transport is not None:
                due = side.queue[0][0]
                next_due = due if next_due is None else min(next_due, due)
        if next_due is not None:
            self.flush_due = loop.call_at(next_due, self.flush)

    def update_reading(self) -> None:
        for side in (self.inbound, self.outbound):
            if side.transport is None or self.closed:
                continue
            wanted = not self.link.cut and not side.peer.congested
            if wanted != side.reading:
                side.reading = wanted
                if wanted:
                    side.transport.resume_reading()
                else:
                    side.transport.pause_reading()

    def heal(self) -> None:
        if self.outbound.transport is None and not self.connecting:
            self.connect()
        self.update_reading()
        self.flush()

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        if self.flush_due is not None:
            self.flush_due.cancel()
        self.link.pipes.discard(self)
        for side in (self.inbound, self.outbound):
            if side.transport is not None:
                side.transport.abort()


class Link:
    """The path on which one member dials another."""

    def __init__(self, name: str, target: int) -> None:
        self.name = name
        self.target = target
        self.cut = False
        self.delay = 0.0
        self.pipes: set[Pipe] = set()
        self.server: asyncio.Server | None = None
        self.port: int | None = None

    async def open(self) -> None:
        loop = asyncio.get_running_loop()
        self.server = await loop.create_server(lambda: Pipe(self).inbound, HOST, 0)
        self.port = self.server.sockets[0].getsockname()[1]

    def set_cut(self, cut: bool) -> None:
        self.cut = cut
        for pipe in list(self.pipes):
            if cut:
                pipe.update_reading()
            else:
                pipe.heal()

    def set_delay(self, seconds: float) -> None:
        self.delay = seconds

    def close(self) -> None:
        if self.server is not None:
            self.server.close()
        for pipe in list(self.pipes):
            pipe.close()


class FaultProxy:
    def __init__(self, targets: dict[str, int]) -> None:
        self.links = {name: Link(name, port) for name, port in targets.items()}

    async def open(self) -> dict[str, int]:
        for link in self.links.values():
            await link.open()
        return {name: link.port for name, link in self.links.items()}

    def command(self, line: str) -> None:
        words = line.split()
        if words[0] == "cut":
            self.links[words[1]].set_cut(True)
        elif words[0] == "heal":
            self.links[words[1]].set_cut(False)
        elif words[0] == "delay":
            self.links[words[1]].set_delay(float(words[2]))
        else:
            raise ValueError(f"unknown command {line!r}")

    def close(self) -> None:
        for link in self.links.values():
            link.close()


async def serve(config: dict) -> None:
    proxy = FaultProxy(config["links"])
    print(json.dumps(await proxy.open()), flush=True)
    try:
        while (line := (await asyncio.to_thread(sys.stdin.readline)).strip()) not in ("quit", ""):
            proxy.command(line)
            print("ok", flush=True)
    finally:
        proxy.close()


if __name__ == "__main__":
    from lifetime import end_with_parent

    end_with_parent()
    asyncio.run(serve(json.loads(sys.argv[1])))
