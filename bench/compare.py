"""Runs one benchmark under two interpreters, each with its own build of quorl installed, in
alternating rounds, and prints the figures of both side by side: before and after a change, on
the same machine in one run.

Every Python benchmark here ends with a table of `| measure | figure |` rows, its ratios against
a baseline measured in the same process (and, for some, counts such as switches per round
trip). Each round runs the benchmark once under each interpreter, the first one first; the
figure printed for each side is the median of its rounds, number by number.

    python bench/compare.py BEFORE_PYTHON AFTER_PYTHON ROUNDS BENCHMARK [ARGUMENTS...]

For example, with the wheel of main installed in one virtual environment and the branch's in
another:

    python bench/compare.py ../main/.venv/bin/python .venv/bin/python 3 bench/asks_bench.py
"""

import os
import re
import statistics
import subprocess
import sys

NUMBER = re.compile(r"-?\d[\d,]*(?:\.\d+)?")


def table_of(output):
    """The `| measure | figure |` rows of a benchmark's output, in order."""
    rows = {}
    for line in output.splitlines():
        cells = [cell.strip() for cell in line.strip().split("|")]
        if len(cells) == 4 and cells[0] == "" and cells[3] == "" and NUMBER.search(cells[2]):
            rows[cells[1]] = cells[2]
    return rows


def median_figure(figures):
    """The figures' common text with each number replaced by its median over the rounds."""
    numbers = [[float(n.replace(",", "")) for n in NUMBER.findall(figure)] for figure in figures]
    if len({len(row) for row in numbers}) != 1:
        return figures[0] + " (rounds differ in form)"
    medians = iter(statistics.median(column) for column in zip(*numbers))

    def replace(match):
        value = next(medians)
        decimals = len(match.group().split(".")[1]) if "." in match.group() else 0
        return f"{value:,.{decimals}f}" if "," in match.group() else f"{value:.{decimals}f}"

    return NUMBER.sub(replace, figures[0])


def run(python, benchmark):
    done = subprocess.run([python, *benchmark], capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"{python} {' '.join(benchmark)} failed with {done.returncode}")
    rows = table_of(done.stdout)
    if not rows:
        raise SystemExit(f"{' '.join(benchmark)} printed no table of figures")
    return rows


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    before, after, rounds, benchmark = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    sides = {before: [], after: []}
    for _ in range(rounds):
        for python in sides:
            sides[python].append(run(python, benchmark))
    print(f"{' '.join(benchmark)}: median of {rounds} alternating rounds each; "
          f"load average at the end {os.getloadavg()[0]:.1f}")
    print(f"before: {before}\nafter:  {after}\n")
    print("| measure | before | after |")
    print("|---|---|---|")
    for measure in sides[before][0]:
        columns = []
        for python in sides:
            figures = [rows[measure] for rows in sides[python] if measure in rows]
            columns.append(median_figure(figures) if figures else "-")
        print(f"| {measure} | {columns[0]} | {columns[1]} |")


if __name__ == "__main__":
    main()
