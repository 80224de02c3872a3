"""Time-series tables on a three-member cluster (namespace mode, rf 3, binary-protocol sessions):
samples routed to every replica of their series, the consistency a stopped member leaves, the
samples it missed reaching it from the time-series hints once it is back, and, when the hints
were lost with their coordinator, from REPAIR CLUSTER.

GET /admin/test/ts_series (kvoril-hooks) gives the series a member stores with their summaries.
The hint-drain retry thread runs once a minute, so a member that returns is caught up within
about a minute without further writes: a minute of the members' clock, which runs on the
fixture's fast clock.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import SqlCluster  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
ALL_TEXT = ("cluster error: write quorum not met: 2/3 replicas acked (the write may have been "
            "applied)")
RETRY_EVERY_S = 60
REPLAY_S = 90  # the replay itself, and slack for a loaded machine
HOSTS = int(4 * kvcluster.scale())
SAMPLES = 50
# No anti-entropy thread and no node statistics rows: the only passes are the start-up catch-up
# and the ones REPAIR CLUSTER runs.
QUIET = "anti_entropy_interval_secs = 0\n\n[observability]\nnode_stats = false\n"


def stored(rc, i):
    """{labels: (count, hash)} of every series member i stores for m."""
    [(status, body)] = rc.c.gets(i, ["/admin/test/ts_series?table=m"], timeout=60.0)
    if status != 200:
        raise AssertionError("ts_series on node %d: %r %r" % (i, status, body))
    return {tuple(tuple(p) for p in s["labels"]): (s["count"], s["hash"]) for s in body["series"]}


def insert(rc, name, host, first, count):
    values = ", ".join("('%s', %d, %d.5, %d)" % (host, t, t, t)
                       for t in range(first, first + count))
    return "INSERT INTO m (host, ts, cpu, mem) VALUES " + values


def until(read, ok, seconds):
    """read() until ok(value) or the time is up; the last value."""
    deadline = time.monotonic() + seconds
    while True:
        got = read()
        if ok(got) or time.monotonic() > deadline:
            return got
        time.sleep(1.0)


class TsClusterTest(unittest.TestCase):
    def test_appends_reach_every_replica_and_a_stopped_one_through_hints(self):
        with SqlCluster(self.id().split(".")[-1], 3, rf=3, binary=HOOKS,
                        clock_rate=kvcluster.FAST_CLOCK).start() as rc:
            rc.open("q", 1, "quorum")
            rc.s.must("q", "CREATE TIMESERIES TABLE m (SERIES KEY (host))", "ddl")
            rc.s.must("q", insert(rc, "q", "h0", 0, SAMPLES), "mutation")
            # Both fields of a host travel as one group: each member holds the two series.
            want = {(("__field__", f), ("host", "h0")) for f in ("cpu", "mem")}
            for i in (1, 2, 3):
                got = until(lambda: stored(rc, i), lambda s: set(s) == want, 10.0)
                self.assertEqual(set(got), want, "node %d" % i)
                self.assertEqual({c for c, _ in got.values()}, {SAMPLES})

            rc.c.node(3).stop()
            for h in range(1, HOSTS):
                rc.s.must("q", insert(rc, "q", "h%d" % h, 0, SAMPLES), "mutation", timeout=60.0)
            # ALL cannot be met; the two members that took the samples keep them.
            rc.open("all", 1, "all")
            self.assertEqual(rc.s.error("all", insert(rc, "all", "late", 0, SAMPLES),
                                        timeout=60.0), ALL_TEXT)
            first = stored(rc, 1)
            self.assertEqual(len(first), 2 * (HOSTS + 1))
            self.assertEqual(stored(rc, 2), first)
            # Every sample node 3 missed is owed to it by the coordinator, node 1.
            missed = 2 * SAMPLES * HOSTS
            self.assertGreaterEqual(rc.metric(1, "kvoril_cluster_hints_stored_total"), missed)

            rc.c.node(3).start()
            got = until(lambda: stored(rc, 3), lambda s: s == first,
                        rc.c.bound(RETRY_EVERY_S, REPLAY_S))
            self.assertEqual(got, first)
            # Delivered as hints, not left for repair. The coordinator counts a replay pass
            # once the whole pass ends, which can be a moment after node 3 holds the samples.
            replayed = until(lambda: rc.metric(1, "kvoril_cluster_hints_replayed_total") or 0,
                             lambda n: n >= missed, 10.0)
            self.assertGreaterEqual(replayed, missed)

    def test_a_member_that_missed_samples_without_hints_is_reconciled_by_repair(self):
        hosts = 3 * HOSTS
        with SqlCluster(self.id().split(".")[-1], 3, rf=3, toml=QUIET, binary=HOOKS,
                        clock_rate=kvcluster.FAST_CLOCK).start() as rc:
            rc.open("q", 1, "quorum")
            rc.s.must("q", "CREATE TIMESERIES TABLE m (SERIES KEY (host))", "ddl")
            rc.c.node(3).stop()
            for h in range(hosts):
                rc.s.must("q", insert(rc, "q", "h%d" % h, h * 1000, SAMPLES), "mutation",
                          timeout=60.0)
            # The coordinator's time-series hints live in its memory: a stop loses them.
            rc.s.close()
            rc.c.node(1).stop()
            rc.c.node(3).start()
            whole = stored(rc, 2)
            self.assertEqual(len(whole), 2 * hosts)
            # Node 3's own start-up pass may take the series it repairs first; the others wait
            # for their first replicas' passes.
            rc.c.until_product_time(rc.c.product_time() + 5)
            self.assertNotEqual(stored(rc, 3), whole)

            rc.c.node(1).start()
            rc.open("r", 2)
            rows = dict(rc.s.rows("r", "REPAIR CLUSTER", timeout=300.0))
            self.assertEqual(rows.get("ok"), "true", rows)
            for i in (1, 3):
                self.assertEqual(until(lambda: stored(rc, i), lambda s: s == whole, 30.0), whole,
                                 "node %d" % i)
            self.assertEqual(rc.metric(1, "kvoril_cluster_hints_replayed_total"), 0)


if __name__ == "__main__":
    unittest.main()
