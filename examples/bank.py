"""Bank: accounts as actors whose balances outlive the program.

Run it with `python examples/bank.py`, then run it again: each run deposits into alice's
account and moves money from alice to bob and from bob to carol, and the second run starts
from the balances the first one left.

Each account is a key of the actor type `account`, whose state is its balance and what it
needs to move money safely. The type is durable (`durable="write"`): every change of the
state is saved to the store the system was given before the body goes on, and a key that
starts again reads its state back from it. The store is the program's own object with three
async methods, `load`, `save` and `drop`; this one keeps one table in the file bank.sqlite3 of
the current directory, which serves this one process. The members of a cluster need one store
that they all reach, one database: with a file of its own on each member, an account that
starts on another member would find only that member's file.

A transfer is the sending account asking the receiving one to take the money. It is recorded
first, in the same write that takes the money out, and forgotten once the receiver has it; an
account finishes a transfer it left on its way before it handles its next message. So no money
is lost when the transfer's handling stops half way: when its asker gives up (its ask timed
out, or was cancelled, which cancels the handling), when the receiver's answer does not come,
or when the program stops. The receiver takes each transfer once, by its number, however
often it is sent.
"""

import asyncio
import dataclasses
import sqlite3
from collections.abc import Callable, Mapping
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
    sender: str = ""  # for a transfer: the sending account,
    number: int = 0  # and the transfer's number there


@dataclasses.dataclass(frozen=True)
class Transfer:
    amount: int
    to: str  # the receiving account
    reply_to: Ref[bool]  # whether the money moved


@dataclasses.dataclass(frozen=True)
class Balance:
    reply_to: Ref[int]


@dataclasses.dataclass(frozen=True)
class Sending:
    """A transfer on its way: out of this account, not yet confirmed by its receiver."""

    number: int
    to: str
    amount: int


@dataclasses.dataclass(frozen=True)
class Account:
    balance: int = 0
    sent: int = 0  # the number of the last transfer sent
    sending: Sending | None = None
    # The number of the last transfer taken from each sender.
    taken: Mapping[str, int] = dataclasses.field(default_factory=dict)


def take(deposit: Deposit) -> Callable[[Account], Account]:
    def taken(account: Account) -> Account:
        if deposit.sender and account.taken.get(deposit.sender, 0) >= deposit.number:
            return account  # this transfer came before
        numbers = {**account.taken, deposit.sender: deposit.number} if deposit.sender else account.taken
        return dataclasses.replace(account, balance=account.balance + deposit.amount, taken=numbers)

    return taken


def send(amount: int, to: str) -> Callable[[Account], Account]:
    def sent(account: Account) -> Account:
        number = account.sent + 1
        return dataclasses.replace(
            account, balance=account.balance - amount, sent=number, sending=Sending(number, to, amount)
        )

    return sent


async def finish_sending(ctx: Context[Account, Deposit | Transfer | Balance]) -> None:
    """Hands the transfer on its way to its receiver, again if need be, then forgets it."""
    sending = ctx.state.value.sending
    if sending is None:
        return
    receiver = ctx.system.ref(account, sending.to)
    await receiver.ask(Deposit(sending.amount, nobody(), ctx.key, sending.number))
    await ctx.state.update(lambda state: dataclasses.replace(state, sending=None))


@actor(initial=Account(), durable="write")
async def account(ctx: Context[Account, Deposit | Transfer | Balance]) -> None:
    async for message in ctx.inbox:
        match message:
            case Deposit():
                # A deposit asks nothing of other accounts: two accounts sending to each
                # other never wait for each other.
                message.reply_to.tell((await ctx.state.update(take(message))).balance)
            case Transfer(amount, to):
                await finish_sending(ctx)
                if amount > ctx.state.value.balance:
                    message.reply_to.tell(False)
                    continue
                await ctx.state.update(send(amount, to))
                await finish_sending(ctx)
                message.reply_to.tell(True)
            case Balance():
                await finish_sending(ctx)
                message.reply_to.tell(ctx.state.value.balance)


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
