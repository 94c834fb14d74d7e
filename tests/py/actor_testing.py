"""What the tests of keys and asks share: waiting for a condition on the loop, running a test's
coroutine, an observer that keeps what it saw, and refs that start nothing.

With QUORL_TEST_LOOP=uvloop in the environment, every loop the tests make is uvloop's, in the
test process and in the member processes it starts (`make test-py-uvloop`)."""

import asyncio
import os

from quorl import MessageDropped, Ref

if os.environ.get("QUORL_TEST_LOOP") == "uvloop":
    import uvloop

    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())


async def until(condition, limit=10.0):
    """Waits, polling the loop, until `condition()` holds; TimeoutError after `limit` seconds."""

    async def wait():
        while not condition():
            await asyncio.sleep(0.001)

    await asyncio.wait_for(wait(), limit)


def run(main, loop_factory=None, timeout=30):
    with asyncio.Runner(loop_factory=loop_factory) as runner:
        return runner.run(asyncio.wait_for(main, timeout))


class Recorder:
    """An observer that keeps every event."""

    def __init__(self):
        self.events = []

    def __call__(self, event):
        self.events.append(event)

    def of(self, kind):
        return [event for event in self.events if isinstance(event, kind)]

    def dropped(self):
        return [(event.key, event.reason) for event in self.of(MessageDropped)]


def entity_ref(system, name, key, message_type=str):
    """A ref to the key that, unlike `ref`, starts nothing."""

    def text(value):
        raw = value.encode()
        return bytes([0xA0 | len(raw)]) + raw

    return system._decode(system._schema(Ref[message_type]), b"\x93\xa1e" + text(name) + text(key))
