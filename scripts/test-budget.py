#!/usr/bin/env python3
"""What a ctest run cost, from the JUnit file it wrote (ctest --output-junit):

  scripts/test-budget.py [--wall SECONDS] JUNIT_FILE...

prints the summed seconds of every test in the files (ctest runs side by side write one each), the
run's wall seconds when given, and the ten slowest tests. Each test's time is its own wall time, which ctest measures whatever else runs beside it.
"""

import sys
import xml.etree.ElementTree as ET

SLOWEST = 10


def test_times(path):
    """(name, seconds) of every test case in the file."""
    root = ET.parse(path).getroot()
    cases = root.iter("testcase")
    return [(c.get("name", "?"), float(c.get("time") or 0)) for c in cases]


def report(times, wall=None):
    total = sum(t for _, t in times)
    head = "test seconds: %.0f over %d tests" % (total, len(times))
    if wall is not None:
        head += ", %.0f s wall" % wall
    lines = [head, "slowest %d tests (wall seconds):" % min(SLOWEST, len(times))]
    for name, seconds in sorted(times, key=lambda nt: (-nt[1], nt[0]))[:SLOWEST]:
        lines.append("%8.1f  %s" % (seconds, name))
    return lines


def main(argv):
    args = argv[1:]
    wall = None
    if len(args) >= 2 and args[0] == "--wall":
        try:
            wall = float(args[1])
        except ValueError:
            print(__doc__, file=sys.stderr)
            return 2
        args = args[2:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    times = []
    for path in args:
        try:
            times += test_times(path)
        except (OSError, ET.ParseError) as e:
            print("test-budget: cannot read %s: %s" % (path, e), file=sys.stderr)
            return 1
    print("\n".join(report(times, wall)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
