"""Echo: ask an actor and print its answer, in one process.

Run it with `python examples/echo.py`. A message sent by `ask` carries a `reply_to` ref of its
own; the body answers by telling it, and the asker's `await` returns what it was told. A
body that raises answers the ask with `ActorFailed` instead.
"""

import asyncio
import dataclasses

from quorl import ActorFailed, ActorSystem, Context, Ref, actor, nobody


@dataclasses.dataclass(frozen=True)
class Shout:
    text: str
    reply_to: Ref[str]  # filled in by `ask`


@actor(initial=0)
async def echo(ctx: Context[int, Shout]) -> None:
    async for shout in ctx.inbox:
        if not shout.text:
            raise ValueError("there is nothing to echo")
        shout.reply_to.tell(f"{shout.text.upper()}!")


async def main() -> None:
    async with ActorSystem() as system:
        ref = system.ref(echo, "canyon")
        for text in ("hello", "is anyone there"):
            print(f"asked {text!r}, heard {await ref.ask(Shout(text, nobody()))!r}")
        try:
            await ref.ask(Shout("", nobody()))
        except ActorFailed as failure:
            print(f"asked '', the actor failed: {failure.error}: {failure.message}")


if __name__ == "__main__":
    asyncio.run(main())
