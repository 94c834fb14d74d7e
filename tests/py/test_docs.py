"""The docs against the code: the programs of docs/ each run as they are, and print what the
```text block right after them shows, when one does; the reference's signatures, defaults,
fields, exceptions and collections, and the guide's events, loggers and exceptions, are the
package's."""

import ast
import asyncio
import builtins
import dataclasses
import inspect
import itertools
import re
import signal
import subprocess
import sys
import time
import typing
from datetime import timedelta
from pathlib import Path

import pytest

import quorl
import quorl.collections
from quorl import _events

DOCS = Path(__file__).resolve().parents[2] / "docs"
BLOCK = re.compile(r"```(\w*)\n(.*?)```", re.DOTALL)


def programs():
    for page in sorted(DOCS.glob("*.md")):
        text = page.read_text()
        blocks = list(BLOCK.finditer(text))
        for block, following in zip(blocks, [*blocks[1:], None]):
            if block[1] != "python":
                continue
            shown = None
            if following and following[1] == "text" and not text[block.end() : following.start()].strip():
                shown = following[2]
            line = text.count("\n", 0, block.start()) + 1
            yield pytest.param(block[2], shown, id=f"{page.name}:{line}")


@pytest.mark.parametrize(("program", "shown"), list(programs()))
def test_a_program_of_the_docs_runs_and_prints_what_they_show(tmp_path, program, shown):
    ran = subprocess.run(
        [sys.executable, "-c", program], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert ran.returncode == 0, ran.stderr
    if shown is not None:
        assert ran.stdout == shown


# What the reference and the guide say of the package, checked against the package itself.

REFERENCE = (DOCS / "reference.md").read_text()
GUIDE = (DOCS / "guide.md").read_text()
NAMESPACE = {
    "timedelta": timedelta,
    "Overlay": quorl.Overlay,
    "Compression": quorl.Compression,
    "Limits": quorl.Limits,
}


def section(text, heading):
    """The text under `heading` (a line starting with #), up to the next heading."""
    start = text.index(f"{heading}\n") + len(heading) + 1
    end = re.compile(r"^#", re.M).search(text, start)
    return text[start : end.start() if end else len(text)]


def table(text, first=""):
    """The rows of the first table of `text` (whose first column's header starts with
    `first`), as lists of cells, without the header."""
    lines = text.splitlines()
    start = next(n for n, line in enumerate(lines) if line.startswith(f"| {first}"))
    rows = itertools.takewhile(lambda line: line.startswith("|"), lines[start + 2 :])
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows]


def names(cell):
    """The backticked names of a cell outside its parentheses."""
    outside = cell
    while re.search(r"\([^()]*\)", outside):
        outside = re.sub(r"\([^()]*\)", "", outside)
    return re.findall(r"`(\w+)", outside)


def documented_signatures():
    for found in re.finditer(r"^### `(\w+)(\(.*\))`$", REFERENCE, re.M):
        yield pytest.param(found[1], found[2], id=found[1])


def parameters(signature):
    """(name, kind, default) of each parameter of a signature, as the docs write it or as
    Python reports it. The constructors that take positional arguments and ignore them show
    them as `*_extra`; the docs leave them out."""
    if isinstance(signature, str):
        tree = ast.parse(f"def f{signature}: pass").body[0].args
        written = [(a, "positional only") for a in tree.posonlyargs] + [(a, "") for a in tree.args]
        written += [(a, "keyword only") for a in tree.kwonlyargs]
        defaults = [None] * (len(tree.posonlyargs) + len(tree.args) - len(tree.defaults))
        defaults += tree.defaults + tree.kw_defaults
        return [
            (arg.arg, kind, eval(ast.unparse(default), NAMESPACE) if default else inspect.Parameter.empty)
            for (arg, kind), default in zip(written, defaults)
        ]
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: "positional only",
        inspect.Parameter.POSITIONAL_OR_KEYWORD: "",
        inspect.Parameter.KEYWORD_ONLY: "keyword only",
    }
    return [
        (p.name, kinds[p.kind], p.default)
        for p in signature.parameters.values()
        if p.kind != inspect.Parameter.VAR_POSITIONAL
    ]


@pytest.mark.parametrize(("name", "written"), list(documented_signatures()))
def test_the_reference_gives_each_signature_and_its_defaults_as_the_code_has_them(name, written):
    assert parameters(written) == parameters(inspect.signature(getattr(quorl, name)))


def duration(text):
    found = re.fullmatch(r"(\d+(?:\.\d+)?) (s|ms)", text)
    return found and timedelta(**{"seconds" if found[2] == "s" else "milliseconds": float(found[1])})


@pytest.mark.parametrize("name", ["actor", "ActorSystem", "Client", "Cluster"])
def test_an_options_table_lists_each_keyword_and_the_default_of_each_period(name):
    heading = re.search(rf"^### `{name}\(.*$", REFERENCE, re.M)[0]
    rows = table(section(REFERENCE, heading))
    keywords = {p.name: p for p in inspect.signature(getattr(quorl, name)).parameters.values()}
    assert [row[0].strip("`") for row in rows] == [
        n for n, p in keywords.items() if p.kind == inspect.Parameter.KEYWORD_ONLY
    ]
    for option, default, _ in rows:
        if duration(default) and keywords[option.strip("`")].default is not None:
            assert duration(default) == keywords[option.strip("`")].default, option


@pytest.mark.parametrize("heading", ["## What a system shows", "## Events"])
def test_the_fields_the_reference_lists_are_the_fields_of_each_class(heading):
    for row in table(section(REFERENCE, heading)):
        kind = getattr(quorl, row[0].strip("`"))
        if dataclasses.is_dataclass(kind):
            assert names(row[1]) == [field.name for field in dataclasses.fields(kind)], row[0]


@pytest.mark.parametrize("kind", [quorl.ActorSystem, quorl.Context, quorl.State, quorl.Ref])
def test_a_members_table_lists_every_public_member_of_its_class(kind):
    heading = re.search(rf"^### `{kind.__name__}[`(\[].*$", REFERENCE, re.M)[0]
    cells = [row[0] for row in table(section(REFERENCE, heading), "m")]
    listed = {found[1] for cell in cells if (found := re.match(r"`(?:await )?(\w+)[`(]", cell))}
    assert listed == {name for name in dir(kind) if not name.startswith("_")}


def test_the_reference_lists_every_exception_with_its_base_and_every_public_name():
    rows = table(section(REFERENCE, "## Exceptions"))
    listed = {row[0].strip("`"): row[1].strip("`") for row in rows}
    exceptions = {
        name: getattr(quorl, name).__mro__[1].__name__
        for name in quorl.__all__
        if isinstance(getattr(quorl, name), type) and issubclass(getattr(quorl, name), BaseException)
    }
    assert listed == exceptions
    assert [name for name in quorl.__all__ if f"`{name}" not in REFERENCE] == []
    hooks = [name for name in dir(quorl.ActorSystem) if name.startswith("_") and not name.startswith("__")]
    assert [name for name in hooks if not re.search(rf"[`.]{name}`", REFERENCE)] == []


def test_the_collections_table_names_each_message_with_its_fields():
    for name, keeps, messages in table(section(REFERENCE, "## quorl.collections")):
        namespace = getattr(quorl.collections, name.strip("`"))
        written = dict(re.findall(r"`(\w+)(\([^`]*\))?`", messages))
        for message, fields in written.items():
            kind = getattr(namespace, message)
            assert dataclasses.is_dataclass(kind), message
            if fields:
                real = {f.name: f.default for f in dataclasses.fields(kind) if f.name != "reply_to"}
                given = [field.partition("=") for field in fields.strip("()").split(", ") if field]
                assert [field for field, _, _ in given] == list(real), f"{name}.{message}"
                for field, _, default in given:
                    assert not default or eval(default) == real[field], f"{name}.{message}"
        members = {n for n, v in vars(namespace).items() if dataclasses.is_dataclass(v)}
        assert members - set(written) <= set(re.findall(r"`\w+\.(\w+)", keeps)), name


def test_the_reference_gives_the_smallest_message_limit_the_code_accepts():
    smallest = int(re.search(r"a message limit below (\d+), is refused", REFERENCE)[1])
    cluster = quorl.Cluster(bind="127.0.0.1:0", limits=quorl.Limits(message=smallest - 1))

    async def main():
        with pytest.raises(ValueError, match=f"below the {smallest} bytes the transport needs"):
            await quorl.ActorSystem(cluster=cluster).__aenter__()

    asyncio.run(main())


def test_the_guide_names_the_events_loggers_and_exceptions_the_package_has():
    events = re.search(r"one event at a time: (.*?) \(\[reference", GUIDE, re.S)[1]
    assert re.findall(r"`(\w+)`", events) == [kind.__name__ for kind in typing.get_args(quorl.Event)]
    loggers = {row[0].strip("`") for row in table(section(GUIDE, "## Observers, statistics and logging"))}
    assert loggers == {logger for logger, _ in _events._KINDS.values()}
    for row in table(section(GUIDE, "## Which exception means what")):
        for exception in names(row[0]):
            assert hasattr(quorl, exception) or hasattr(builtins, exception), exception


def catches(pid, signal_number):
    """Whether the process has a handler of its own for `signal_number` (Linux)."""
    status = Path(f"/proc/{pid}/status").read_text()
    caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M)[1], 16)
    return bool(caught >> (signal_number - 1) & 1)


def test_the_guides_member_stops_on_sigterm_while_it_still_joins(tmp_path):
    """The guide's way of stopping a member stops it at any point: here its only seed never
    answers, so the signal comes while `async with` still waits for the join."""
    program = next(p.values[0] for p in programs() if "def on_signal" in p.values[0])
    member = subprocess.Popen(
        [sys.executable, "-c", program, "127.0.0.1:9"], cwd=tmp_path, text=True,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 60
        while not catches(member.pid, signal.SIGTERM):
            assert member.poll() is None and time.monotonic() < deadline, member.communicate()
            time.sleep(0.01)
        member.send_signal(signal.SIGTERM)
        out, err = member.communicate(timeout=30)
    finally:
        member.kill()
    assert (member.returncode, out) == (0, "stopped while joining\n"), err
