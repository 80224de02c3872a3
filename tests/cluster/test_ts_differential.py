"""Time-series aggregates on three members at rf 2 against one standalone kvoril fed the same
samples (namespace mode, binary-protocol sessions). The members each hold two thirds of the
series, so every answer unites what the members hold. The statements are answered from partial
states where the planner can, and the same aggregates behind a filter on a value, which the
planner answers from gathered samples. Floats agree to 1e-12 relative, everything else exactly.

Then member 3 is stopped while more samples arrive and started again: the answers equal the
standalone's before it is repaired (its states differ from the other replicas', so the members'
samples are united instead) and after.

A thousand series hold a day of samples each, ten minutes apart; KVORIL_CLUSTER_SCALE brings
them closer (down to a minute apart).
"""

import math
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import SqlCluster  # noqa: E402

DAY_MS = 86_400_000
STEP_MS = max(60_000, int(600_000 / max(kvcluster.scale(), 1.0)))
BATCH = 500
SERIES = 1000
# Every statement reads the whole table, more rows than the default scan budget allows.
TOML = "\n[storage]\nscan_row_budget = 100000000\n"
# What a member answers while time-series reads and writes are not routed across members.
NOT_ROUTED = "time-series tables are not available on this backend"

AGGREGATES = [
    "SELECT host, time_bucket(3600000, ts), avg(cpu), max(cpu) FROM m {where} "
    "GROUP BY host, time_bucket(3600000, ts) ORDER BY host, time_bucket(3600000, ts)",
    "SELECT time_bucket(3600000, ts), rate(req), avg(cpu), max(req) FROM m {where} "
    "GROUP BY time_bucket(3600000, ts) ORDER BY time_bucket(3600000, ts)",
    "SELECT host, avg(cpu), max(cpu), rate(req) FROM m {where} GROUP BY host ORDER BY host",
    "SELECT count(cpu), max(cpu), avg(req) FROM m {where}",
]
# The partial-state path, then the gathered-samples path behind a value filter that every
# sample passes.
QUERIES = [a.format(where="") for a in AGGREGATES] + [
    a.format(where="WHERE cpu > -1") for a in AGGREGATES]


def samples(first_ms, last_ms, seed):
    """INSERT statements for every series between the two times: a gauge `cpu` and a counter
    `req` that now and then resets."""
    rng = random.Random(seed)
    rows = []
    for s in range(SERIES):
        counter = rng.randrange(1000)
        for ts in range(first_ms + s, last_ms, STEP_MS):
            counter = rng.randrange(50) if rng.random() < 0.02 else counter + rng.randrange(100)
            rows.append("('h%d', %d, %r, %d)" % (s, ts, rng.random() * 100, counter))
    return ["INSERT INTO m (host, ts, cpu, req) VALUES " + ", ".join(rows[i:i + BATCH])
            for i in range(0, len(rows), BATCH)]


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        x, y = float(a), float(b)
        if math.isnan(x) or math.isnan(y):
            return math.isnan(x) and math.isnan(y)
        return abs(x - y) <= 1e-12 * max(abs(x), abs(y))
    return a == b


class TsDifferentialTest(unittest.TestCase):
    def assert_answers(self, got, want, where):
        for q in QUERIES:
            with self.subTest(member=where, query=q):
                self.assertEqual(got[q]["columns"], want[q]["columns"])
                self.assertEqual(len(got[q]["rows"]), len(want[q]["rows"]))
                for r, (g, w) in enumerate(zip(got[q]["rows"], want[q]["rows"])):
                    self.assertTrue(len(g) == len(w) and all(map(same, g, w)),
                                    "row %d: %r != %r" % (r, g, w))

    def test_aggregates_equal_a_standalone_fed_the_same_samples(self):
        ddl = "CREATE TIMESERIES TABLE m (SERIES KEY (host))"
        first = samples(0, DAY_MS // 2, 1)
        second = samples(DAY_MS // 2, DAY_MS, 2)

        with SqlCluster("ts_standalone", 1, toml=TOML, clustered=False).start() as solo:
            ss = solo.s
            solo.open("a", 1)
            ss.must("a", ddl)
            for statement in first:
                ss.must("a", statement, timeout=60.0)
            half = {q: ss.must("a", q, "rows", timeout=120.0) for q in QUERIES}
            for statement in second:
                ss.must("a", statement, timeout=60.0)
            whole = {q: ss.must("a", q, "rows", timeout=120.0) for q in QUERIES}

        with SqlCluster(self.id().split(".")[-1], 3, rf=2, toml=TOML).start() as rc:
            s, c = rc.s, rc.c
            rc.open("a", 1, "quorum")
            s.must("a", ddl)
            answer = s.sql("a", first[0], timeout=60.0)
            if answer["kind"] == "error" and NOT_ROUTED in answer["error"]:
                self.skipTest("time-series appends are not routed across members here")
            self.assertNotEqual(answer["kind"], "error", answer)
            for statement in first[1:]:
                s.must("a", statement, timeout=60.0)
            for i in (1, 2, 3):
                rc.open("q%d" % i, i, "quorum")
                self.assert_answers(
                    {q: s.must("q%d" % i, q, "rows", timeout=120.0) for q in QUERIES}, half,
                    "member %d" % i)

            # Member 3 misses the second half of the day, written at ONE since a series it
            # replicates has one replica left; then it is repaired.
            c.node(3).stop()
            rc.open("w", 1, "one")
            for statement in second:
                s.must("w", statement, timeout=60.0)
            c.node(3).start()
            rc.wait_formed()
            # Before any repair the members that took the writes still unite to every sample,
            # whatever member 3 lacks.
            rc.open("early", 3, "all")
            self.assert_answers(
                {q: s.must("early", q, "rows", timeout=120.0) for q in QUERIES}, whole,
                "member 3 before repair")
            rc.open("r", 3)
            s.must("r", "REPAIR CLUSTER", timeout=300.0)
            for i in (1, 3):
                rc.open("q%d" % i, i, "all")
                self.assert_answers(
                    {q: s.must("q%d" % i, q, "rows", timeout=120.0) for q in QUERIES}, whole,
                    "member %d after repair" % i)


if __name__ == "__main__":
    unittest.main()
