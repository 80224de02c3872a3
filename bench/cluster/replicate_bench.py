#!/usr/bin/env python3
"""Latency of one replicated write at QUORUM through the test route POST /admin/test/replicate:
a three-member cluster (rf 3) against a one-member cluster (rf 1: local apply and sync only),
on the same disk, one after the other in one run. Prints p50 and p99 of both and their ratios;
the goal is a p50 ratio of at most 1.3, since the log sync overlaps the one round trip.
It also times the disk's own small syncs, alone and three at once, since the members here share
one disk and the goal assumes one per member.

  KVORIL_HOOKS_BINARY=build/src/kvoril/kvoril-hooks python3 bench/cluster/replicate_bench.py \\
      [--writes N] [--warmup N]

Needs root and network namespaces (the fixture's namespace mode).
"""

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cluster"))

from test_replicate import ReplicaCluster  # noqa: E402

CHUNK = 500  # bodies per probe process: they travel as one command-line argument


def percentile(sorted_ms, p):
    i = min(len(sorted_ms) - 1, max(0, int(round(p / 100.0 * len(sorted_ms))) - 1))
    return sorted_ms[i]


def measure(n, rf, writes, warmup, level=1, replicas_in_memory=False):
    rc = ReplicaCluster("replicate_bench_%d" % n, n, replication_factor=rf)
    shm = []
    try:
        if replicas_in_memory:
            # Diagnostic only: members 2.. on tmpfs, so that their syncs do not queue behind
            # the coordinator's on the one disk.
            for node in rc.c.nodes[1:]:
                where = tempfile.mkdtemp(prefix="kvbench-", dir="/dev/shm")
                shm.append(where)
                os.symlink(where, node.data_dir)
        rc.start()
        times = []
        total = warmup + writes
        for start in range(0, total, CHUNK):
            bodies = [{"table": "kv", "key": "b%d" % j, "value": "v%d" % j, "level": level}
                      for j in range(start, min(total, start + CHUNK))]
            for status, body, ms in rc.c.posts(1, "/admin/test/replicate", bodies, 120.0):
                if status != 200 or not body["ok"]:
                    raise RuntimeError("write failed: %d %r" % (status, body))
                times.append(ms)
        return sorted(times[warmup:])
    finally:
        rc.c.close()
        for where in shm:
            shutil.rmtree(where, ignore_errors=True)


def disk_syncs(where, writers, count=1000):
    """p50 ms of a 256-byte append and fdatasync, each of `writers` threads on a file of its own
    in `where`, all at once: what one member's log sync costs when `writers` members share the
    disk."""
    lat = []
    lock = threading.Lock()

    def run(i):
        path = os.path.join(where, "sync%d" % i)
        fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600)
        mine = []
        try:
            for k in range(count):
                t = time.perf_counter()
                os.pwrite(fd, b"x" * 256, 256 * k)
                os.fdatasync(fd)
                mine.append((time.perf_counter() - t) * 1e3)
        finally:
            os.close(fd)
            os.unlink(path)
        with lock:
            lat.extend(mine)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(writers)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return percentile(sorted(lat), 50)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--writes", type=int, default=2000)
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--with-one", action="store_true",
                    help="also the three-member cluster at ONE (no peer awaited), to show what "
                         "the background delivery to the other replicas costs on a shared disk")
    ap.add_argument("--replicas-in-memory", action="store_true",
                    help="diagnostic: also the three-member cluster with members 2 and 3 on "
                         "tmpfs, which shows the cost of syncs queueing on one shared disk")
    args = ap.parse_args()
    single = measure(1, 1, args.writes, args.warmup)
    three = measure(3, None, args.writes, args.warmup)
    p50_1, p99_1 = percentile(single, 50), percentile(single, 99)
    p50_3, p99_3 = percentile(three, 50), percentile(three, 99)
    print("writes per side: %d (after %d warm-up), QUORUM, one client connection"
          % (args.writes, args.warmup))
    # A shared machine's load moves both sides: keep it beside the figures.
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("1 member, rf 1:  p50 %.3f ms  p99 %.3f ms" % (p50_1, p99_1))
    print("3 members, rf 3: p50 %.3f ms  p99 %.3f ms" % (p50_3, p99_3))
    print("ratio 3/1:       p50 %.2fx     p99 %.2fx  (goal p50 <= 1.3x)"
          % (p50_3 / p50_1, p99_3 / p99_1))
    # The goal assumes each member syncs on a disk of its own. Here all members share one, so
    # the replica's sync runs beside the coordinator's and the third member's.
    where = tempfile.mkdtemp(prefix="kvbench-sync-")
    try:
        alone, three_at_once = disk_syncs(where, 1), disk_syncs(where, 3)
    finally:
        shutil.rmtree(where, ignore_errors=True)
    print("disk sync (256-byte append + fdatasync): p50 %.3f ms alone, %.3f ms with three "
          "at once" % (alone, three_at_once))
    print("the 1-member p50 with its sync taken at three at once: %.3f ms (%.2fx), before any "
          "round trip" % (p50_1 - alone + three_at_once, (p50_1 - alone + three_at_once) / p50_1))
    if args.with_one:
        one = measure(3, None, args.writes, args.warmup, level=0)
        print("3 members, ONE:  p50 %.3f ms  p99 %.3f ms  (p50 %.2fx of 1 member)"
              % (percentile(one, 50), percentile(one, 99), percentile(one, 50) / p50_1))
    if args.replicas_in_memory:
        mem = measure(3, None, args.writes, args.warmup, replicas_in_memory=True)
        print("3 members, replicas on tmpfs: p50 %.3f ms  p99 %.3f ms  (p50 %.2fx of 1 member)"
              % (percentile(mem, 50), percentile(mem, 99), percentile(mem, 50) / p50_1))


if __name__ == "__main__":
    main()
