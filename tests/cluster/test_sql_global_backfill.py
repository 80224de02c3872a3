"""A global index created over existing rows on three members at rf 3 (namespace mode, the test
program kvoril-hooks): the coordinating member's maintenance worker backfills the index across
the cluster and marks it ready everywhere, and a member killed in the middle of a backfill takes
it up again when it restarts. GET /admin/test/gidx compares each member's entries with a rebuild
from its rows; at rf 3 on three members each member holds every row and every entry.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import Sessions, SqlCluster, catalog  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
GROUPS = 13
# Anti-entropy off: once every member's start-up catch-up has run its last pass, only the
# member's own start may queue an unfinished backfill again.
TOML = "anti_entropy_interval_secs = 0\n"
CAUGHT_UP = "kvoril: startup catch-up complete"


def insert_script(rows):
    script = ["CREATE TABLE t (PRIMARY KEY (id))"]
    for first in range(0, rows, 250):
        script.append("INSERT INTO t (id, g, v) VALUES " + ", ".join(
            "(%d, %d, 'r%d')" % (j, j % GROUPS, j) for j in range(first, min(rows, first + 250))))
    return script


def log_since_last_start(node):
    with open(node.log_path, "rb") as f:
        text = f.read().decode(errors="replace")
    return text[text.rfind("--- start "):]


def wait_for(probe, seconds):
    deadline = time.monotonic() + seconds * kvcluster.scale()
    while True:
        got = probe()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


class GlobalBackfillTest(unittest.TestCase):
    def wait_caught_up(self, rc):
        """Until each member's start-up catch-up is done. A catch-up pass that finds the index
        building queues it on its own member, whose backfill may then finish it everywhere
        first; the queued name on the creating member is then dropped without a line."""
        for node in rc.c.nodes:
            self.assertTrue(wait_for(lambda: CAUGHT_UP in log_since_last_start(node), 60.0),
                            node.log_tail())

    def gidx(self, rc, i, index):
        [[status, body]] = rc.c.gets(i, ["/admin/test/gidx?index=" + index])
        self.assertEqual(status, 200, body)
        return body

    def assert_ready_everywhere(self, rc, index, rows, members=(1, 2, 3)):
        """Ready on every member, with exactly a rebuild's entries (the last replica of a
        QUORUM batch may take them a moment later)."""
        for i in members:
            def settled():
                b = self.gidx(rc, i, index)
                return b if (not b["building"] and b["missing"] == 0) else None
            body = wait_for(settled, 20.0) or self.gidx(rc, i, index)
            with self.subTest(member=i, index=index):
                self.assertFalse(body["building"], body)
                self.assertEqual((body["rows"], body["missing"], body["extra"]), (rows, 0, 0))
                self.assertEqual(body["entries"], rows)

    def test_create_global_index_backfills_and_serves_on_every_member(self):
        rows = 600
        script = insert_script(rows) + ["CREATE INDEX gx ON t (g) WITH (global = true)"]
        probes = ["SELECT id, v FROM t WHERE g = 4", "SELECT id FROM t WHERE g = 12 AND id > 300"]
        with SqlCluster(self.id().split(".")[-1], 3, rf=3, toml=TOML,
                        binary=HOOKS).start() as rc:
            s = rc.s
            self.wait_caught_up(rc)
            rc.open("a", 1, "quorum")
            for statement in script:
                s.must("a", statement)
            line = "kvoril: global-index backfill complete: gx"
            self.assertTrue(wait_for(lambda: line in log_since_last_start(rc.c.node(1)),
                                     30.0), rc.c.node(1).log_tail())
            self.assert_ready_everywhere(rc, "gx", rows)
            got = {}
            for i in (1, 2, 3):
                rc.open("q%d" % i, i, "quorum")
                for q in probes:
                    got[(i, q)] = sorted(tuple(r) for r in s.rows("q%d" % i, q))

        with kvcluster.Cluster(1, mode="namespace", test_name="standalone") as solo:
            solo.start()
            with Sessions(solo) as ss:
                ss.open("a", 1)
                for statement in script:
                    ss.must("a", statement)
                want = {q: sorted(tuple(r) for r in ss.rows("a", q)) for q in probes}
        for (i, q), answer in sorted(got.items()):
            with self.subTest(member=i, query=q):
                self.assertTrue(answer)
                self.assertEqual(answer, want[q])

    def test_a_member_killed_in_mid_backfill_finishes_it_after_its_restart(self):
        # More than one page of rows on the coordinating member, so the hold comes after one
        # batch has been written.
        rows = 2600
        cycles = max(1, int(5 * kvcluster.scale()))
        name = self.id().split(".")[-1]
        rc = SqlCluster(name, 3, rf=3, toml=TOML, binary=HOOKS)
        hold = os.path.join(rc.c.work_dir, "gidx-hold")
        saved = os.environ.get("KVORIL_TEST_GIDX_HOLD")
        os.environ["KVORIL_TEST_GIDX_HOLD"] = hold
        try:
            with rc.start():
                s = rc.s
                rc.open("a", 1, "quorum")
                for statement in insert_script(rows):
                    s.must("a", statement)
                self.wait_caught_up(rc)
                for cycle in range(cycles):
                    index = "gk%d" % cycle
                    open(hold, "w").close()
                    s.must("a", "CREATE INDEX %s ON t (g) WITH (global = true)" % index)
                    self.assertTrue(wait_for(lambda: os.path.exists(hold + ".held"), 30.0),
                                    rc.c.node(1).log_tail())
                    rc.c.node(1).kill()
                    s.close()
                    # In the middle: building on the killed member's disk and on the members
                    # left, which still miss entries.
                    killed = catalog(rc.c.node(1))["indexes"][index]
                    self.assertTrue(killed["global"] and killed["building"], killed)
                    for i in (2, 3):
                        body = self.gidx(rc, i, index)
                        with self.subTest(cycle=cycle, member=i, state="killed"):
                            self.assertTrue(body["building"], body)
                            self.assertGreater(body["missing"], 0, body)
                    os.remove(hold)
                    os.remove(hold + ".held")
                    rc.c.node(1).start()
                    rc.wait_formed()
                    line = "kvoril: global-index backfill complete: " + index
                    self.assertTrue(
                        wait_for(lambda: line in log_since_last_start(rc.c.node(1)),
                                 60.0), rc.c.node(1).log_tail())
                    self.assert_ready_everywhere(rc, index, rows)
                    rc.open("a", 1, "quorum")
                    answer = sorted(r[0] for r in s.rows("a", "SELECT id FROM t WHERE g = 7"))
                    self.assertEqual(answer, [j for j in range(rows) if j % GROUPS == 7])
        finally:
            if saved is None:
                os.environ.pop("KVORIL_TEST_GIDX_HOLD", None)
            else:
                os.environ["KVORIL_TEST_GIDX_HOLD"] = saved


if __name__ == "__main__":
    unittest.main()
