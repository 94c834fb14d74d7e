"""The README's cluster command: examples/cluster.py starts three members, and every key
counts one visit per ask, across the members and after one of them has left; a member stopped
by SIGTERM leaves the cluster cleanly."""

import pathlib
import re
import subprocess
import sys

CLUSTER = pathlib.Path(__file__).resolve().parents[2] / "examples" / "cluster.py"


def test_the_keys_count_on_across_the_members_and_a_leave(tmp_path):
    done = subprocess.run([sys.executable, str(CLUSTER)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    visits = {}
    for key, count in re.findall(r"(visitor-\d+): visit (\d+), counted by", done.stdout):
        visits.setdefault(key, []).append(int(count))
    assert len(visits) == 12
    assert all(counts == [1, 2, 3, 4] for counts in visits.values()), visits
    assert "three members joined" in done.stdout
    # After the SIGTERM, the first member's second look finds the member that left gone, not
    # taken for dead.
    looks = done.stdout.split(" leaves\n")
    assert len(looks) == 2
    assert re.findall(r"\] member \S+ (\w+)", looks[1]) == ["alive", "alive"]
