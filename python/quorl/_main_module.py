"""The program's own file under another name.

A program started as `python jobq.py` or `python -m jobq` runs jobq as the module `__main__`,
and names its actor types `__main__:...`. A client that does `import jobq` names the same types
`jobq:...`. A member that imported jobq to find such a type would run the file a second time, as
a separate module, and host a second, separate type beside the program's own.
"""

import importlib.util
import os
import sys

__all__ = ["runs_as_main"]


def runs_as_main(module: str) -> bool:
    """Whether importing `module` would run again the file this program runs as `__main__`."""
    if module == "__main__" or module in sys.modules:
        return False
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    if spec is not None:
        return bool(spec.name == module)
    main_file = getattr(main, "__file__", None)
    if not isinstance(main_file, str):
        return False
    try:
        found = importlib.util.find_spec(module)
    except Exception:  # a parent package that does not import: the import itself will say so
        return False
    if found is None or not isinstance(found.origin, str):
        return False
    return os.path.realpath(found.origin) == os.path.realpath(main_file)
