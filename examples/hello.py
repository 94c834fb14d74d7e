"""Hello: an actor that prints what it is told, in one process.

Run it with `python examples/hello.py`. Without `cluster=`, the ActorSystem runs every key in
this process; the observer prints what happens to the keys: each one starts at its first
message and ends when the system leaves, after its body has read what was queued for it.
"""

import asyncio

from quorl import ActorSystem, Context, Event, actor


@actor(initial=0)
async def greeter(ctx: Context[int, str]) -> None:
    async for name in ctx.inbox:
        print(f"{ctx.key} says: hello, {name}")


def observer(event: Event) -> None:
    print(f"  [{type(event).__name__}] {event}")


async def main() -> None:
    async with ActorSystem(observer=observer) as system:
        for key in ("ada", "grace"):
            ref = system.ref(greeter, key)
            for name in ("world", "quorl"):
                ref.tell(name)
    print("the system has left")


if __name__ == "__main__":
    asyncio.run(main())
