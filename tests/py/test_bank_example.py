"""The README's first command: examples/bank.py, run twice, goes on from the balances the
first run left in its store."""

import pathlib
import subprocess
import sys

BANK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "bank.py"


def balances(output: str) -> tuple[str, str]:
    lines = output.splitlines()
    found = next(line for line in lines if line.startswith("balances found:"))
    kept = next(line for line in lines if line.startswith("balances kept:"))
    return found.split(":", 1)[1].strip(), kept.split(":", 1)[1].strip()


def test_the_balances_carry_over_from_one_run_to_the_next(tmp_path):
    runs = [
        subprocess.run([sys.executable, str(BANK)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
        for _ in range(2)
    ]
    for done in runs:
        assert done.returncode == 0, done.stderr
    assert [balances(done.stdout) for done in runs] == [
        ("alice 0, bob 0, carol 0", "alice 70, bob 20, carol 10"),
        ("alice 70, bob 20, carol 10", "alice 140, bob 40, carol 20"),
    ]
    assert (tmp_path / "bank.sqlite3").exists()
