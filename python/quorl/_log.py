"""The package's loggers: "quorl", and below it one logger per area.

- "quorl.node": the node's start, its listening address, its join and leave, its seeds
  while it cannot reach them, lost connections, and a failure that ends the node (at
  ERROR);
- "quorl.cluster": members that change status;
- "quorl.activation": keys that start, end or whose body fails, and a key used as a program
  that errs uses it (a semaphore made without permits);
- "quorl.state": writes of a key's state that fail, on the replicas or in the store;
- "quorl.handoff": keys moving between members;
- "quorl.delivery": messages told to a key and dropped.

A library only writes records; the program decides where they go. The "quorl" logger has a
`NullHandler`, so that nothing is printed until the program configures logging (for
example `logging.basicConfig(level=logging.INFO)`).
"""

import logging

__all__ = ["node", "activation"]

logging.getLogger("quorl").addHandler(logging.NullHandler())

_NODE = logging.getLogger("quorl.node")
_ACTIVATION = logging.getLogger("quorl.activation")


def node(level: int, text: str) -> None:
    """Writes one of the node's own lines (the core calls it on the loop)."""
    _NODE.log(level, "%s", text)


def activation(level: int, text: str) -> None:
    """Writes a line about how the program uses a key (the core calls it on the loop)."""
    _ACTIVATION.log(level, "%s", text)
