"""The module's exception types cross pickle, and with it process pools.

The types report the module "_quorl", which no import finds, so pickle could
not name them: each is pickled by its name in quorl._quorl instead.
"""

import copyreg
from collections.abc import Callable

from . import _quorl


def _rebuild(name: str, args: tuple[object, ...]) -> BaseException:
    error: BaseException = getattr(_quorl, name)(*args)
    return error


def _reduce(
    error: BaseException,
) -> tuple[Callable[..., BaseException], tuple[object, ...], object]:
    return _rebuild, (type(error).__name__, error.args), error.__dict__ or None


for _type in vars(_quorl).values():
    if isinstance(_type, type) and issubclass(_type, BaseException):
        copyreg.pickle(_type, _reduce)
