"""What a hostile peer, or ordinary traffic, makes the node of a Python system hold or
lose: the probes of hostile_bench.py that need an ActorSystem. Each runs under two
interpreters, one with the baseline package installed and one with the current, in
the same run:

    python bench/hostile_py_bench.py --baseline-python OLD/bin/python [--current-python NEW/bin/python]
"""

import argparse
import asyncio
import dataclasses
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return round(int(line.split()[1]) / 1024, 1)
    return None


def probe_self_owned_asks(rounds=4, asks=20000):
    from quorl import ActorSystem, Cluster, Context, Ref, actor, nobody

    @dataclasses.dataclass(frozen=True)
    class Ping:
        reply_to: Ref[int]

    @actor(initial=0)
    async def echo(ctx: Context[int, Ping]) -> None:
        async for message in ctx.inbox:
            message.reply_to.tell(1)

    async def main():
        growth = []
        async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0"), observer=lambda event: None) as system:
            system._learn(echo)
            for _ in range(rounds):
                before = rss_mb()
                for start in range(0, asks, 1000):
                    await asyncio.gather(*(system.ref(echo, f"k{n % 100}").ask(Ping(nobody())) for n in range(start, start + 1000)))
                growth.append(round(rss_mb() - before, 1))
        return growth

    return {"asks a round": asks, "RSS growth by round MB": asyncio.run(main())}


def probe_learning_budget(junk=1100):
    import msgpack
    from hostile_bench import Peer

    from quorl import ActorSystem, Cluster
    from quorl.collections import counter

    async def main():
        async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0"), observer=lambda event: None) as system:
            peer = Peer(system.node.address)

            def pull(actor):
                return msgpack.packb(["PullRange", {"actor": actor, "node": peer.id, "transfer": 1, "ranges": []}],
                                     use_bin_type=True)

            for i in range(junk):
                peer.send("replication", pull(f"junk_module_{i}:Name"))
                if i % 100 == 0:
                    await asyncio.sleep(0.05)
            await asyncio.sleep(2)
            peer.send("replication", pull(counter.actor.name))
            for _ in range(50):
                await asyncio.sleep(0.1)
                if counter.actor.name in system.stats().actors:
                    return True
            return False

    return {"junk type names first": junk, "a real type learned afterwards": asyncio.run(main())}


def probe_dropped_counted():
    import msgpack
    from hostile_bench import Peer

    from quorl import ActorSystem, Cluster

    async def main():
        async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0"), observer=lambda event: None) as system:
            peer = Peer(system.node.address)
            for _ in range(3):
                peer.send("actors", b"\xc1")
            await asyncio.sleep(1)
            stats = system.stats()
            return getattr(stats, "payloads_dropped", "not reported")

    return {"payloads dropped, as stats() shows them": asyncio.run(main())}


PROBES = {
    "9-learning-budget": probe_learning_budget,
    "12-self-owned-asks": probe_self_owned_asks,
    "15-drops-shown": probe_dropped_counted,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline-python")
    parser.add_argument("--current-python", default=sys.executable)
    parser.add_argument("--run", choices=sorted(PROBES))
    arguments = parser.parse_args()
    if arguments.run:
        sys.path.insert(0, HERE)
        print(json.dumps(PROBES[arguments.run]()))
        return 0
    for name in PROBES:
        for label, python in (("baseline", arguments.baseline_python), ("current", arguments.current_python)):
            run = subprocess.run([python, os.path.abspath(__file__), "--run", name], capture_output=True, text=True,
                                 timeout=600, cwd="/")
            figures = run.stdout.strip() or f"probe failed: {run.stderr.strip()[-300:]}"
            print(f"{name:22} {label:9} {figures}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
