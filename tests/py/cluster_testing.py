"""What the cluster tests share: an actor type every process hosts, the short membership
timings that let a test see a member die within a second or two, and member processes.

A member process runs `serve` (python -c "import cluster_testing; cluster_testing.serve()"),
with its seeds as arguments, after "--bind ADDRESS" to listen on a given address,
"--host-late" to host its types only once its node has joined, as a program that meets its
types as it goes does, "--port-taken-when-evicted" to have its port taken as soon as an
eviction lets it go (see PortTaker), and "--store PATH" to keep the durable type `room` in
the SQLite file PATH, as examples/bank.py keeps its accounts. It prints "node ADDRESS INCARNATION" when its node has
joined, and again whenever its node changes (after an eviction); "alive" on its stdin makes it
print "alive N", the members it sees alive; "tell" and "ask" send a message to a key of `tally`
(through one ref, made at the first) and print "told", "answered" or "raised ERROR: TEXT";
"exit" makes it leave cleanly, and it prints "left" when it has. It prints "error TEXT" for each
ERROR of the "quorl" logger and "dead ADDRESS" for each member its observer sees dead;
"warnings" prints "warning TEXT" for each WARNING of the "quorl" logger so far, then "end". `Member` starts one and drives it.
"""

import asyncio
import dataclasses
import importlib.util
import logging
import os
import socket
import sys
import threading
from datetime import timedelta
from pathlib import Path

from actor_testing import until

from quorl import ActorSystem, Cluster, Context, MemberChanged, Ref, Unavailable, actor, nobody

HERE = Path(__file__).parent

FAST = dict(
    heartbeat=timedelta(milliseconds=100),
    suspect_after=timedelta(milliseconds=500),
    dead_after=timedelta(seconds=1),
    remove_after=timedelta(seconds=1),
    anti_entropy=timedelta(milliseconds=500),
)


def cluster(seeds=(), bind="127.0.0.1:0"):
    return Cluster(bind=bind, seeds=list(seeds), **FAST)


@dataclasses.dataclass(frozen=True)
class Add:
    amount: int
    reply_to: Ref[tuple[int, int]]


@actor(initial=0)
async def tally(ctx: Context[int, Add]):
    """Adds to its total and answers the new total with the process that holds the key."""
    async for message in ctx.inbox:
        total = ctx.state.value + message.amount
        await ctx.state.set(total)
        message.reply_to.tell((total, os.getpid()))


@actor(initial=0, replicas=3, write="majority")
async def counter(ctx: Context[int, Add]):
    """As tally, on three replicas whatever the size of the cluster."""
    async for message in ctx.inbox:
        total = ctx.state.value + message.amount
        await ctx.state.set(total)
        message.reply_to.tell((total, os.getpid()))


@dataclasses.dataclass(frozen=True)
class Post:
    text: str  # "" reads the room
    reply_to: Ref[tuple[str, ...]]


@actor(initial=(), replicas=3, durable="write")
async def room(ctx: Context[tuple[str, ...], Post]):
    """A durable list of posts on three replicas; answers the posts after the message."""
    async for post in ctx.inbox:
        if post.text:
            await ctx.state.set((*ctx.state.value, post.text))
        post.reply_to.tell(ctx.state.value)


def bank_store(path):
    """The store of examples/bank.py, one row per key, over the SQLite file at `path`."""
    spec = importlib.util.spec_from_file_location("bank", HERE.parents[1] / "examples" / "bank.py")
    bank = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bank)
    return bank.SqliteStore(str(path))


class PortTaker(logging.Handler):
    """Once the node of this process is evicted, takes the node's port the moment the node's
    listener lets it go, holding the loop until then: the node cannot listen there again."""

    def __init__(self, port):
        super().__init__()
        self.port = port
        self.taking = False
        self.held = None

    def emit(self, record):
        if self.taking or "was evicted" not in record.getMessage():
            return
        self.taking = True
        taken = threading.Event()
        threading.Thread(target=self.take, args=(taken,), daemon=True).start()
        asyncio.get_running_loop().call_soon(taken.wait, 10)

    def take(self, taken):
        for _ in range(10_000):
            probe = socket.socket()
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", self.port))
                probe.listen()
            except OSError:
                probe.close()
                threading.Event().wait(0.001)
                continue
            self.held = probe
            taken.set()
            return


class Printer(logging.Handler):
    def emit(self, record):
        print("error", record.getMessage(), flush=True)


class Keeper(logging.Handler):
    def __init__(self, level):
        super().__init__(level)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())


def serve():
    arguments = sys.argv[1:]
    bind = "127.0.0.1:0"
    if arguments[:1] == ["--bind"]:
        bind, arguments = arguments[1], arguments[2:]
    host_late = arguments[:1] == ["--host-late"]
    arguments = arguments[host_late:]
    if arguments[:1] == ["--port-taken-when-evicted"]:
        logging.getLogger("quorl.node").addHandler(PortTaker(int(bind.rsplit(":", 1)[1])))
        arguments = arguments[1:]
    store = None
    if arguments[:1] == ["--store"]:
        store, arguments = bank_store(arguments[1]), arguments[2:]
    asyncio.run(_serve(arguments, bind, host_late, store))


def observe(event):
    if isinstance(event, MemberChanged) and event.status == "dead":
        print("dead", event.node.address, flush=True)


async def send(system, refs, line):
    try:
        if "k" not in refs:
            refs["k"] = system.ref(tally, "k")
        ref = refs["k"]
        if line == "tell":
            ref.tell(Add(1, nobody()))
            print("told", flush=True)
        else:
            await ref.ask(Add(1, nobody()))
            print("answered", flush=True)
    except Exception as error:  # noqa: BLE001 - the test reads what was raised
        print("raised", f"{type(error).__name__}: {error}", flush=True)


async def _serve(seeds, bind, host_late, store):
    logging.getLogger("quorl").addHandler(Printer(logging.ERROR))
    warnings = Keeper(logging.WARNING)
    logging.getLogger("quorl").addHandler(warnings)
    types = [tally, counter] + ([room] if store else [])
    system = ActorSystem(cluster=cluster(seeds, bind), observer=observe, store=store)
    if not host_late:
        for kind in types:
            system._learn(kind)
    async with system:
        if host_late:
            for kind in types:
                system._learn(kind)
        shown = None

        async def show_node():
            nonlocal shown
            while True:
                node = system.node
                if node != shown:
                    shown = node
                    print("node", node.address, node.incarnation, flush=True)
                await asyncio.sleep(0.05)

        watcher = asyncio.create_task(show_node())
        refs = {}
        while (line := await asyncio.to_thread(sys.stdin.readline)).strip() not in ("exit", ""):
            if line.strip() == "alive":
                print("alive", sum(m.status == "alive" for m in system.members), flush=True)
            elif line.strip() in ("tell", "ask"):
                await send(system, refs, line.strip())
            elif line.strip() == "warnings":
                for text in warnings.texts:
                    print("warning", text, flush=True)
                print("end", flush=True)
        watcher.cancel()
    print("left", flush=True)


class Member:
    """A member process, ended when the test is over however it ends."""

    def __init__(self, process):
        self.process = process
        self.address = None
        self.incarnation = None

    @classmethod
    async def start(cls, *seeds, bind=None, host_late=False, port_taken_when_evicted=False, store=None):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), *sys.path]))
        options = (["--bind", bind] if bind else []) + (["--host-late"] if host_late else [])
        options += ["--port-taken-when-evicted"] if port_taken_when_evicted else []
        options += ["--store", str(store)] if store else []
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-c", "import cluster_testing; cluster_testing.serve()",
            *options, *seeds,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=environment,
        )
        member = cls(process)
        await member.next_node()
        return member

    async def line(self, limit=15):
        return (await asyncio.wait_for(self.process.stdout.readline(), limit)).decode().split()

    async def next_node(self, limit=15):
        words = await self.line(limit)
        assert words[0] == "node", words
        self.address, self.incarnation = words[1], words[2]

    async def command(self, line, *answers):
        """Writes `line` to the member's stdin; the first line it prints that starts with one
        of `answers`, as words."""
        self.process.stdin.write(f"{line}\n".encode())
        await self.process.stdin.drain()
        while (words := await self.line())[0] not in answers:
            pass
        return words

    async def warnings(self):
        """The WARNING lines of the member's "quorl" logger so far."""
        texts = []
        words = await self.command("warnings", "warning", "end")
        while words[0] == "warning":
            texts.append(" ".join(words[1:]))
            words = await self.line()
        return texts

    async def alive(self):
        """The members this member sees alive."""
        return int((await self.command("alive", "alive"))[1])

    async def leave(self):
        self.process.stdin.write(b"exit\n")
        await self.process.stdin.drain()
        assert await self.line(20) == ["left"]
        assert await asyncio.wait_for(self.process.wait(), 10) == 0

    def end(self):
        if self.process.returncode is None:
            self.process.kill()


async def ask_again(system, kind, key, message, limit=20.0):
    """Asks `key` of `kind`, again while its owner cannot be reached yet: the answer."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while True:
        try:
            return await system.ref(kind, key).ask(message)
        except (Unavailable, TimeoutError):
            if loop.time() > deadline:
                raise
            await asyncio.sleep(0.1)


async def add(system, key, amount=1, limit=20.0, kind=tally):
    """Asks `key` of `kind` to add, again while its owner cannot be reached yet: (total, pid)."""
    return await ask_again(system, kind, key, Add(amount, nobody()), limit)


async def key_owned_by(system, address):
    """A key of `tally` whose owner, as `system` places it, is the member at `address`."""
    for n in range(10_000):
        key = f"owned {n}"
        if (await system.placement(tally, key)).owner.address == address:
            return key
    raise AssertionError(f"no key of {address} among 10000")


async def until_members(system, count, limit=15.0):
    await until(lambda: sum(m.status == "alive" for m in system.members) == count, limit)
