"""The README's client command: examples/client.py asks the keys of two member processes
through a Client, which counts each visit once, on the member that owns the key, and runs
none itself."""

import pathlib
import re
import subprocess
import sys

CLIENT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "client.py"


def test_the_client_reaches_every_key_on_its_owner_and_runs_none(tmp_path):
    done = subprocess.run([sys.executable, str(CLIENT)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    visits = {}
    for key, count, owner in re.findall(r"(\w+): visit (\d+), counted by (\S+)", done.stdout):
        visits.setdefault(key, []).append((int(count), owner))
    owners = dict(re.findall(r"(\w+) lives on (\S+)", done.stdout))
    assert len(visits) == 6 and owners.keys() == visits.keys()
    for key, counts in visits.items():
        assert counts == [(1, owners[key]), (2, owners[key])]
    assert "the client runs 0 keys" in done.stdout
