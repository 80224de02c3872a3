"""WHERE clauses on indexed columns, geo conditions and global indexes on three members at rf 2
(rf 3 for the global index), against one standalone kvoril fed the same statements, with seeded
random rows and predicates. The node's read counter (one per point read, one per gather) shows
which path answered: a secondary-index range of at most 256 keys is read key by key, a wider
one by a single gather restricted to its keys.
"""

import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import Sessions, SqlCluster  # noqa: E402

ROWS = 900
VALUES = 3000  # v is drawn below this: about 0.3 rows per value
CENTRE = (48.85, 2.35)


def canon(answer):
    return (tuple(answer["columns"]), sorted(tuple(repr(v) for v in r) for r in answer["rows"]))


def build_script(rng):
    script = ["CREATE TABLE t (PRIMARY KEY (id))",
              "CREATE INDEX t_v ON t (v)",
              "CREATE GEO INDEX t_loc ON t (loc)"]
    for first in range(0, ROWS, 100):
        script.append("INSERT INTO t (id, v, g, x, loc) VALUES " + ", ".join(
            "(%d, %d, %d, %d, [%.5f, %.5f])" % (
                j, rng.randrange(VALUES), j % 5, rng.randrange(100),
                CENTRE[0] + rng.uniform(-0.05, 0.05), CENTRE[1] + rng.uniform(-0.05, 0.05))
            for j in range(first, first + 100)))
    for j in rng.sample(range(ROWS), 60):
        script.append("UPDATE t SET v = %d, x = %d WHERE id = %d" % (
            rng.randrange(VALUES), rng.randrange(100), j))
    for j in rng.sample(range(ROWS), 40):
        script.append("DELETE FROM t WHERE id = %d" % j)
    return script


def build_queries(rng):
    """(kind, sql): "narrow" ranges hold at most 256 keys, "wide" ones more."""
    queries = []
    for _ in range(4):
        lo = rng.randrange(VALUES - 200)
        queries.append(("narrow", "SELECT * FROM t WHERE v BETWEEN %d AND %d" % (
            lo, lo + rng.randrange(20, 200))))
    lo = rng.randrange(VALUES // 3)
    queries.append(("wide", "SELECT id, v FROM t WHERE v BETWEEN %d AND %d" % (lo, lo + 1300)))
    queries.append(("keys", "SELECT * FROM t WHERE id IN (3, 1, 3)"))
    for _ in range(2):
        queries.append(("other", "SELECT id FROM t WHERE geo_distance(loc, %.4f, %.4f) < %d" % (
            CENTRE[0] + rng.uniform(-0.02, 0.02), CENTRE[1] + rng.uniform(-0.02, 0.02),
            rng.randrange(500, 3000))))
    queries.append(("other", "SELECT g, count(*), sum(x) FROM t GROUP BY g"))
    lo = rng.randrange(VALUES - 400)
    queries.append(("other", "SELECT g, count(*), sum(x) FROM t WHERE v BETWEEN %d AND %d "
                             "GROUP BY g" % (lo, lo + 400)))
    queries.append(("other", "SELECT count(*) FROM t WHERE v BETWEEN %d AND %d" % (lo, lo + 900)))
    return queries


def metric_sum(cluster, i, name):
    """The sum of every sample of `name` (any labels) on member i's /metrics."""
    url = "http://%s:%d/metrics" % (kvcluster.node_address(i), kvcluster.METRICS_PORT)
    out = subprocess.run(cluster.prefix() + ["curl", "-sf", url], capture_output=True,
                         text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError("GET %s failed: %s" % (url, out.stderr))
    total = 0.0
    for line in out.stdout.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            total += float(line.split()[-1])
    return total


def standalone(script, queries):
    with kvcluster.Cluster(1, mode="namespace", test_name="standalone") as solo:
        solo.start()
        with Sessions(solo) as ss:
            ss.open("a", 1)
            for statement in script:
                ss.must("a", statement)
            return {q: canon(ss.must("a", q, "rows")) for q in queries}


class IndexReadsTest(unittest.TestCase):
    def test_index_and_geo_reads_equal_a_standalone(self):
        rng = random.Random(1234)
        script = build_script(rng)
        queries = build_queries(rng)
        want = standalone(script, [q for _, q in queries])
        settle = [q for kind, q in queries if kind == "wide"][0]

        with SqlCluster(self.id().split(".")[-1], 3, rf=2).start() as rc:
            s, c = rc.s, rc.c
            rc.open("a", 1, "quorum")
            for statement in script:
                s.must("a", statement)
            # Replicas keep their indexes in step in the background: wait until a wide range
            # reads back whole before the paths are compared.
            deadline = time.monotonic() + 20
            while canon(s.must("a", settle, "rows")) != want[settle]:
                self.assertLess(time.monotonic(), deadline, "indexes never caught up")
                time.sleep(0.2)

            for i in (1, 3):
                name = "q%d" % i
                rc.open(name, i, "quorum")
                for kind, q in queries:
                    # An UPDATE's or DELETE's old index entry leaves the replicas in the
                    # background: until it has, a narrow range also reads that key and filters it
                    # out, an answer already right. Wait (bounded) for the index to be clean.
                    deadline = time.monotonic() + 20
                    while True:
                        before = metric_sum(c, i, "kvoril_cluster_reads_total")
                        got = canon(s.must(name, q, "rows"))
                        reads = metric_sum(c, i, "kvoril_cluster_reads_total") - before
                        if (kind != "narrow" or reads == len(got[1]) or got != want[q]
                                or time.monotonic() > deadline):
                            break
                        time.sleep(0.2)
                    with self.subTest(member=i, query=q):
                        self.assertEqual(got, want[q])
                        if kind == "narrow":
                            self.assertLessEqual(len(got[1]), 256)
                            self.assertEqual(reads, len(got[1]), "one point read per key")
                        elif kind == "wide":
                            self.assertGreater(len(got[1]), 256)
                            self.assertEqual(reads, 1, "one restricted gather")
                        elif kind == "keys":
                            self.assertEqual(reads, 2, "keys 1 and 3, each read once")

    def test_global_index_probe_answers_with_one_of_three_replicas_down(self):
        rng = random.Random(77)
        script = ["CREATE TABLE u (PRIMARY KEY (id))",
                  "CREATE INDEX u_k ON u (k) WITH (global = true, ready = true)"]
        keys = ["k%d" % n for n in range(40)]
        for first in range(0, 300, 100):
            script.append("INSERT INTO u (id, k, x) VALUES " + ", ".join(
                "(%d, '%s', %d)" % (j, rng.choice(keys), rng.randrange(1000))
                for j in range(first, first + 100)))
        for j in rng.sample(range(300), 30):
            script.append("UPDATE u SET k = '%s' WHERE id = %d" % (rng.choice(keys), j))
        for j in rng.sample(range(300), 20):
            script.append("DELETE FROM u WHERE id = %d" % j)
        probes = ["SELECT * FROM u WHERE k = '%s'" % k for k in rng.sample(keys, 4)]
        probes.append("SELECT id FROM u WHERE k IN ('%s', '%s')" % tuple(rng.sample(keys, 2)))
        probes.append("SELECT id FROM u WHERE k = 'absent'")
        want = standalone(script, probes)

        with SqlCluster(self.id().split(".")[-1], 3, rf=3).start() as rc:
            s, c = rc.s, rc.c
            rc.open("a", 1, "quorum")
            for statement in script:
                s.must("a", statement)
            c.node(3).stop()
            rc.open("q", 1, "quorum")
            for q in probes:
                # A replica that acknowledged after the quorum may still hold, for a moment, an
                # old entry of an updated or deleted row, which the probe reads as a candidate:
                # the count is compared once the replicas caught up (the answer at every try).
                deadline = time.monotonic() + 20
                while True:
                    before = metric_sum(c, 1, "kvoril_cluster_reads_total")
                    missing = metric_sum(c, 1, "kvoril_cluster_index_union_incomplete_total")
                    got = canon(s.must("q", q, "rows"))
                    reads = metric_sum(c, 1, "kvoril_cluster_reads_total") - before
                    if reads == len(got[1]) or got != want[q] or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                with self.subTest(query=q):
                    self.assertEqual(got, want[q])
                    # The probe's candidates are read key by key; no push-down to every member
                    # (which member 3 would leave incomplete) and no gather took over.
                    self.assertEqual(reads, len(got[1]))
                    self.assertEqual(
                        metric_sum(c, 1, "kvoril_cluster_index_union_incomplete_total"), missing)


if __name__ == "__main__":
    unittest.main()
