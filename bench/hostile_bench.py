"""What one hostile peer can make a node hold: a peer written here, apart from the
node's code, completes a normal hello over plain TCP and sends crafted envelopes to
`quorl-node` processes, and each probe reports the node's peak memory (VmHWM), the
time it took to answer, or what it did.

Each probe runs against the baseline binary and the current one in the same run,
side by side:

    python bench/hostile_bench.py --baseline OLD/quorl-node [--current NEW/quorl-node]
                                  [--probe NAME ...]

Every address the probes use is on 127.0.0.0/8.
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = 262144
MESSAGE = 4194304
WINDOW = 262144


def record(name, payload):
    return struct.pack(">IB", 1 + len(name) + len(payload), len(name)) + name.encode() + payload


def frame(stream, payload, kind=0):
    return struct.pack(">BBHII", 2, kind, 0, stream, len(payload)) + payload


def stream_of(name):
    return 5 if name == "replication" else 3


def node_id(address, incarnation):
    return {"address": address, "incarnation": incarnation}


def member(node, status="alive", types=()):
    return {"node": node, "incarnation": 1, "status": status, "types": list(types)}


def made_up(i):
    return node_id(f"127.0.{1 + i // 250}.{1 + i % 250}:9", struct.pack(">QQ", 7, i))


def membership(sender, kind, fields):
    tag = "Record" if "status" in sender else "NodeId"
    return msgpack.packb(["Message", {"sender": [tag, sender], "body": [kind, fields]}], use_bin_type=True)


class Peer:
    """A peer over plain TCP: it says hello as `address`, keeps reading what the node sends
    (answering pings, honouring windows) and returns credit only when `credit` is set."""

    def __init__(self, target, address="127.0.0.1:1", credit=True, incarnation=None):
        host, port = target.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.incarnation = incarnation or os.urandom(16)
        self.id = node_id(address, self.incarnation)
        self.credit = credit
        self.windows = {1: WINDOW, 3: WINDOW, 5: WINDOW}
        self.lock = threading.Condition()
        self.pending = {3: b"", 5: b"", 1: b""}
        self.received = []  # (time, name, payload) of every whole envelope
        self.open = True
        self.bytes_in = 0
        hello = msgpack.packb(["quorl", address, self.incarnation, [], FRAME, MESSAGE, WINDOW], use_bin_type=True)
        self.sock.sendall(frame(1, record("hello", hello)))
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(lambda names: "hello-ack" in names or "hello-reject" in names)

    def _read(self):
        buffer = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                self.bytes_in += len(chunk)
                buffer += chunk
                while len(buffer) >= 12:
                    _, kind, _, stream, length = struct.unpack(">BBHII", buffer[:12])
                    size = 12 + (length if kind in (0, 3) else 0)
                    if len(buffer) < size:
                        break
                    payload, buffer = buffer[12:size], buffer[size:]
                    if kind == 1:
                        with self.lock:
                            self.windows[stream] += length
                            self.lock.notify_all()
                    elif kind == 2:
                        self.sock.sendall(frame(0, b"", kind=4))
                    elif kind == 3:
                        raise EOFError
                    elif kind == 0:
                        self._take(stream, payload)
        except (OSError, EOFError):
            pass
        with self.lock:
            self.open = False
            self.lock.notify_all()

    def _take(self, stream, payload):
        data = self.pending[stream] + payload
        while len(data) >= 4:
            length = struct.unpack(">I", data[:4])[0]
            if len(data) < 4 + length:
                break
            name_length = data[4]
            name = data[5 : 5 + name_length].decode()
            with self.lock:
                self.received.append((time.monotonic(), name, data[5 + name_length : 4 + length]))
                self.lock.notify_all()
            data = data[4 + length :]
        self.pending[stream] = data
        if self.credit and payload:
            self.sock.sendall(struct.pack(">BBHII", 2, 1, 0, stream, len(payload)))

    def send(self, name, payload):
        stream = stream_of(name)
        data = record(name, payload)
        for at in range(0, len(data), FRAME):
            chunk = data[at : at + FRAME]
            with self.lock:
                if not self.lock.wait_for(lambda: self.windows[stream] >= len(chunk) or not self.open, 120):
                    raise TimeoutError("the node took nothing for two minutes")
                if not self.open:
                    return False
                self.windows[stream] -= len(chunk)
            self.sock.sendall(frame(stream, chunk))
        return True

    def wait_for(self, holds, limit=120):
        with self.lock:
            return self.lock.wait_for(lambda: holds([n for _, n, _ in self.received]) or not self.open, limit)

    def envelopes(self, name):
        with self.lock:
            return [(t, p) for t, n, p in self.received if n == name]

    def close(self):
        self.sock.close()


class Node:
    """One quorl-node process, whose output is read as it comes (a node that prints into a
    full pipe would wait on it)."""

    def __init__(self, binary, *flags, wait_ready=True, address=None):
        self.process = subprocess.Popen(
            [binary, *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
        )
        self.lines = []
        self.said = threading.Condition()
        self.address = address
        threading.Thread(target=self._read, daemon=True).start()
        if wait_ready:
            line = self.wait_line(lambda line: line.startswith(("ready ", "failed ")), 60)
            if not line or not line.startswith("ready "):
                raise RuntimeError(f"quorl-node did not start: {line}")
            self.address = line.split()[1]

    def _read(self):
        for line in self.process.stdout:
            with self.said:
                self.lines.append(line.strip())
                self.said.notify_all()
        with self.said:
            self.lines.append(None)
            self.said.notify_all()

    def wait_line(self, wanted, limit):
        """The first line `wanted` accepts, within `limit` seconds; None otherwise."""
        found = []

        def seen():
            found[:] = [line for line in self.lines if line is not None and wanted(line)][:1]
            return bool(found) or (self.lines and self.lines[-1] is None)

        with self.said:
            self.said.wait_for(seen, limit)
        return found[0] if found else None

    def status(self, field):
        try:
            with open(f"/proc/{self.process.pid}/status") as status:
                for line in status:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            return None
        return None

    def peak_mb(self):
        peak = self.status("VmHWM")
        return None if peak is None else round(peak / 1024, 1)

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.process.poll() is None

    def end(self):
        if self.alive():
            self.process.kill()
        self.process.wait()


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def sync_seconds(peer, sender):
    """How long the node takes to answer a Sync sent now."""
    before = len(peer.envelopes("membership"))
    sent = time.monotonic()
    peer.send("membership", membership(sender, "Sync", {"records": []}))
    for _ in range(600):
        for at, payload in peer.envelopes("membership")[before:]:
            body = msgpack.unpackb(payload, raw=False)[1]["body"]
            if body[0] == "SyncReply":
                return round(at - sent, 3)
        time.sleep(0.1)
    return None


# The probes, by item of the issue. Each takes a binary and returns its figures.


def cluster_of_two(binary):
    # A node that has planned its type in a cluster steps through every
    # change of the members; a lone one starts over from the ring without it.
    node = Node(binary, "--type", "app:Echo")
    other = Node(binary, "--seed", node.address, "--type", "app:Echo")
    return node, other


def probe_placement_steps(binary, count=1000):
    node, other = cluster_of_two(binary)
    peer = Peer(node.address, address=None)
    peer.send("membership", membership(peer.id, "SyncReply", {"records": [member(made_up(i)) for i in range(count)]}))
    answered = sync_seconds(peer, peer.id)
    figures = {"members": count, "peak MB": node.peak_mb(), "next Sync answered after s": answered}
    node.end()
    other.end()
    return figures


def probe_ihave_flood(binary, count=60000):
    node = Node(binary, "--type", "app:Echo")
    peer = Peer(node.address)
    me = member(peer.id)
    peer.send("membership", membership(me, "Join", {}))
    origin = node_id("127.0.0.2:9", os.urandom(16))
    for i in range(count):
        peer.send("membership", membership(me, "IHave", {"id": {"origin": origin, "sequence": i + 1}}))
    answered = sync_seconds(peer, me)
    start = time.monotonic()
    grafts_before = sum(1 for _, p in peer.envelopes("membership") if b"Graft" in p)
    time.sleep(2)
    grafts = sum(1 for _, p in peer.envelopes("membership") if b"Graft" in p) - grafts_before
    figures = {
        "IHaves": count,
        "Sync answered after s": answered,
        "peak MB": node.peak_mb(),
        "Grafts/s": round(grafts / (time.monotonic() - start)),
    }
    node.end()
    return figures


def probe_no_credit(binary, members=5000, syncs=3000):
    node = Node(binary, "--type", "app:Echo")
    peer = Peer(node.address, address=None, credit=False)
    gone = [member(made_up(i), status="left") for i in range(members)]
    peer.send("membership", membership(peer.id, "SyncReply", {"records": gone}))
    request = membership(peer.id, "Sync", {"records": []})
    sent = 0
    while sent < syncs and peer.open:
        if not peer.send("membership", request):
            break
        sent += 1
    time.sleep(3)
    figures = {
        "Syncs sent": sent,
        "peak MB": node.peak_mb(),
        "peer's bytes received": peer.bytes_in,
        "connection closed by node": not peer.open,
    }
    node.end()
    return figures


def probe_hand_keys(binary, entries=4_000_000):
    node = Node(binary, "--type", "app:Echo")
    peer = Peer(node.address)
    keys = b"\xdd" + struct.pack(">I", entries) + b"\x80" * entries
    fields = msgpack.packb({"actor": "app:Echo", "node": peer.id, "stream": 1, "part": 0, "final": True},
                           use_bin_type=True)
    # A map of six fields: the five above, then "keys".
    payload = b"\x92" + msgpack.packb("HandKeys") + bytes([0x86]) + fields[1:] + msgpack.packb("keys") + keys
    peer.send("replication", payload)
    answered = sync_seconds(peer, peer.id)
    figures = {"payload MB": round(len(payload) / 1e6, 2), "peak MB": node.peak_mb(), "then Sync answered after s": answered}
    node.end()
    return figures


def probe_parked(binary, tells=100):
    port = free_port()
    node = Node(binary, "--bind", f"127.0.0.1:{port}", "--seed", "127.0.0.1:1", "--type", "app:Echo",
                wait_ready=False, address=f"127.0.0.1:{port}")
    for _ in range(100):
        try:
            peer = Peer(node.address)
            break
        except OSError:
            time.sleep(0.05)
    message = b"\x5a" * (MESSAGE - 1024)
    for i in range(tells):
        routed = ["Routed", {"command": ["Deliver", {"actor": "app:Echo", "key": f"k{i}", "message": message,
                                                     "reply": None}], "origin": peer.id, "attempt": 1}]
        peer.send("actors", msgpack.packb(routed, use_bin_type=True))
    time.sleep(2)
    figures = {"tells of 4 MiB": tells, "peak MB": node.peak_mb()}
    node.end()
    return figures


def probe_gossip_members(binary, count=3000):
    node, other = cluster_of_two(binary)
    peer = Peer(node.address)
    me = member(peer.id)
    peer.send("membership", membership(me, "Join", {}))
    start = time.monotonic()
    for i in range(count):
        gossip = {"id": {"origin": peer.id, "sequence": i + 1}, "record": member(made_up(i), status="dead")}
        peer.send("membership", membership(me, "Gossip", gossip))
    answered = sync_seconds(peer, me)
    figures = {
        "made-up members, one a message": count,
        "all taken, Sync answered after s": None if answered is None else round(time.monotonic() - start, 2),
        "peak MB": node.peak_mb(),
    }
    node.end()
    other.end()
    return figures


def probe_walks(binary, walks=100):
    nodes = [Node(binary, "--type", "app:Echo")]
    for _ in range(2):
        nodes.append(Node(binary, "--seed", nodes[0].address, "--type", "app:Echo"))
    time.sleep(3)
    peer = Peer(nodes[0].address)
    me = member(peer.id)
    for i in range(walks):
        peer.send("membership", membership(me, "ForwardJoin", {"joiner": made_up(i), "ttl": 2**32 - 1}))
    time.sleep(1)
    before = [n.cpu_seconds() for n in nodes]
    time.sleep(5)
    cores = [round((n.cpu_seconds() - b) / 5, 2) for n, b in zip(nodes, before)]
    for n in nodes:
        n.end()
    return {"walks with ttl 2^32-1": walks, "cores used by each node, 1-6 s after": cores}


def probe_large_table(binary, members=50000):
    node = Node(binary, "--type", "app:Echo")
    peer = Peer(node.address, address=None)
    for at in range(0, members, 10000):
        gone = [member(made_up(i), status="left", types=["app:Echo"]) for i in range(at, at + 10000)]
        peer.send("membership", membership(peer.id, "SyncReply", {"records": gone}))
    # Soon after, before the made-up members age out of the table.
    time.sleep(1)
    client = Node(binary, "--client", "--seed", node.address, wait_ready=False)
    outcome = client.wait_line(lambda line: line.startswith(("ready", "failed")), 20) or "nothing within 20 s"
    client.end()
    node.end()
    return {"members": members, "client's start": outcome[:140]}


def probe_client_without_seeds(binary):
    run = subprocess.run([binary, "--client"], capture_output=True, text=True, timeout=30)
    return {"exit": run.returncode, "said": run.stdout.strip()[:100]}


def probe_borrowed_identity(binary):
    elsewhere = socket.socket()
    elsewhere.bind(("127.0.0.1", 0))
    elsewhere.listen(16)
    elsewhere.setblocking(False)
    other = node_id(f"127.0.0.1:{elsewhere.getsockname()[1]}", os.urandom(16))
    node = Node(binary, "--type", "app:Echo")
    peer = Peer(node.address)
    peer.send("membership", membership(member(other), "Join", {}))
    routed = ["Routed", {"command": ["Deliver", {"actor": "app:Echo", "key": "k", "message": b"",
                                                 "reply": ["ReplyTarget", {"node": other, "id": 1}]}],
                         "origin": other, "attempt": 1}]
    peer.send("actors", msgpack.packb(routed, use_bin_type=True))
    time.sleep(2)
    dialled = 0
    while True:
        try:
            accepted, _ = elsewhere.accept()
            accepted.close()
            dialled += 1
        except BlockingIOError:
            break
    node.end()
    return {"connections the node opened to the address a peer named": dialled}


def probe_superseded_dial(binary):
    fake = socket.socket()
    fake.bind(("127.0.0.1", 0))
    fake.listen(4)
    fake_address = f"127.0.0.1:{fake.getsockname()[1]}"
    port = free_port()
    node = Node(binary, "--bind", f"127.0.0.1:{port}", "--seed", fake_address, "--type", "app:Echo",
                wait_ready=False, address=f"127.0.0.1:{port}")
    fake.settimeout(10)
    dialled, _ = fake.accept()  # the node's dial, its hello out and never answered
    # The seed's own connection takes the dial over: with the smaller
    # incarnation, its connection is the one both ends keep.
    peer = Peer(node.address, address=fake_address, incarnation=bytes(16))
    taken_over = time.monotonic()
    dialled.settimeout(10)
    try:
        while dialled.recv(65536):
            pass
        closed = round(time.monotonic() - taken_over, 3)
    except OSError:
        closed = None
    peer.close()
    node.end()
    return {"dial's socket closed after s": closed}


def probe_node_failure(binary, members=20000, limit_mb=400):
    # Under an address-space limit, a table of made-up members makes the
    # node task run out of memory: what does the process do then?
    node = Node("prlimit", f"--as={limit_mb << 20}", binary, "--type", "app:Echo")
    peer = Peer(node.address, address=None)
    peer.send("membership", membership(peer.id, "SyncReply", {"records": [member(made_up(i)) for i in range(members)]}))
    said = node.wait_line(lambda line: line.startswith("failed"), 20) or "nothing within 20 s"
    time.sleep(0.5)
    try:
        socket.create_connection(node.address.rsplit(":", 1), timeout=2).close()
        accepting = True
    except OSError:
        accepting = False
    figures = {"said": said[:100], "process still running": node.alive(), "listener accepts": accepting,
               "peak MB": node.peak_mb()}
    node.end()
    return figures


PROBES = {
    "1-node-failure": probe_node_failure,
    "2-placement-steps": probe_placement_steps,
    "3-ihave-flood": probe_ihave_flood,
    "4-no-credit": probe_no_credit,
    "5-hand-keys": probe_hand_keys,
    "6-parked": probe_parked,
    "7-gossiped-members": probe_gossip_members,
    "8-walks": probe_walks,
    "10-large-table": probe_large_table,
    "11-client-without-seeds": probe_client_without_seeds,
    "13-borrowed-identity": probe_borrowed_identity,
    "14-superseded-dial": probe_superseded_dial,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--current", default=os.path.join(HERE, "..", "build", "dev", "tests", "cpp", "quorl-node"))
    parser.add_argument("--probe", action="append", choices=sorted(PROBES))
    arguments = parser.parse_args()
    for name in arguments.probe or PROBES:
        for label, binary in (("baseline", arguments.baseline), ("current", arguments.current)):
            try:
                figures = PROBES[name](binary)
            except Exception as error:  # a probe that breaks says so and the run goes on
                figures = {"probe failed": repr(error)[:200]}
            print(f"{name:26} {label:9} {figures}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
