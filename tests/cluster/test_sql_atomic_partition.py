"""Atomic partition transactions on a three-member cluster (rf 3, namespace mode), over
binary-protocol sessions, each of which holds one connection across its statements: BEGIN and
its refusals, the limits, reads of the transaction's own writes, and the documented limit (two
transactions on one partition that read and write back the same row lose one update: there is
no isolation). The crash loop and the transfers under faults are in atomic_txn_run_test.py.
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sql_session import SqlCluster  # noqa: E402

TABLE = "CREATE TABLE t (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')"
DDL_TEXT = ("unsupported: DDL and USE are not allowed inside an ATOMIC PARTITION transaction "
            "(COMMIT or ROLLBACK first)")
OUTSIDE_TEXT = ("constraint violation: row of 't' is outside the pinned partition \u2014 an "
                "ATOMIC PARTITION transaction may only touch rows whose region equal the pinned "
                "values")
BUFFER_TEXT = ("constraint violation: transaction write buffer exceeds 8 MB \u2014 split the "
               "work into smaller transactions")
HTTP_TEXT = "BEGIN ATOMIC PARTITION needs a driver connection (stateless surfaces autocommit)"


class AtomicStatementsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rc = SqlCluster("sql_atomic_statements", 3, rf=3)
        # The shipped program has no failpoints: this one is ignored, so every COMMIT returns.
        for node in cls.rc.c.nodes:
            plain = node.args
            node.args = lambda plain=plain: ["env", "KVORIL_FAILPOINT=txn-after-manifest"] + plain()
        cls.rc.start()
        cls.s = cls.rc.s
        cls.rc.open("a", 1)
        cls.rc.open("b", 2)
        for sql in (TABLE,
                    "CREATE TABLE uq (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')",
                    "CREATE UNIQUE INDEX uq_v ON uq (v)",
                    "CREATE TABLE gl (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')",
                    "CREATE INDEX gl_v ON gl (v) WITH (global = true)",
                    "CREATE TABLE big (PRIMARY KEY (region, id)) WITH (distribute_by = 'region', "
                    "toast_threshold = 4096)"):
            cls.s.must("a", sql, "ddl")

    @classmethod
    def tearDownClass(cls):
        cls.rc.__exit__(None, None, None)

    def answer(self, name, sql):
        a = self.s.sql(name, sql)
        if a["kind"] == "error":
            return "error: " + a["error"]
        if a["kind"] == "rows":
            return a["rows"]
        if a["kind"] == "mutation":
            return a["affected"]
        return a["kind"]

    def script(self, name, steps):
        for sql, want in steps:
            self.assertEqual(self.answer(name, sql), want, sql)

    def test_begin_creates_the_log_on_every_member_and_refuses_what_it_cannot_pin(self):
        self.script("a", [
            # The parser refuses a NULL literal before the statement reaches the cluster.
            ("BEGIN ATOMIC PARTITION (region = NULL)",
             "error: parse error: partition value for region must not be NULL"),
            ("BEGIN ATOMIC PARTITION (region = 'eu')", "ddl"),
            ("CREATE TABLE x (PRIMARY KEY (id))", "error: " + DDL_TEXT),
            ("ROLLBACK", "ddl"),
        ])
        for node in self.rc.c.nodes:
            with open(os.path.join(node.data_dir, "catalog.json")) as f:
                self.assertIn("__txnlog__", f.read(), node.index)
        # Stateless surfaces autocommit.
        answer = self.rc.c.sql(1, "BEGIN ATOMIC PARTITION (region = 'eu')")
        self.assertIn(HTTP_TEXT, json.dumps(answer, ensure_ascii=False))

    def test_limits_and_refusals(self):
        refused = [
            ("INSERT INTO t (region, id) VALUES ('us', 1)", OUTSIDE_TEXT),
            ("INSERT INTO uq (region, id, v) VALUES ('eu', 1, 1)",
             "unsupported: table 'uq' has a UNIQUE index \u2014 uniqueness reservations live "
             "outside the partition and cannot commit atomically"),
            ("INSERT INTO gl (region, id, v) VALUES ('eu', 1, 1)",
             "unsupported: table 'gl' has a GLOBAL index \u2014 its entry table lives outside "
             "the partition and cannot commit atomically"),
            ("INSERT INTO big (region, id, v) VALUES ('eu', 1, 1)",
             "unsupported: table 'big' has value-TOAST enabled \u2014 its out-of-line blobs "
             "live outside the partition and cannot commit atomically"),
            ("DROP TABLE t", DDL_TEXT),
        ]
        self.script("a", [("BEGIN ATOMIC PARTITION (region = 'limits')", "ddl")])
        for sql, text in refused:
            self.assertEqual(self.answer("a", sql), "error: " + text, sql)
        # 1 MiB rows: seven fit; the eighth, with its key and field overhead, passes 8 MiB.
        pad = "x" * (1 << 20)
        for i in range(1, 10):
            got = self.answer("a", "INSERT INTO t (region, id, pad) VALUES ('limits', %d, '%s')"
                              % (i, pad))
            self.assertEqual(got, 1 if i < 8 else "error: " + BUFFER_TEXT, i)
        self.assertEqual(self.answer("a", "INSERT INTO t (region, id) VALUES ('limits', 99)"),
                         "error: " + BUFFER_TEXT)
        self.script("a", [("ROLLBACK", "ddl")])
        self.assertEqual(self.answer("b", "SELECT COUNT(*) FROM t WHERE region = 'limits'"), [[0]])

    def test_statements_read_the_transactions_own_writes(self):
        self.script("a", [
            ("INSERT INTO t (region, id, v) VALUES ('ryw', 1, 10), ('ryw', 2, 20), "
             "('ryw', 4, 40)", 3),
            ("BEGIN ATOMIC PARTITION (region = 'ryw')", "ddl"),
            ("UPDATE t SET v = 21 WHERE region = 'ryw' AND id = 2", 1),
            ("INSERT INTO t (region, id, v) VALUES ('ryw', 3, 30)", 1),
            ("DELETE FROM t WHERE region = 'ryw' AND id = 3", 1),
            ("DELETE FROM t WHERE region = 'ryw' AND id = 4", 1),
        ])
        cases = [
            # written, then deleted: absent
            ("SELECT v FROM t WHERE region = 'ryw' AND id = 3", []),
            # updated: listed once, with its buffered content
            ("SELECT id, v FROM t WHERE region = 'ryw' ORDER BY id", [[1, 10], [2, 21]]),
            # counts fall back to reading rows, which include the buffer
            ("SELECT COUNT(*) FROM t WHERE region = 'ryw'", [[2]]),
            ("SELECT SUM(v) FROM t WHERE region = 'ryw'", [[31]]),
        ]
        for sql, want in cases:
            self.assertEqual(self.answer("a", sql), want, sql)
        # Other connections see nothing before COMMIT, everything after it.
        stored = "SELECT id, v FROM t WHERE region = 'ryw' ORDER BY id"
        self.assertEqual(self.answer("b", stored), [[1, 10], [2, 20], [4, 40]])
        self.script("a", [("COMMIT", "ddl")])
        self.assertEqual(self.answer("b", stored), [[1, 10], [2, 21]])

    def test_read_modify_write_in_two_transactions_loses_an_update(self):
        # The documented limit: atomicity and read-your-writes, no isolation.
        self.script("a", [("INSERT INTO t (region, id, v) VALUES ('lost', 1, 100)", 1),
                          ("BEGIN ATOMIC PARTITION (region = 'lost')", "ddl"),
                          ("UPDATE t SET v = v + 10 WHERE region = 'lost' AND id = 1", 1)])
        self.script("b", [("BEGIN ATOMIC PARTITION (region = 'lost')", "ddl"),
                          ("UPDATE t SET v = v + 20 WHERE region = 'lost' AND id = 1", 1)])
        self.script("a", [("COMMIT", "ddl")])
        self.script("b", [("COMMIT", "ddl")])
        self.assertEqual(self.answer("a", "SELECT v FROM t WHERE region = 'lost' AND id = 1"),
                         [[120]])


if __name__ == "__main__":
    unittest.main()
