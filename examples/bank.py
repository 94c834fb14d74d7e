"""Bank: accounts as actors whose balances outlive the program.

Run it with `python examples/bank.py`, then run it again: each run deposits into alice's
account and moves money from alice to bob and from bob to carol, and the second run starts
from the balances the first one left.

Each account is a key of the actor type `account`, whose state is its balance. The type is
durable (`durable="write"`): every change of a balance is saved to the store the system was
given before the body goes on, and a key that starts again reads its state back from it.
The store is the program's own object with three async methods, `load`, `save` and `drop`;
this one keeps one table in the file bank.sqlite3 of the current directory. A transfer is
the sending account asking the receiving one to take the money.
"""

import asyncio
import dataclasses
import sqlite3
from contextlib import closing

from quorl import ActorSystem, Context, Ref, actor, nobody


class SqliteStore:
    """One row per key: its version and its state, or a NULL state once it was deleted."""

    def __init__(self, path: str) -> None:
        self.db = sqlite3.connect(path)
        self.db.execute(
            "CREATE TABLE IF NOT EXISTS states "
            "(actor TEXT, key TEXT, version BLOB NOT NULL, state BLOB, PRIMARY KEY (actor, key))"
        )

    async def load(self, actor: str, key: str) -> tuple[bytes, bytes | None] | None:
        found: tuple[bytes, bytes | None] | None = self.db.execute(
            "SELECT version, state FROM states WHERE actor = ? AND key = ?", (actor, key)
        ).fetchone()
        return found

    async def save(self, actor: str, key: str, version: bytes, state: bytes | None) -> None:
        # Versions sort as bytes in the order they were written: an older save never
        # replaces a newer one.
        with self.db:
            self.db.execute(
                "INSERT INTO states VALUES (?, ?, ?, ?) ON CONFLICT (actor, key) DO UPDATE "
                "SET version = excluded.version, state = excluded.state "
                "WHERE excluded.version > states.version",
                (actor, key, version, state),
            )

    async def drop(self, actor: str, key: str, version: bytes) -> None:
        with self.db:
            self.db.execute(
                "DELETE FROM states WHERE actor = ? AND key = ? AND version = ?",
                (actor, key, version),
            )

    def close(self) -> None:
        self.db.close()


@dataclasses.dataclass(frozen=True)
class Deposit:
    amount: int
    reply_to: Ref[int]  # the new balance


@dataclasses.dataclass(frozen=True)
class Transfer:
    amount: int
    to: str  # the receiving account
    reply_to: Ref[bool]  # whether the money moved


@dataclasses.dataclass(frozen=True)
class Balance:
    reply_to: Ref[int]


@actor(initial=0, durable="write")
async def account(ctx: Context[int, Deposit | Transfer | Balance]) -> None:
    async for message in ctx.inbox:
        match message:
            case Deposit(amount):
                message.reply_to.tell(await ctx.state.update(lambda balance: balance + amount))
            case Transfer(amount, to) if amount > ctx.state.value:
                message.reply_to.tell(False)
            case Transfer(amount, to):
                # Both writes are saved, but not as one: a program that stops between them
                # loses the money on its way. A real bank would record the transfer first.
                await ctx.state.update(lambda balance: balance - amount)
                receiver = ctx.system.ref(account, to)
                await receiver.ask(Deposit(amount, nobody()))
                message.reply_to.tell(True)
            case Balance():
                message.reply_to.tell(ctx.state.value)


async def main() -> None:
    names = ("alice", "bob", "carol")
    with closing(SqliteStore("bank.sqlite3")) as store:
        async with ActorSystem(store=store) as system:
            accounts = {name: system.ref(account, name) for name in names}

            async def balances() -> str:
                shown = [f"{name} {await accounts[name].ask(Balance(nobody()))}" for name in names]
                return ", ".join(shown)

            print(f"balances found: {await balances()}")
            await accounts["alice"].ask(Deposit(100, nobody()))
            print("deposited 100 to alice")
            transfers = ((30, "alice", "bob"), (10, "bob", "carol"), (500, "carol", "alice"))
            for amount, sender, receiver in transfers:
                moved = await accounts[sender].ask(Transfer(amount, receiver, nobody()))
                outcome = "done" if moved else "refused: too little money"
                print(f"{sender} sends {amount} to {receiver}: {outcome}")
            print(f"balances kept:  {await balances()}")


if __name__ == "__main__":
    asyncio.run(main())
