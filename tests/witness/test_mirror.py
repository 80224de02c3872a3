"""A witness keeps a read-only copy of the primary's database sales: row tables, a composite-key
table and a time-series table, equal to the primary's after each change; deletions reach it
within two cycles, also once the primary compacted their markers away. It registers under an id
with a quote, reports per-table watermarks, shows its last pull on /status, skips a table whose
name is no plain identifier and another database, mirrors the cluster's name and its own alias,
applies an operator's out-of-memory counter reset once, refuses its own clients' changes, and its
credential cannot write on the primary. No log of the run holds a password or a token.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import witfix  # noqa: E402
from witfix import Run, WITNESS_TOKEN, MEMBER_TOKEN  # noqa: E402

W = 2
ORDERS = int(2000 * witfix.scale())
BASE_TS = 1_700_000_000_000

ORDERS_SQL = "SELECT id, qty, note FROM sales.orders ORDER BY id"
CUSTOMERS_SQL = "SELECT region, name, since FROM sales.customers ORDER BY region, name"
CPU_SQL = "SELECT host, ts, usage FROM sales.cpu ORDER BY host, ts"
COPIES = (ORDERS_SQL, CUSTOMERS_SQL, CPU_SQL)
READ_ONLY = "read-only node: mutations are disabled (server.read_only = true)"


class MirrorTest(unittest.TestCase):
    def assert_copies_equal(self, r):
        for sql in COPIES:
            with self.subTest(sql=sql):
                self.assertEqual(r.w_rows(W, sql), r.p_rows(sql))

    def test_copy_follows_the_primary(self):
        # Two cycles apart at most one full pass: deletions whose markers are gone arrive there.
        toml = witfix.witness_toml(witness_id="w'1", region="eu'north",
                                   full_sweep_interval_secs=120)
        # Deletion markers outlive hints by default; a second keeps those of this test short-lived.
        primary = witfix.primary_toml(cluster="hint_max_age_secs = 1")
        # The waits are mostly cycle pauses: twice the default rate.
        with Run(self.id().split(".")[-1], [toml], primary=primary, speed=20) as r:
            r.start_primary()
            r.p("CREATE TABLE sales.orders (PRIMARY KEY (id))")
            r.insert_rows("sales.orders", [(i, i % 7, "it's #%d" % i) for i in range(ORDERS)],
                          ("id", "qty", "note"))
            r.p("CREATE TABLE sales.customers (PRIMARY KEY (region, name))")
            customers = [("eu", "ada", 1), ("eu", "o'hara", 2), ("us", "bo", 3)]
            r.insert_rows("sales.customers", customers, ("region", "name", "since"))
            r.p("CREATE TIMESERIES TABLE sales.cpu (SERIES KEY (host))")
            samples = [(h, BASE_TS + j * 1000, j + 0.25) for h in ("h1", "h2") for j in range(300)]
            r.insert_rows("sales.cpu", samples, ("host", "ts", "usage"))
            # Not mirrored: a name that is no plain identifier, and a database not listed.
            r.p('CREATE TABLE sales."odd-name" (PRIMARY KEY (id))')
            r.p("INSERT INTO sales.\"odd-name\" (id) VALUES (1)")
            r.p("CREATE DATABASE other")
            r.p("CREATE TABLE other.t (PRIMARY KEY (id))")
            r.p("INSERT INTO other.t (id) VALUES (1)")
            r.p("ALTER CLUSTER SET NAME 'o''brien-prod'")
            r.p("GRANT SELECT ON cluster_meta TO %s" % witfix.WITNESS_USER)

            r.start_witness(W)
            first = r.wait_cycles(W, 1)[0]
            self.assertIsNotNone(first, r.lines(W, "witness: cycle ok"))
            tables, pulled, applied, skipped = (int(first.group(k)) for k in (1, 2, 3, 4))
            everything = ORDERS + len(customers) + len(samples)
            self.assertEqual((tables, pulled, applied, skipped), (3, everything, everything, 0))
            self.assert_copies_equal(r)
            names = {row[0] for row in self.tables_of(r, "sales")}
            self.assertEqual(names & {"orders", "customers", "cpu", "odd-name"},
                             {"orders", "customers", "cpu"})
            databases = {row[0] for row in r.w_rows(W, "SHOW DATABASES")}
            self.assertNotIn("other", databases)

            # The witness runs without logins, so every client of it is its superuser: their
            # changes are refused over each protocol, and the copy stays the primary's (a row
            # deleted here would never come back, the pull seeing it as current).
            self.assert_client_changes_refused(r)
            self.assert_copies_equal(r)

            # The registration kept the quotes; the cycle's report carries one watermark per table.
            [row] = r.p_rows("SELECT witness_id, alias, region, registered_at, last_seen_at, "
                             "watermarks FROM witnesses")
            self.assertEqual(row[:3], ["w'1", "w'1", "eu'north"])
            self.assertIsInstance(row[3], int)
            self.assertGreaterEqual(row[4], row[3])
            marks = row[5]
            self.assertEqual(set(marks), {"sales.orders", "sales.customers", "sales.cpu"}, marks)
            self.assertEqual(marks["sales.orders"]["rows"], ORDERS)
            self.assertEqual(marks["sales.customers"]["rows"], len(customers))
            self.assertEqual(marks["sales.cpu"]["rows"], 0)
            for mark in marks.values():
                self.assertIsInstance(mark["synced_at"], int)
                self.assertGreaterEqual(mark["synced_at"], row[3])
            # Each table's sync time is taken before its own pull, not once for the report: a
            # deletion made while a table was pulled must stay inside the retained window.
            stamps = sorted(mark["synced_at"] for mark in marks.values())
            self.assertLess(stamps[0], stamps[-1], marks)

            # The cluster's name and the witness's alias are mirrored into local tables.
            self.assertEqual(r.w_rows(W, "SELECT name FROM cluster_meta WHERE id = 'cluster'"),
                             [["o'brien-prod"]])
            self.assertEqual(r.w_rows(W, "SELECT alias, function FROM node_aliases "
                                         "WHERE node_id = 'local'"), [["w'1", "witness"]])

            status = r.status(W)
            self.assertEqual(status["role"], "witness")
            self.assertIsInstance(status["last_pull_at"], int, status)
            self.assertGreaterEqual(status["last_pull_at"], row[3])

            # Inserts, updates and deletions with their markers reach the copy.
            r.insert_rows("sales.orders", [(ORDERS + i, 1, "new") for i in range(50)],
                          ("id", "qty", "note"))
            r.p("UPDATE sales.orders SET note = 'changed' WHERE id < 20")
            r.p("DELETE FROM sales.orders WHERE id >= 20 AND id < 40")
            r.p("DELETE FROM sales.customers WHERE region = 'us'")
            r.insert_rows("sales.cpu", [("h3", BASE_TS + 5000, 9.5)], ("host", "ts", "usage"))
            self.wait_two_cycles(r)
            self.assert_copies_equal(r)

            # Deletions whose markers the primary compacted away before the witness saw them.
            r.p("DELETE FROM sales.orders WHERE id >= 40 AND id < 100")
            # A compaction drops markers older than the primary's hint_max_age_secs (1 s, set
            # above) only, and the primary keeps real time.
            time.sleep(1.5)
            code, answer = r.primary_post("/admin/test/compact", {"table": "sales\x1forders"})
            self.assertEqual(code, 200, answer)
            self.assertGreater(answer["compactions"], 0, answer)
            self.assertEqual(answer["deletions"], 0, "markers survived the compaction: %r" % answer)
            self.wait_two_cycles(r)
            self.assert_copies_equal(r)
            self.assertEqual(r.w_rows(W, "SELECT COUNT(*) FROM sales.orders WHERE id < 100"),
                             [[20]])

            # An operator's reset of the witness's out-of-memory counter is applied once.
            r.p("RESET OOM COUNTER ON 'w''1'")
            [[stamp]] = r.p_rows("SELECT oom_reset_at FROM witnesses")
            self.assertIsInstance(stamp, int)
            self.wait_two_cycles(r)
            [applied] = r.lines(W, "kvoril: witness")
            self.assertTrue(applied.startswith("kvoril: witness applied RESET OOM COUNTER "
                                               "(stamped %d): absorbed " % stamp), applied)

            # The witness's credential reads but never writes on the primary.
            self.assertEqual(r.probe(WITNESS_TOKEN, "ping"), {"answer": "Pong"})
            put = r.probe(WITNESS_TOKEN, "put", "sales\x1forders", "30", "sneaked")
            self.assertIn("permission denied: witness connections may only read",
                          put.get("answer", ""), put)
            self.assertEqual(r.p_rows("SELECT id FROM sales.orders WHERE id = 30"), [])
            self.assertIn("transport", r.probe("not-" + WITNESS_TOKEN, "ping"))
            member_ping = r.probe(MEMBER_TOKEN, "ping")
            self.assertEqual(member_ping, {"answer": "Pong"})

            self.assertEqual(r.secrets_found([("witness /status", repr(r.status(W)))]), [])

    def assert_client_changes_refused(self, r):
        changes = ("INSERT INTO sales.orders (id, qty, note) VALUES (900000, 1, 'local')",
                   "UPDATE sales.orders SET note = 'local' WHERE id = 1",
                   "DELETE FROM sales.orders WHERE id = 2",
                   "CREATE TABLE sales.extra (PRIMARY KEY (id))",
                   "DROP TABLE sales.customers")
        for sql in changes:
            with self.subTest(sql=sql):
                self.assertEqual(r.w_try(W, sql), {"kind": "error", "error": READ_ONLY})
                self.assertEqual(r.c.sql(W, sql), {"error": READ_ONLY})
        [(code, body, _)] = r.c.posts(W, "/insert", [{"table": "sales.orders",
                                                      "rows": [{"id": 900001, "qty": 1}]}])
        self.assertEqual((code, body), (400, {"error": READ_ONLY, "inserted": 0}))
        self.assertNotIn("extra", {row[0] for row in self.tables_of(r, "sales")})

    def tables_of(self, r, database):
        r.w_try(W, "USE %s" % database)
        rows = r.w_rows(W, "SHOW TABLES")
        r.w_try(W, "USE default")
        return rows

    def wait_two_cycles(self, r):
        """Two whole cycles that started after this call (the one running may predate it)."""
        r.wait_cycles_after(W, time.time(), 2)


if __name__ == "__main__":
    unittest.main()
