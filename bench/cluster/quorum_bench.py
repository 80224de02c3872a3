#!/usr/bin/env python3
"""QUORUM point SELECT and QUORUM INSERT over SQL: a three-member cluster (rf 3) against one
standalone kvoril, on the same machine and the same data, measured in one run.

Every member and the standalone get the same number of cores, pinned with taskset, each its
own; the clients (bench/point_select/point_select_client, over the binary protocol, each
connection SET CONSISTENCY quorum) run on the cores left. The cluster's clients are spread over
its members. Printed: rate and p50/p99 of both sides in each phase, the ratios cluster /
standalone, and the goals: reads >= 1.0x and writes >= 0.7x the standalone rate, and the QUORUM
write p50 <= 1.3x the standalone's.

  KVORIL_BINARY=build/src/kvoril/kvoril python3 bench/cluster/quorum_bench.py \\
      [--rows N] [--threads T] [--cores-per-node C] [--client BIN]

10 s per phase; KVORIL_CLUSTER_SCALE multiplies it (6 gives the 60 s run). Needs root and network
namespaces (the fixture's namespace mode).
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))

import kvcluster  # noqa: E402

GOALS = [("select", "rate", 1.0, ">="), ("insert", "rate", 0.7, ">="),
         ("insert", "p50", 1.3, "<=")]


def core_sets(per_node, members):
    """members + 1 disjoint core lists of `per_node` each (the last one the standalone's), and
    the cores left for the clients."""
    cpus = sorted(os.sched_getaffinity(0))
    need = per_node * (members + 1)
    if len(cpus) < need + 1:
        raise SystemExit("quorum_bench: %d cores available, %d needed (%d per server and at "
                         "least one for the clients); lower --cores-per-node"
                         % (len(cpus), need + 1, per_node))
    sets = [cpus[i * per_node:(i + 1) * per_node] for i in range(members + 1)]
    return [",".join(map(str, s)) for s in sets], ",".join(map(str, cpus[need:]))


def seeds(n):
    return ",".join("%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
                    for i in range(1, n + 1))


def cluster_args(n, rf):
    def args(node):
        config = os.path.join(node.cluster.work_dir, "bench-n%d.toml" % node.index)
        with open(config, "w") as f:
            f.write("[cluster]\nreplication_factor = %d\n" % rf)
        return ["--seeds", seeds(n), "--internode-port", str(kvcluster.INTERNODE_PORT),
                "--quic-port", str(kvcluster.CLIENT_PORT), "--config", config]
    return args


def addresses(c):
    return ",".join("%s:%d" % node.client for node in c.nodes)


def client(c, cores, argv, timeout):
    out = subprocess.run(c.prefix(cores=cores) + argv, capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (" ".join(argv), out.returncode,
                                                      out.stdout.strip(), out.stderr.strip()))
    return out.stdout


def parse(line):
    found = dict(re.findall(r"(\w+)=([0-9a-z]+)", line))
    return {"rate": float(found["qps"]), "p50": int(found["p50_us"]),
            "p99": int(found["p99_us"]), "count": int(found["queries"]),
            "errors": int(found["errors"])}


def measure(c, binary, cores, rows, threads, seconds):
    """{"select": figures, "insert": figures} of one server (or cluster) after loading it."""
    addrs = addresses(c)
    client(c, cores, [binary, "load", addrs, str(rows)], timeout=600)
    out = {}
    for mode in ("select", "insert"):
        line = client(c, cores, [binary, "run", addrs, str(rows), str(threads), str(seconds),
                                 mode, "quorum"], timeout=seconds + 120)
        out[mode] = parse(line)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=16, help="client connections on each side")
    ap.add_argument("--cores-per-node", type=int, default=2)
    ap.add_argument("--client", default=os.environ.get("KVORIL_BENCH_CLIENT") or os.path.join(
        ROOT, "build", "bench", "point_select_client"))
    args = ap.parse_args()
    if not os.access(args.client, os.X_OK):
        raise SystemExit("quorum_bench: no client at %s (build point_select_client with "
                         "-DKVORIL_BENCH=ON)" % args.client)
    seconds = max(1, int(round(10 * kvcluster.scale())))
    servers, client_cores = core_sets(args.cores_per_node, 3)
    if not os.access(os.environ.get("KVORIL_BINARY", ""), os.X_OK):
        raise SystemExit("quorum_bench: set KVORIL_BINARY to the kvoril server")

    ok, why = kvcluster.probe_namespace_mode()
    if not ok:
        print("quorum_bench: skipped, it needs network namespaces (%s)" % why)
        return
    results = {}
    with kvcluster.Cluster(3, mode="namespace", cores=servers[:3], node_args=cluster_args(3, 3),
                           test_name="quorum_bench_cluster") as c:
        c.start()
        results["cluster"] = measure(c, args.client, client_cores, args.rows, args.threads,
                                     seconds)
    with kvcluster.Cluster(1, mode="namespace", cores=servers[3:],
                           test_name="quorum_bench_standalone") as c:
        c.start()
        results["standalone"] = measure(c, args.client, client_cores, args.rows, args.threads,
                                        seconds)

    print("quorum_bench: %d rows, %d client connections per side, %d s per phase, "
          "%d cores per server (members on %s, standalone on %s), clients on %s"
          % (args.rows, args.threads, seconds, args.cores_per_node, " | ".join(servers[:3]),
             servers[3], client_cores))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%-8s %-22s %12s %10s %10s %8s" % ("phase", "side", "per second", "p50 us",
                                             "p99 us", "errors"))
    for mode in ("select", "insert"):
        for side, label in (("cluster", "3 members rf 3 QUORUM"), ("standalone", "standalone")):
            r = results[side][mode]
            print("%-8s %-22s %12.0f %10d %10d %8d" % (mode, label, r["rate"], r["p50"],
                                                       r["p99"], r["errors"]))
        cl, sa = results["cluster"][mode], results["standalone"][mode]
        print("%-8s %-22s %12.2f %10.2f %10.2f" % (
            mode, "ratio cluster/standalone", cl["rate"] / max(sa["rate"], 1e-9),
            cl["p50"] / max(sa["p50"], 1), cl["p99"] / max(sa["p99"], 1)))
    met_all = True
    for mode, figure, bound, sense in GOALS:
        cl, sa = results["cluster"][mode][figure], results["standalone"][mode][figure]
        ratio = cl / max(sa, 1e-9)
        met = ratio >= bound if sense == ">=" else ratio <= bound
        met_all = met_all and met
        print("goal: %s %s ratio %s %.1f: %.2f %s" % (mode, figure, sense, bound, ratio,
                                                      "met" if met else "NOT met"))
    print("goals: %s" % ("all met" if met_all else "not all met"))


if __name__ == "__main__":
    main()
