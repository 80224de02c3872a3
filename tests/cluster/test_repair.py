"""Repair on a three-member cluster (namespace mode, rf 3), driven by REPAIR CLUSTER: rows one
member alone holds reach the others, schema made while a member was down reaches it with every
table option, and rows deleted while a member was down stay deleted on it after the others
compacted their tables.

Rows are placed with POST /admin/test/send, which hands versions with chosen stamps to one named
peer only (no hints, no other replica), stamped two minutes back so that the digests, which
leave out the last 30 seconds, see them. GET /admin/test/local reads what a member stores.
"""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import SqlCluster, catalog  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
# No anti-entropy thread: every pass here is the one REPAIR CLUSTER runs; and no node statistics
# rows, whose writes would give the passes rows of their own to move. The first line follows the
# [cluster] header that the replication factor adds.
TOML = "anti_entropy_interval_secs = 0\n\n[observability]\nnode_stats = false\n"


def old_stamp(seconds_back=120):
    return [int(time.time() * 1000) - seconds_back * 1000, 0]


class RepairTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rc = SqlCluster("repair", 3, rf=3, toml=TOML, binary=HOOKS).start()
        cls.s = cls.rc.s
        cls.c = cls.rc.c
        cls.rc.open("n1", 1)
        cls.s.must("n1", "CREATE TABLE kv (PRIMARY KEY (id))", "ddl")
        cls.s.must("n1", "CREATE TABLE gone (PRIMARY KEY (id))", "ddl")
        cls.s.must("n1", "CREATE TABLE alt (PRIMARY KEY (id))", "ddl")

    @classmethod
    def tearDownClass(cls):
        cls.rc.__exit__(None, None, None)

    # ---- helpers

    def send(self, via, to, table, rows, stamp):
        items = [{"key": k, "value": v, "hlc": stamp} for k, v in rows]
        body = {"to": self.c.node(to).internode, "table": table,
                "requests": [{"rows": items[i:i + 500]} for i in range(0, len(items), 500)]}
        [(status, answer, _)] = self.c.posts(via, "/admin/test/send", [body], timeout=60.0)
        self.assertEqual(status, 200, answer)
        self.assertNotIn("error", answer)

    def stored(self, i, table, keys):
        """key -> (live, value) as member i stores it; keys it lacks are left out."""
        paths = ["/admin/test/local?table=%s&key=%s" % (table, k) for k in keys]
        out = {}
        for k, (status, body) in zip(keys, self.c.gets(i, paths, timeout=60.0)):
            self.assertEqual(status, 200, body)
            if body["found"]:
                out[k] = (body["live"], body["value"])
        return out

    def settled(self, seconds=60.0):
        """Until every member's start-up catch-up has finished since its last start, so that no
        pass of its own races the one a case runs (at most `seconds`, then the case goes on)."""
        deadline = time.monotonic() + seconds * kvcluster.scale()
        while time.monotonic() < deadline:
            done = 0
            for node in self.c.nodes:
                with open(node.log_path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                if "kvoril: startup catch-up complete" in text[text.rfind("--- start "):]:
                    done += 1
            if done == len(self.c.nodes):
                return
            time.sleep(0.5)

    def repair(self, i):
        rows = dict(self.s.rows("n%d" % i, "REPAIR CLUSTER", timeout=300.0))
        self.assertEqual(rows.get("ok"), "true", rows)
        return int(rows["repaired"])

    def restart_without_hints(self, down):
        """Stops every member, drops the hint logs of the others, starts all again."""
        self.s.close()
        for i in (1, 2, 3):
            self.c.node(i).stop()
        for i in (1, 2, 3):
            if i != down:
                shutil.rmtree(os.path.join(self.c.node(i).data_dir, "hints"), ignore_errors=True)
        self.c.start()
        self.rc.wait_formed()
        for i in (1, 2, 3):
            self.rc.open("n%d" % i, i)

    # ---- cases

    def test_rows_one_member_alone_holds_reach_the_others(self):
        self.settled()
        rows = [("solo%03d" % j, "v%d" % j) for j in range(60)]
        self.send(1, 2, "kv", rows, old_stamp())
        keys = [k for k, _ in rows]
        self.assertEqual(len(self.stored(2, "kv", keys)), 60)
        self.assertEqual(self.stored(1, "kv", keys), {})
        self.rc.open("n1", 1)
        n = self.repair(1)
        self.assertGreaterEqual(n, 60)
        want = dict((k, (True, v)) for k, v in rows)
        for i in (1, 2, 3):
            self.assertEqual(self.stored(i, "kv", keys), want, "member %d" % i)
        # Nothing left to move: the next sweep finds every table in sync.
        self.assertEqual(self.repair(1), 0)

    def test_schema_made_while_a_member_was_down_reaches_it_with_its_options(self):
        self.c.node(3).stop()
        self.rc.open("n1", 1)
        self.s.must("n1", "CREATE TABLE opts (PRIMARY KEY (a, b)) WITH (ttl = 86400000, "
                    "toast_threshold = 512, distribute_by = (a))", "ddl")
        self.s.must("n1", "CREATE TABLE mem (PRIMARY KEY (id)) WITH (memory = true)", "ddl")
        self.s.must("n1", "ALTER TABLE alt SET (ttl = 3600000, toast_threshold = 300)", "ddl")
        want = catalog(self.c.node(1))["tables"]
        self.c.node(3).start()
        self.rc.wait_formed()
        self.rc.open("n1", 1)
        self.repair(1)
        got = catalog(self.c.node(3))["tables"]
        fields = ("primary_key", "ttl_ms", "memory", "toast_threshold", "distribute_by")
        for table in ("opts", "mem", "alt"):
            with self.subTest(table):
                self.assertIn(table, got)
                self.assertEqual(dict((f, got[table].get(f)) for f in fields),
                                 dict((f, want[table].get(f)) for f in fields))
        self.assertEqual(got["opts"]["distribute_by"], ["a"])
        self.assertEqual(got["alt"]["toast_threshold"], 300)

    def test_rows_deleted_while_a_member_was_down_stay_deleted(self):
        rows = [("del%03d" % j, "v%d" % j) for j in range(300)]
        stamp = old_stamp(300)
        self.send(2, 1, "gone", rows, stamp)
        self.send(1, 2, "gone", rows, stamp)
        self.send(1, 3, "gone", rows, stamp)
        keys = [k for k, _ in rows]
        deleted = keys[:100]
        self.c.node(3).stop()
        bodies = [{"table": "gone", "key": k, "delete": True, "level": 1} for k in deleted]
        for status, answer, _ in self.c.posts(1, "/admin/test/replicate", bodies, timeout=120.0):
            self.assertEqual(status, 200, answer)
            self.assertTrue(answer["ok"], answer)
        # The members that took the deletions compact them: their markers must survive that.
        for i in (1, 2):
            [(status, answer, _)] = self.c.posts(i, "/admin/test/compact", [{"table": "gone"}],
                                                 timeout=60.0)
            self.assertEqual(status, 200, answer)
            self.assertGreaterEqual(answer["compactions"], 1, answer)
            self.assertGreaterEqual(answer["deletions"], 100, answer)
        self.restart_without_hints(down=3)
        self.repair(1)
        for i in (1, 2, 3):
            with self.subTest(member=i):
                held = self.stored(i, "gone", keys)
                live = set(k for k, (is_live, _) in held.items() if is_live)
                self.assertEqual(live, set(keys[100:]))
        self.assertEqual(self.s.rows("n1", "SELECT COUNT(*) FROM gone WHERE id >= 'del'"),
                         [[200]])


if __name__ == "__main__":
    unittest.main()
