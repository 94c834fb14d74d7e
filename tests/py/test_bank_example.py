"""The README's first command: examples/bank.py, run twice, goes on from the balances the
first run left in its store; and its transfers lose no money when their askers give up."""

import asyncio
import importlib.util
import pathlib
import subprocess
import sys
from datetime import timedelta

import pytest
from actor_testing import run

from quorl import ActorSystem, nobody

BANK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "bank.py"


def balances(output: str) -> tuple[str, str]:
    lines = output.splitlines()
    found = next(line for line in lines if line.startswith("balances found:"))
    kept = next(line for line in lines if line.startswith("balances kept:"))
    return found.split(":", 1)[1].strip(), kept.split(":", 1)[1].strip()


def test_the_balances_carry_over_from_one_run_to_the_next(tmp_path):
    runs = [
        subprocess.run([sys.executable, str(BANK)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
        for _ in range(2)
    ]
    for done in runs:
        assert done.returncode == 0, done.stderr
    assert [balances(done.stdout) for done in runs] == [
        ("alice 0, bob 0, carol 0", "alice 70, bob 20, carol 10"),
        ("alice 70, bob 20, carol 10", "alice 140, bob 40, carol 20"),
    ]
    assert (tmp_path / "bank.sqlite3").exists()


def load_bank():
    spec = importlib.util.spec_from_file_location("bank", BANK)
    bank = importlib.util.module_from_spec(spec)
    sys.modules["bank"] = bank
    spec.loader.exec_module(bank)
    return bank


class HeldStore:
    """Keeps the records in memory; the saves of the keys in `held` wait until `free` is set."""

    def __init__(self):
        self.records = {}
        self.held = set()
        self.free = asyncio.Event()

    async def load(self, actor, key):
        return self.records.get((actor, key))

    async def save(self, actor, key, version, state):
        if key in self.held:
            await self.free.wait()
        kept = self.records.get((actor, key))
        if kept is None or kept[0] < version:
            self.records[(actor, key)] = (version, state)

    async def drop(self, actor, key, version):
        self.records.pop((actor, key), None)


def test_no_money_is_lost_when_the_asker_of_a_transfer_gives_up():
    bank = load_bank()

    async def main():
        store = HeldStore()
        async with ActorSystem(store=store, ask_timeout=timedelta(milliseconds=300)) as system:
            alice, bob = (system.ref(bank.account, name) for name in ("alice", "bob"))
            await alice.ask(bank.Deposit(100, nobody()))
            assert await bob.ask(bank.Balance(nobody())) == 0
            # Bob is kept busy: the asker of a transfer to him gives up, by its time-out and by
            # a cancel, and so cancels the transfer's handling half way.
            store.held.add("bob")
            with pytest.raises(TimeoutError):
                await alice.ask(bank.Transfer(30, "bob", nobody()))
            given_up = asyncio.ensure_future(alice.ask(bank.Transfer(20, "bob", nobody())))
            await asyncio.sleep(0.05)
            given_up.cancel()
            store.held.clear()
            store.free.set()
            return [await account.ask(bank.Balance(nobody())) for account in (alice, bob)]

    left, taken = run(main())
    assert left + taken == 100
    assert (left, taken) in ((70, 30), (50, 50))
