#!/usr/bin/env python3
"""What a pulling witness costs and how fast a fresh one catches up, for one or two builds in
the same run (the witness suites' fixture, tests/witness/witfix.py, on loopback, clock at x1).

Per build and run, on a fresh primary P (CPU --primary-cpu, with the load driver) and witnesses
on --witness-cpu:
  1. P takes --rows rows into sales.rows and --samples samples into sales.ticks.
  2. catch-up: a fresh witness mirroring only sales.rows, then a fresh one mirroring only
     sales.ticks; each one's first "cycle ok" line gives pulled / seconds (rows/s, samples/s).
  3. writes: the driver INSERTs batches into sales.load in --phases pairs of phases, each
     --seconds / --phases long: one with the pulling witness stopped (SIGSTOP), one while it
     mirrors sales.load and sales.rows, its clock --witness-speed times faster
     (interval_secs = 60, so a cycle every 60/speed s, pacing pauses shortened as much): mean
     rows/s of each kind and their ratio.

  python3 bench/witness/catchup.py --build old=/path/to/kvoril-hooks --build new=build/... \
      [--runs 3] [--rows 200000] [--samples 500000] [--seconds 15]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "witness"))

import witfix  # noqa: E402

CYCLE = re.compile(r"witness: cycle ok — (\d+) tables, (\d+) rows pulled, (\d+) applied "
                   r"\((\d+) skipped as already-current\) in (\d+\.\d)s")


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def first_cycle(r, i, seconds=600.0):
    r.until("witness %d finished its first cycle" % i,
            lambda: any(CYCLE.search(line) for line in r.lines(i, "witness: cycle ok")), seconds)
    m = next(CYCLE.search(line) for line in r.lines(i, "witness: cycle ok"))
    return int(m.group(2)), float(m.group(5))


def write_phase(r, seconds, batch, first_id):
    """INSERTs of `batch` rows into sales.load for `seconds`: (rows/s, next id)."""
    next_id = first_id
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        r.insert_rows("sales.load", [(next_id + j, "v%d" % (next_id + j)) for j in range(batch)],
                      ("id", "v"), batch=batch)
        next_id += batch
    return (next_id - first_id) / (time.monotonic() - start), next_id


def one_run(name, binary, args):
    witfix.HOOKS = binary
    tomls = [
        witfix.witness_toml(witness_id="wrows", tables=["sales.rows"]),
        witfix.witness_toml(witness_id="wts", tables=["sales.ticks"]),
        witfix.witness_toml(witness_id="wload", tables=["sales.load", "sales.rows"],
                            interval_secs=60),
    ]
    out = {}
    # The catch-up witnesses keep the real clock (their cycle lines time the pull); the one that
    # pulls during the writes runs its clock and pauses --witness-speed times faster, so it
    # cycles that much more often than a real one (interval_secs = 60) and paces less.
    with witfix.Run("bench_" + name, tomls, speed=1, speeds={4: args.witness_speed}) as r:
        r.c._cores = [str(args.primary_cpu)] + [str(args.witness_cpu)] * 3
        r.start_primary()
        r.p("CREATE TABLE sales.rows (PRIMARY KEY (id))")
        r.p("CREATE TABLE sales.load (PRIMARY KEY (id))")
        r.p("CREATE TIMESERIES TABLE sales.ticks (SERIES KEY (host))")
        pad = "x" * 40
        for start in range(0, args.rows, 10000):
            r.insert_rows("sales.rows", [(i, pad + str(i)) for i in
                                         range(start, min(start + 10000, args.rows))],
                          ("id", "v"))
        hosts = 10
        per = args.samples // hosts
        for start in range(0, per, 5000):
            r.insert_rows("sales.ticks", [("h%d" % h, 1_000_000 + t, float(t)) for h in
                                          range(hosts) for t in range(start, min(start + 5000,
                                                                                 per))],
                          ("host", "ts", "v"))

        r.start_witness(2)
        pulled, secs = first_cycle(r, 2)
        out["rows/s"] = pulled / secs if secs else float("nan")
        r.node(2).stop()
        r.start_witness(3)
        pulled, secs = first_cycle(r, 3)
        out["samples/s"] = pulled / secs if secs else float("nan")
        r.node(3).stop()

        # The pulling witness is stopped (SIGSTOP) for the phases alone and let go for the
        # others, alternating, so both kinds meet the same load on the machine.
        r.start_witness(4)
        first_cycle(r, 4)
        witness = r.node(4).proc.pid
        rates = {"alone": [], "with": []}
        next_id = 0
        before = len(r.cycles_ok(4))
        for phase in range(2 * args.phases):
            mode = "alone" if phase % 2 == 0 else "with"
            os.kill(witness, signal.SIGSTOP if mode == "alone" else signal.SIGCONT)
            rate, next_id = write_phase(r, args.seconds / args.phases, args.batch, next_id)
            rates[mode].append(rate)
        os.kill(witness, signal.SIGCONT)
        out["writes alone"] = sum(rates["alone"]) / len(rates["alone"])
        out["writes with witness"] = sum(rates["with"]) / len(rates["with"])
        out["witness cycles"] = len(r.cycles_ok(4)) - before
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True,
                    help="NAME=path of a kvoril-hooks binary; repeat for a second build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--samples", type=int, default=500000)
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--phases", type=int, default=3, help="alone/with pairs over --seconds each")
    ap.add_argument("--witness-speed", type=int, default=10)
    ap.add_argument("--primary-cpu", type=int, default=9)
    ap.add_argument("--witness-cpu", type=int, default=10)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    for run in range(1, args.runs + 1):
        # Alternate the order, so neither build always runs first.
        order = builds if run % 2 else list(reversed(builds))
        results = {}
        print("run %d  before: %s" % (run, uptime()), flush=True)
        for name, binary in order:
            results[name] = one_run(name, os.path.abspath(binary), args)
            res = results[name]
            print("  %-4s catch-up %8.0f rows/s %8.0f samples/s | writes %7.0f rows/s alone, "
                  "%7.0f with a witness (%d cycles): with/alone %.3f" % (
                      name, res["rows/s"], res["samples/s"], res["writes alone"],
                      res["writes with witness"], res["witness cycles"],
                      res["writes with witness"] / res["writes alone"]), flush=True)
        if len(builds) == 2:
            a, b = builds[0][0], builds[1][0]
            print("  ratio %s/%s: catch-up rows %.3f samples %.3f, writes with a witness %.3f"
                  % (b, a, results[b]["rows/s"] / results[a]["rows/s"],
                     results[b]["samples/s"] / results[a]["samples/s"],
                     results[b]["writes with witness"] / results[a]["writes with witness"]),
                  flush=True)
        print("run %d  after: %s" % (run, uptime()), flush=True)


if __name__ == "__main__":
    main()
