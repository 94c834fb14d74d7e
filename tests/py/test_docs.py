"""The programs of docs/: each runs as it is, and prints what the ```text block right after it
shows, when one does."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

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
