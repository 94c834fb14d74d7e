"""Actor types resolved by their name "module:qualname", remembered, and handed over with _learn."""

import importlib
import importlib.abc
import subprocess
import sys
import textwrap

import pytest
from actor_testing import run, until

from quorl import ActorSystem, Context, actor, nobody
from quorl.collections import counter

BODY = """
from quorl import Context, actor

@actor
async def f(context: Context[int, str]): ...

class Holder:
    @actor
    async def step(context: Context[int, str]): ...

alias = f
not_a_type = 3

def plain(context): ...
"""


class ImportRecorder(importlib.abc.MetaPathFinder):
    """Notes every module name the interpreter is asked to find, and finds none itself."""

    def __init__(self):
        self.names = []

    def find_spec(self, fullname, path, target=None):
        self.names.append(fullname)
        return None


@pytest.fixture
def modules(tmp_path, monkeypatch):
    """Writes modules into a directory of their own on sys.path; forgets them afterwards."""
    monkeypatch.syspath_prepend(str(tmp_path))
    written = []

    def write(name, source):
        path = tmp_path.joinpath(*name.split("."))
        path.parent.mkdir(parents=True, exist_ok=True)
        for parent in path.relative_to(tmp_path).parents:
            if parent.parts:
                tmp_path.joinpath(parent, "__init__.py").touch()
        path.with_suffix(".py").write_text(textwrap.dedent(source))
        written.append(name)
        importlib.invalidate_caches()

    yield write
    for name in list(sys.modules):
        if any(name == module or name.startswith(module + ".") or module.startswith(name + ".") for module in written):
            del sys.modules[name]


@pytest.fixture
def imports(monkeypatch):
    recorder = ImportRecorder()
    monkeypatch.setattr(sys, "meta_path", [recorder, *sys.meta_path])
    return recorder


def test_a_name_resolves_to_the_type_its_module_defines(modules):
    modules("resolving_top", BODY)
    system = ActorSystem()
    found = system._resolve("resolving_top:f")
    assert found is sys.modules["resolving_top"].f
    assert system._resolve("resolving_top:f") is found


def test_a_dotted_module_and_a_dotted_qualname_are_walked(modules):
    modules("resolving_pkg.inner.mod", BODY)
    found = ActorSystem()._resolve("resolving_pkg.inner.mod:Holder.step")
    assert found is sys.modules["resolving_pkg.inner.mod"].Holder.step
    assert found.name == "resolving_pkg.inner.mod:Holder.step"


@pytest.mark.parametrize(
    "name",
    [
        "resolving_fail:missing",  # no such attribute
        "resolving_fail:alias",  # the type, but under a name that is not its own
        "resolving_fail:not_a_type",
        "resolving_fail:plain",
        "resolving_fail_absent:f",  # no such module
        "resolving_raises:f",  # a module that raises when imported
    ],
)
def test_a_name_that_does_not_lead_to_its_type_resolves_to_none(modules, name):
    modules("resolving_fail", BODY)
    modules("resolving_raises", "raise RuntimeError('broken')\n")
    assert ActorSystem()._resolve(name) is None


@pytest.mark.parametrize(
    "name",
    [
        "resolving_unsafe",  # no colon
        ".resolving_unsafe:f",  # relative
        "resolving_unsafe:",
        ":f",
        "resolving_unsafe:f.<locals>.g",
        "resolving_unsafe:Holder..step",
        "resolving_unsafe/x:f",
        "resolving unsafe:f",
    ],
)
def test_a_name_that_is_not_dotted_identifiers_imports_nothing(modules, imports, name):
    modules("resolving_unsafe", BODY)
    assert ActorSystem()._resolve(name) is None
    assert not [imported for imported in imports.names if "resolving" in imported]
    assert "resolving_unsafe" not in sys.modules


def test_a_name_that_failed_is_not_imported_again_until_its_type_is_learned(modules, imports):
    system = ActorSystem()
    assert system._resolve("resolving_late:f") is None
    modules("resolving_late", BODY)
    imports.names.clear()
    assert system._resolve("resolving_late:f") is None
    assert "resolving_late" not in imports.names

    late = importlib.import_module("resolving_late")
    system._learn(late.f)
    assert system._resolve("resolving_late:f") is late.f
    # Another system never failed the name: it imports it.
    assert ActorSystem()._resolve("resolving_late:f") is late.f


def test_a_learned_type_stands_in_for_what_the_import_would_bring(modules):
    modules("resolving_learned", BODY)
    imported = importlib.import_module("resolving_learned").f
    other_deploy = imported.configured(imported.name, 1, "one")
    system = ActorSystem()
    system._learn(other_deploy)
    assert system._resolve("resolving_learned:f") is other_deploy
    # A later hand-over of the same name replaces it, each time.
    system._learn(imported)
    assert system._resolve("resolving_learned:f") is imported
    system._learn(other_deploy)
    assert system._resolve("resolving_learned:f") is other_deploy


@actor(initial=0)
async def plain_counter(context: Context[int, counter.Get]):
    async for _ in context.inbox:
        pass


def test_a_ref_follows_a_type_learned_later_under_the_name_it_resolved():
    async def main():
        async with ActorSystem() as system:
            system._learn(plain_counter)
            ref = system.ref(plain_counter, "k")
            ref.tell(counter.Get(nobody()))
            # The same ref, whose last resolution is still held, meets the
            # type that replaced it: a collection, which refuses answered
            # messages told.
            system._learn(counter.actor.configured(plain_counter.name, 1, "one"))
            with pytest.raises(TypeError, match="is answered: send it with ask"):
                ref.tell(counter.Get(nobody()))

    run(main())


@actor(initial=0)
async def numbered(context: Context[int, int]):
    async for _ in context.inbox:
        pass


@actor(initial="")
async def worded(context: Context[str, str]):
    async for _ in context.inbox:
        pass


def test_a_ref_made_while_its_key_runs_writes_with_the_type_it_was_made_for():
    async def main():
        async with ActorSystem(observer=lambda event: None) as system:
            system.ref(numbered, "k").tell(1)
            await until(lambda: system._queued(numbered, "k") == 0)
            system.ref(numbered, "k").tell(2)
            # The key still runs, and the same name now stands for a type of other messages.
            system.ref(worded.configured(numbered.name, 1, "one"), "k").tell("text")
            with pytest.raises(TypeError, match="^expected int, got str"):
                system.ref(numbered, "k").tell("text")

    run(main())


def test_a_type_defined_inside_a_function_is_found_once_learned():
    from quorl import Context, actor

    @actor
    async def local(context: Context[int, str]): ...

    system = ActorSystem()
    assert system._resolve(local.name) is None
    system._learn(local)
    assert system._resolve(local.name) is local


def test_resolve_takes_a_text():
    with pytest.raises(TypeError, match="^name must be a str, not int$"):
        ActorSystem()._resolve(3)


PROGRAM = """
import logging
import sys

from quorl import ActorSystem, Context, actor

print("ran as", __name__)


@actor
async def tenant_queue(context: Context[int, str]): ...


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s", stream=sys.stdout)
    if sys.argv[1:] == ["imports itself"]:
        import jobq
    found = ActorSystem()._resolve("jobq:tenant_queue")
    print("resolved:", found and found.name)
"""


@pytest.mark.parametrize(
    ("command", "shown"),
    [
        (["jobq.py"], "refused"),
        (["-m", "jobq"], "refused"),
        # The program imported its own file under its name itself: that module is the one found.
        (["jobq.py", "imports itself"], "found"),
    ],
)
def test_the_program_run_as_main_is_not_imported_again_under_its_module_name(tmp_path, command, shown):
    """A member started as `python jobq.py` names its types `__main__:...`; a client that
    imports jobq names them `jobq:...`. Importing jobq for the client's name would run the
    program a second time and host a second, separate type, whose keys the members' own code
    never reaches."""
    (tmp_path / "jobq.py").write_text(PROGRAM)
    ran = subprocess.run(
        [sys.executable, *command], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    if shown == "refused":
        assert lines[0] == "ran as __main__" and "ran as jobq" not in lines
        assert lines[1] == (
            "WARNING quorl.node: not importing jobq for the actor type jobq:tenant_queue: this "
            "program runs jobq as __main__, where the type is __main__:tenant_queue, and a second "
            "import would host a second, separate type. Members and clients must name a type "
            "alike: define it in a module that the program each of them runs imports, not in the "
            "file it runs"
        )
        assert lines[2:] == ["resolved: None"]
    else:
        assert lines == ["ran as __main__", "ran as jobq", "resolved: jobq:tenant_queue"]
