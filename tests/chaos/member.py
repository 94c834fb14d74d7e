"""One member process of the fault campaign's cluster.

Run as `python member.py CONFIG`, CONFIG being a JSON object: `bind` (its fixed address),
`seeds`, `links` (each member address mapped to the address this member dials instead: its
own fault proxy for that pair of members), `store` (the shared SQLite file), `log` (where it
appends its observer's events, one JSON object a line), `journal` (where its keys' bodies
write what they did, see journal.py) and the membership timings in seconds.

It hosts the campaign's tally types from the start and tells the campaign on stdout:
"node ADDRESS INCARNATION" when its node runs (again after an eviction), "view A/I,B/J,..."
whenever the set of members it sees alive changes, "dead A/I" when it marks a member dead, and
"left" once "exit" on its stdin made it leave cleanly. Times are `time.monotonic()`, which
every process on the machine shares.
"""

import asyncio
import json
import sys
import time
from datetime import timedelta

import journal
import quorl
from lifetime import end_with_parent
from quorl import ActorSystem, Cluster
from sqlite_store import SqliteStore
from tallies import TYPES


class EventLog:
    """The observer: every event, with its time, as one line of the member's log."""

    def __init__(self, path: str) -> None:
        self.file = open(path, "a", buffering=1)

    def __call__(self, event) -> None:
        line = {"t": time.monotonic(), "kind": type(event).__name__}
        if isinstance(event, quorl.MemberChanged):
            line.update(
                node=event.node.address,
                incarnation=str(event.node.incarnation),
                status=event.status,
                previous=event.previous,
            )
            if event.status == "dead":
                say(f"dead {event.node.address}/{event.node.incarnation}")
        else:
            line["text"] = str(event)
        self.file.write(json.dumps(line) + "\n")

    def note(self, text: str) -> None:
        self.file.write(json.dumps({"t": time.monotonic(), "kind": "note", "text": text}) + "\n")


def say(line: str) -> None:
    print(line, flush=True)


async def run(config: dict) -> None:
    links = config["links"]
    seconds = config["timings"]
    cluster = Cluster(
        bind=config["bind"],
        seeds=config["seeds"],
        address_map=lambda address: links.get(address, address),
        heartbeat=timedelta(seconds=seconds["heartbeat"]),
        suspect_after=timedelta(seconds=seconds["suspect_after"]),
        dead_after=timedelta(seconds=seconds["dead_after"]),
        remove_after=timedelta(seconds=seconds["remove_after"]),
        anti_entropy=timedelta(seconds=seconds["anti_entropy"]),
    )
    log = EventLog(config["log"])
    journal.open_journal(config["journal"])
    store = SqliteStore(config["store"])
    system = ActorSystem(
        cluster=cluster,
        observer=log,
        store=store,
        leave_timeout=timedelta(seconds=seconds["leave_timeout"]),
    )
    try:
        async with system:
            for actor_type in TYPES.values():
                system._learn(actor_type)
            watcher = asyncio.create_task(watch(system, log))
            while (await asyncio.to_thread(sys.stdin.readline)).strip() not in ("exit", ""):
                pass
            log.note("leaving")
            watcher.cancel()
        log.note("left")
    finally:
        store.close()
    say("left")


async def watch(system: ActorSystem, log: EventLog) -> None:
    shown_node = shown_view = None
    while True:
        node = system.node
        if node != shown_node:
            shown_node = node
            log.note(f"node {node.address} {node.incarnation}")
            say(f"node {node.address} {node.incarnation}")
        alive = sorted(
            f"{member.node.address}/{member.node.incarnation}"
            for member in system.members
            if member.status == "alive"
        )
        if alive != shown_view:
            shown_view = alive
            say("view " + ",".join(alive))
        await asyncio.sleep(0.05)


if __name__ == "__main__":
    end_with_parent()
    asyncio.run(run(json.loads(sys.argv[1])))
