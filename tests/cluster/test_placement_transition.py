"""A table's placement changed online (namespace mode): ALTER TABLE ... SET (replication = 3) on
four members at a default replication factor of 2 opens a union window that the smallest
replica closes once every member has run two repair passes since it first saw them all; then
every key is on each of its three new replicas, computed here from the ring model of
test_membership rather than asked of the members. The members run on the fixture's fast clock;
the 30 s between placement checks are of their clock.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from test_membership import RingModel, internode, text_key  # noqa: E402
from test_replicate import TABLE, ReplicaCluster  # noqa: E402

KEYS = int(600 * kvcluster.scale())
FINALIZED = "kvoril: placement transition on %s: finalized" % TABLE
# Placement checks run every 30 s; three of them (baseline, one pass short, ready) and the
# passes' intervals, plus the passes' work.
FINALIZE_S = 240 * max(kvcluster.scale(), 1.0)
PASS_WORK_S = 30
CHECK_EVERY_S = 30


def log_text(mc, i):
    try:
        with open(mc.c.node(i).log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def held(mc, i, keys):
    out = set()
    # One client process per chunk: see MembershipCluster.held.
    for start in range(0, len(keys), 3000):
        part = keys[start:start + 3000]
        paths = ["/admin/test/local?table=%s&key=%s" % (TABLE, k) for k in part]
        for k, (status, body) in zip(part, mc.c.gets(i, paths)):
            if status != 200:
                raise RuntimeError("local route answered %d: %r" % (status, body))
            if body["found"] and body["value"] is not None:
                out.add(k)
    return out


def repair_passes(mc, i):
    [(status, body)] = mc.c.gets(i, ["/admin/test/counters"])
    if status != 200:
        raise RuntimeError("counters route answered %d: %r" % (status, body))
    return body["repair_passes"]


class PlacementTransitionTest(unittest.TestCase):
    def test_raising_the_replication_factor_finalizes_after_two_passes_everywhere(self):
        with ReplicaCluster(self.id().split(".")[-1], 4, 2,
                            clock_rate=kvcluster.FAST_CLOCK).start() as mc:
            keys = ["k%d" % j for j in range(KEYS)]
            for start in range(0, len(keys), 200):
                rows = [[k, "v"] for k in keys[start:start + 200]]
                self.assertEqual(mc.write_batch(1 + start // 200 % 4, rows, 1), "ok")
            model = RingModel([internode(i) for i in (1, 2, 3, 4)])
            before = sum(len(held(mc, i, keys)) for i in (1, 2, 3, 4))
            self.assertEqual(before, 2 * len(keys))

            passes_before = {i: repair_passes(mc, i) for i in (1, 2, 3, 4)}
            answer = mc.c.sql(1, "ALTER TABLE %s SET (replication = 3)" % TABLE, timeout=60)
            self.assertNotIn("error", answer or {}, answer)
            altered = mc.c.product_time()
            deadline = time.monotonic() + mc.c.bound(FINALIZE_S, PASS_WORK_S)
            while time.monotonic() < deadline:
                if any(FINALIZED in log_text(mc, i) for i in (1, 2, 3, 4)):
                    break
                time.sleep(0.2)
            passes_at_finalize = {i: repair_passes(mc, i) for i in (1, 2, 3, 4)}
            # The pass that takes the baseline cannot finalize: the next check is 30 s later.
            self.assertGreaterEqual(mc.c.product_time() - altered, CHECK_EVERY_S - 1)
            drivers = [i for i in (1, 2, 3, 4) if FINALIZED in log_text(mc, i)]
            # Only the smallest member id among the table's replicas, old and new, drives it.
            replicas = set(model.replicas(b"", 2)) | set(model.replicas(b"", 3))
            driver = min((i for i in (1, 2, 3, 4) if internode(i) in replicas), key=internode)
            self.assertEqual(drivers, [driver], "no finalize line")
            # Every member ran two repair passes at least before the window closed.
            for i in (1, 2, 3, 4):
                self.assertGreaterEqual(passes_at_finalize[i], passes_before[i] + 2,
                                        "member %d" % i)
            text = log_text(mc, drivers[0])
            self.assertNotIn("finalize broadcast failed", text)
            self.assertNotIn("a member is unreachable", text)

            # Every key now sits on each of its three new replicas.
            for i in (1, 2, 3, 4):
                want = {k for k in keys if internode(i) in model.replicas(text_key(k), 3)}
                self.assertEqual(want - held(mc, i, keys), set(), "member %d misses keys" % i)
            # Nothing is repeated once the table has left the transition: the next checks find
            # no open window.
            mc.c.until_product_time(mc.c.product_time() + CHECK_EVERY_S + 5)
            self.assertEqual(log_text(mc, drivers[0]).count(FINALIZED), 1)


if __name__ == "__main__":
    unittest.main()
