#!/usr/bin/env python3
"""Compare-and-set throughput on one key of a three-member cluster (rf 3, QUORUM), through the
test route POST /admin/test/cas, each CAS moving the value on from the one before. Printed
beside what bounds it, measured in the same run: the latency of one `dd oflag=dsync` write on
the disk that holds the members' data, and the loopback round trip between two members'
addresses. Each CAS waits for a quorum's fsync in its prepare, its proposal and its commit, so
the expected figure is about 1 / (3 * (fsync + RTT)) per key; the ratio is measured / expected.

  KVORIL_HOOKS_BINARY=build/src/kvoril/kvoril-hooks python3 bench/cluster/cas_bench.py \\
      [--cas N] [--warmup N] [--keys K]

Needs root and network namespaces (the fixture's namespace mode).
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cluster"))

import kvcluster  # noqa: E402
from test_point_get import metric  # noqa: E402
from test_replicate import TABLE, ReplicaCluster  # noqa: E402

CHUNK = 200  # bodies per probe process: they travel as one command-line argument


def dsync_latency_ms(directory, count=200, block=4096):
    """Milliseconds per synchronous write of `block` bytes, from dd's own elapsed time."""
    path = os.path.join(directory, "dsync-probe")
    try:
        out = subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=%d" % block,
                              "count=%d" % count, "oflag=dsync"],
                             capture_output=True, text=True, timeout=300)
    finally:
        if os.path.exists(path):
            os.remove(path)
    found = re.search(r"copied, ([0-9.,e+-]+) s", out.stderr)
    if out.returncode != 0 or not found:
        raise RuntimeError("dd failed: %s" % out.stderr)
    return float(found.group(1).replace(",", ".")) * 1000.0 / count


def tcp_rtts_ms(src, dst, count):
    """Round trips of one byte on one TCP connection from src to dst (both local addresses)."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind((dst, 0))
    server.listen(1)

    def echo():
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            b = conn.recv(1)
            if not b:
                break
            conn.sendall(b)
        conn.close()

    t = threading.Thread(target=echo, daemon=True)
    t.start()
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.bind((src, 0))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.connect(server.getsockname())
    out = []
    for _ in range(count):
        t0 = time.perf_counter()
        c.sendall(b"x")
        c.recv(1)
        out.append((time.perf_counter() - t0) * 1000.0)
    c.close()
    t.join(5)
    server.close()
    return out


def cas_rate(rc, keys, count, warmup):
    """key -> (milliseconds of each CAS after the warm-up, CAS not applied): one client per
    key, each a chain of CAS through member 1, every one expecting the value set before."""
    results = {}

    def chain(key):
        prev = None
        times = []
        failures = []
        done = 0
        total = warmup + count
        while done < total:
            bodies = []
            for j in range(done, min(total, done + CHUNK)):
                bodies.append({"table": TABLE, "key": key, "expected": prev,
                               "new": "%s-%d" % (key, j), "level": 1})
                prev = "%s-%d" % (key, j)
            for status, body, ms in rc.c.posts(1, "/admin/test/cas", bodies, 300.0):
                if status != 200 or not body.get("ok") or not body.get("applied"):
                    failures.append(body)
                times.append(ms)
            done += len(bodies)
        results[key] = (times[warmup:], failures)

    threads = [threading.Thread(target=chain, args=("bench%d" % k,)) for k in range(keys)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "rtt":
        print(json.dumps(tcp_rtts_ms(*json.loads(sys.argv[2]))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--cas", type=int, default=1000, help="CAS per key, after the warm-up")
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--keys", type=int, default=1, help="keys driven at once, one client each")
    args = ap.parse_args()
    rc = ReplicaCluster("cas_bench", 3)
    try:
        rc.start()
        fsync_ms = dsync_latency_ms(rc.c.work_dir)
        out = subprocess.run(rc.c.prefix() + [
            sys.executable, os.path.abspath(__file__), "rtt",
            json.dumps([kvcluster.node_address(1), kvcluster.node_address(2), 2000])],
            capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("rtt probe failed: %s" % out.stderr)
        rtt_ms = statistics.median(json.loads(out.stdout))
        # The commit alone, for reference: one replicated write at QUORUM.
        bodies = [{"table": TABLE, "key": "w%d" % j, "value": "v", "level": 1}
                  for j in range(200)]
        write_ms = sorted(ms for _, _, ms in rc.c.posts(1, "/admin/test/replicate", bodies))
        rounds_before = metric(rc, 1, "kvoril_cluster_cas_rounds_total")
        results = cas_rate(rc, args.keys, args.cas, args.warmup)
        rounds = metric(rc, 1, "kvoril_cluster_cas_rounds_total") - rounds_before
        fsync_after_ms = dsync_latency_ms(rc.c.work_dir)
    finally:
        rc.c.close()
    failures = [f for _, fs in results.values() for f in fs]
    if failures:
        raise SystemExit("CAS not applied: %r" % failures[:5])
    per_key = []
    all_ms = []
    for times, _ in results.values():
        per_key.append(len(times) / (sum(times) / 1000.0))
        all_ms += times
    all_ms.sort()
    rate = statistics.mean(per_key)
    expected = 1000.0 / (3.0 * (fsync_ms + rtt_ms))
    print("CAS per key: %d (after %d warm-up), %d key(s) at once, QUORUM, through member 1"
          % (args.cas, args.warmup, args.keys))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("dd oflag=dsync 4 KiB write: %.3f ms before, %.3f ms after the CAS run"
          % (fsync_ms, fsync_after_ms))
    print("loopback TCP round trip (member 1 -> member 2 address, median): %.3f ms" % rtt_ms)
    print("CAS latency: p50 %.3f ms  p99 %.3f ms"
          % (all_ms[len(all_ms) // 2], all_ms[min(len(all_ms) - 1, int(len(all_ms) * 0.99))]))
    print("replicated write at QUORUM (the commit alone): p50 %.3f ms"
          % write_ms[len(write_ms) // 2])
    print("prepare/propose rounds per CAS: %.2f"
          % (rounds / float(args.keys * (args.cas + args.warmup))))
    print("CAS/s per key: %.1f   expected 1/(3*(fsync + RTT)): %.1f   ratio %.2f"
          % (rate, expected, rate / expected))
    if args.keys > 1:
        print("CAS/s over all %d keys: %.1f" % (args.keys, rate * args.keys))


if __name__ == "__main__":
    main()
