#!/usr/bin/env python3
"""Compares two query_range answers (kvoril's, Prometheus's) as the dashboard bench needs:
the same series, the same timestamps, values within 1e-12 relative. With --ties (topk) the
series may differ where values tie, so each timestamp's values are compared as a sorted list.
Prints "same" or the first difference, and exits 1 on a difference.

  dashboard_compare.py [--ties] <kvoril.json> <prometheus.json>
"""

import json
import math
import sys


SPECIAL = {"NaN": math.nan, "+Inf": math.inf, "-Inf": -math.inf}


def number(text):
    return SPECIAL[text] if text in SPECIAL else float(text)


def close(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= 1e-12 * max(abs(a), abs(b)) or a == b


def load(path):
    with open(path) as f:
        doc = json.load(f)
    if doc.get("status") != "success":
        raise SystemExit("%s: %s" % (path, doc))
    return doc["data"]["result"]


def by_series(result):
    return {tuple(sorted(s["metric"].items())): [(t, number(v)) for t, v in s["values"]]
            for s in result}


def by_time(result):
    times = {}
    for s in result:
        for t, v in s["values"]:
            times.setdefault(t, []).append(number(v))
    return {t: sorted(vs, key=lambda x: (math.isnan(x), x)) for t, vs in times.items()}


def main():
    args = sys.argv[1:]
    ties = args and args[0] == "--ties"
    if ties:
        args = args[1:]
    ours, theirs = load(args[0]), load(args[1])
    if ties:
        a, b = by_time(ours), by_time(theirs)
        if sorted(a) != sorted(b):
            print("timestamps differ: %d vs %d" % (len(a), len(b)))
            return 1
        for t in sorted(a):
            if len(a[t]) != len(b[t]) or not all(close(x, y) for x, y in zip(a[t], b[t])):
                print("at %s: %s vs %s" % (t, a[t], b[t]))
                return 1
        print("same (%d timestamps)" % len(a))
        return 0
    a, b = by_series(ours), by_series(theirs)
    if sorted(a) != sorted(b):
        only = set(a) ^ set(b)
        print("series differ: %d vs %d, e.g. %s" % (len(a), len(b), sorted(only)[:1]))
        return 1
    points = 0
    for key in a:
        pa, pb = a[key], b[key]
        if [t for t, _ in pa] != [t for t, _ in pb]:
            print("%s: timestamps differ (%d vs %d points)" % (dict(key), len(pa), len(pb)))
            return 1
        for (t, x), (_, y) in zip(pa, pb):
            if not close(x, y):
                print("%s at %s: %r vs %r" % (dict(key), t, x, y))
                return 1
        points += len(pa)
    print("same (%d series, %d points)" % (len(a), points))
    return 0


if __name__ == "__main__":
    sys.exit(main())
