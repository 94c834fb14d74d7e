"""What a type checker sees of the installed package: the examples pass `mypy --strict`, and
the mistakes of tests/typing/wrong_types.py are each reported where they are marked."""

import re
import sys
from pathlib import Path

from mypy import api

ROOT = Path(__file__).resolve().parents[2]
WRONG = ROOT / "tests" / "typing" / "wrong_types.py"


def strict(*paths):
    """mypy --strict over `paths`, against the quorl this interpreter imports: its reports as
    (file name, line, code)."""
    cache = ROOT / "build" / f"mypy-{sys.version_info[0]}.{sys.version_info[1]}"
    out, err, status = api.run(
        ["--strict", "--no-color-output", "--cache-dir", str(cache), *map(str, paths)]
    )
    assert status in (0, 1), err
    found = re.findall(r"^(.+?):(\d+): error: .*\[([a-z-]+)\]$", out, re.MULTILINE)
    return {(Path(name).name, int(line), code) for name, line, code in found}, out


def test_the_examples_pass_a_strict_type_check():
    reports, out = strict(*sorted((ROOT / "examples").glob("*.py")))
    assert reports == set(), out


def test_a_strict_type_check_reports_each_marked_mistake_and_nothing_else():
    marked = {
        (WRONG.name, number, match[1])
        for number, line in enumerate(WRONG.read_text().splitlines(), 1)
        if (match := re.search(r"# error: ([a-z-]+)$", line))
    }
    reports, out = strict(WRONG)
    assert reports == marked, out


def test_the_answers_a_checker_shows_have_public_names():
    """An answer's type is shown by the name a program reaches it under (semaphore.Acquired),
    never by a private one."""
    _, out = strict(WRONG)
    answers = re.findall(r'expression has type "([^"]*)"', out)
    assert "Acquired | Denied" in answers, out
    assert [answer for answer in answers if re.search(r"\b_", answer)] == [], out
