"""A store for durable types that every member process of the campaign shares: one SQLite file.

Each member opens the file itself; SQLite's write-ahead log and its lock let five processes
save at once. Calls run on one worker thread of the member, so the loop never waits for the
file's lock. A save keeps the newer version only: versions sort as bytes in the order they
were written.
"""

import asyncio
import sqlite3
from concurrent.futures import ThreadPoolExecutor


class SqliteStore:
    def __init__(self, path: str) -> None:
        self.path = path
        self.worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="sqlite-store")
        self.db: sqlite3.Connection | None = None

    def _connection(self) -> sqlite3.Connection:
        if self.db is None:
            self.db = sqlite3.connect(self.path, timeout=30, check_same_thread=False)
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=FULL")
            self.db.execute(
                "CREATE TABLE IF NOT EXISTS states (actor TEXT, key TEXT, version BLOB NOT NULL, "
                "state BLOB, PRIMARY KEY (actor, key))"
            )
        return self.db

    async def _run(self, work, *arguments):
        return await asyncio.get_running_loop().run_in_executor(self.worker, work, *arguments)

    def _load(self, actor: str, key: str):
        return self._connection().execute(
            "SELECT version, state FROM states WHERE actor = ? AND key = ?", (actor, key)
        ).fetchone()

    def _save(self, actor: str, key: str, version: bytes, state: bytes | None) -> None:
        db = self._connection()
        with db:
            db.execute(
                "INSERT INTO states VALUES (?, ?, ?, ?) ON CONFLICT (actor, key) DO UPDATE "
                "SET version = excluded.version, state = excluded.state "
                "WHERE excluded.version > states.version",
                (actor, key, version, state),
            )

    def _drop(self, actor: str, key: str, version: bytes) -> None:
        db = self._connection()
        with db:
            db.execute(
                "DELETE FROM states WHERE actor = ? AND key = ? AND version = ?",
                (actor, key, version),
            )

    async def load(self, actor: str, key: str):
        return await self._run(self._load, actor, key)

    async def save(self, actor: str, key: str, version: bytes, state: bytes | None) -> None:
        await self._run(self._save, actor, key, bytes(version), None if state is None else bytes(state))

    async def drop(self, actor: str, key: str, version: bytes) -> None:
        await self._run(self._drop, actor, key, bytes(version))

    def close(self) -> None:
        self.worker.shutdown(wait=True)
        if self.db is not None:
            self.db.close()
