"""SQL statements on a three-member cluster at rf 2 (namespace mode), over binary-protocol
sessions: key writes and reads at each consistency, EXPLAIN's cluster rows, the statements a
cluster refuses, large values, and keyset paging.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sql_session import SqlCluster, internode_execute, settled  # noqa: E402

TXN_TEXT = ("unsupported: multi-statement transactions are not supported in cluster mode "
            "(writes are autocommitted per statement; for multi-row atomicity within one "
            "partition use BEGIN ATOMIC PARTITION on distribute_by tables)")
RESTORE_TEXT = ("unsupported: RESTORE is not available on a cluster \u2014 stop the node and "
                "restore its data directory offline, then let repair converge it")
RESTORE_PITR_TEXT = (
    "unsupported: point-in-time RESTORE is not available on a live cluster \u2014 stop EVERY "
    "member, run the same RESTORE ... TO TIMESTAMP on each node's data directory offline "
    "(identical target: replicas converge only if they replay to the same instant), then start "
    "the ring and let repair close what any down node missed")
PAGE_TEXT = ("unsupported: keyset paging (AFTER on a plain SELECT) needs consistency ONE on a "
             "fully-replicated table \u2014 page with a WHERE range otherwise")
RESERVED_TEXT = "constraint violation: field names starting with U+0001 are reserved"
POINT = "point read routed to the key's replica set"


class StatementsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rc = SqlCluster("sql_statements", 3, rf=2).start()
        cls.s = cls.rc.s
        for i in (1, 2, 3):
            cls.rc.open("n%d" % i, i)
        cls.s.must("n1", "CREATE TABLE kv (PRIMARY KEY (id))", "ddl")

    @classmethod
    def tearDownClass(cls):
        cls.rc.__exit__(None, None, None)

    def test_key_writes_and_reads_at_each_consistency(self):
        # Written through one member, read back through each at the same level: with rf 2 on
        # three members, every key has a member that holds no copy and must route.
        for level in ("one", "quorum", "all"):
            # A write at ONE is acknowledged by one replica: a read at ONE may reach another
            # before the write does, so it is given a moment. The others must see it at once.
            def read(reader, statement, want):
                if level == "one":
                    return settled(lambda: self.s.rows(reader, statement), want, 5.0)
                return self.s.rows(reader, statement)

            with self.subTest(level):
                name = "w-" + level
                self.rc.open(name, 1, level)
                for j in range(6):
                    self.assertEqual(
                        self.s.must(name, "INSERT INTO kv (id, v) VALUES ('%s-%d', %d)"
                                    % (level, j, j)), {"kind": "mutation", "affected": 1})
                for i in (1, 2, 3):
                    reader = "r-%s-%d" % (level, i)
                    self.rc.open(reader, i, level)
                    for j in range(6):
                        self.assertEqual(
                            read(reader, "SELECT v FROM kv WHERE id = '%s-%d'" % (level, j),
                                 [[j]]), [[j]], (level, i, j))
                    self.assertEqual(
                        self.s.rows(reader, "SELECT v FROM kv WHERE id = '%s-missing'" % level),
                        [])
                # An UPDATE and a DELETE by key, seen through another member.
                self.s.must(name, "UPDATE kv SET v = 100 WHERE id = '%s-0'" % level, "mutation")
                self.s.must(name, "DELETE FROM kv WHERE id = '%s-1'" % level, "mutation")
                want = [["%s-0" % level, 100], ["%s-2" % level, 2]]
                self.assertEqual(read("r-%s-3" % level, "SELECT id, v FROM kv WHERE id IN "
                                      "('%s-0', '%s-1', '%s-2') ORDER BY id"
                                      % (level, level, level), want), want)

    def test_explain_of_a_point_select_ends_with_the_cluster_rows(self):
        rows = self.s.rows("n2", "EXPLAIN SELECT * FROM kv WHERE id = 'a'")
        self.assertEqual(rows[-4:], [
            ["cluster.members", "3"],
            ["cluster.replication_factor", "2"],
            ["cluster.fan_out", POINT],
            ["cluster.access", POINT + " \u2014 no scan"],
        ])
        self.assertEqual(rows[0], ["statement", "SELECT"])

    def test_refused_statements(self):
        cases = [
            ("BEGIN", TXN_TEXT),
            # A driver connection can hold an atomic partition transaction: with none open,
            # COMMIT and ROLLBACK say so rather than refuse transactions outright.
            ("COMMIT", "constraint violation: no transaction in progress"),
            ("ROLLBACK", "constraint violation: no transaction in progress"),
            ("RESTORE FROM '/tmp/kvoril-no-backup'", RESTORE_TEXT),
            ("RESTORE FROM '/tmp/kvoril-no-backup' TO TIMESTAMP '2026-01-01T00:00:00Z'",
             RESTORE_PITR_TEXT),
        ]
        for statement, text in cases:
            with self.subTest(statement):
                self.assertEqual(self.s.error("n3", statement), text)
        # A peer's Execute carries schema changes only: a row write that way is refused.
        self.assertEqual(
            internode_execute(self.rc.c, 2, "INSERT INTO kv (id, v) VALUES ('via-peer', 1)"),
            {"err": "unsupported: internode Execute carries DDL only"})
        self.assertEqual(self.s.rows("n1", "SELECT v FROM kv WHERE id = 'via-peer'"), [])
        # A refused BEGIN leaves the session autocommitting.
        self.s.must("n3", "INSERT INTO kv (id, v) VALUES ('after-begin', 1)", "mutation")
        self.assertEqual(self.s.rows("n1", "SELECT v FROM kv WHERE id = 'after-begin'"), [[1]])

    def test_large_values(self):
        self.s.must("n1", "CREATE TABLE big (PRIMARY KEY (id)) WITH (toast_threshold = 64)",
                    "ddl")
        for statement in ("INSERT INTO big (id, \"\x01toast\") VALUES (1, '[]')",
                          "INSERT INTO kv (id, \"\x01toast\") VALUES ('r', 1)",
                          "INSERT INTO kv (id, \"\x01toast\") VALUES ('ok', 1), ('bad', 2)"):
            with self.subTest(statement):
                self.assertEqual(self.s.error("n1", statement), RESERVED_TEXT)
        self.assertEqual(self.s.rows("n1", "SELECT COUNT(*) FROM kv WHERE id = 'ok'"), [[0]])
        # Another name that begins with U+0001 is not the reserved one.
        self.s.must("n1", "INSERT INTO kv (id, \"\x01other\") VALUES ('u1', 1)", "mutation")

        body = "".join(chr(ord("a") + j % 26) for j in range(5000))
        self.rc.open("big-all", 2, "all")
        self.s.must("n1", "INSERT INTO big (id, body, small) VALUES (1, '%s', 's')" % body,
                    "mutation")
        for i in (1, 2, 3):
            self.assertEqual(self.s.rows("n%d" % i, "SELECT body, small FROM big WHERE id = 1"),
                             [[body, "s"]], i)
        self.assertEqual(self.s.rows("big-all", "SELECT COUNT(*) FROM __toast__big"), [[1]])
        # Rewritten small: the row reads back small and its chunk is gone from every replica.
        self.s.must("n3", "INSERT INTO big (id, body, small) VALUES (1, 'tiny', 's')",
                    "mutation")
        self.assertEqual(self.s.rows("big-all", "SELECT body FROM big WHERE id = 1"),
                         [["tiny"]])
        self.assertEqual(self.s.rows("big-all", "SELECT COUNT(*) FROM __toast__big"), [[0]])

    def test_multi_row_insert_keeps_a_unique_index_unique(self):
        self.s.must("n1", "CREATE TABLE uq (PRIMARY KEY (id))", "ddl")
        self.s.must("n1", "CREATE UNIQUE INDEX ux ON uq (v)", "ddl")
        self.s.must("n2", "INSERT INTO uq (id, v) VALUES (1, 'taken')", "mutation")
        for statement in ("INSERT INTO uq (id, v) VALUES (2, 'twice'), (3, 'twice')",
                          "INSERT INTO uq (id, v) VALUES (4, 'free'), (5, 'taken')"):
            with self.subTest(statement):
                self.assertTrue(self.s.error("n1", statement)
                                .startswith('unique violation: index "ux" already has'))
        # Each value is held by one row at most, seen through another member.
        rows = self.s.rows("n3", "SELECT v, COUNT(*) FROM uq GROUP BY v ORDER BY v")
        self.assertTrue(all(n == 1 for _, n in rows), rows)
        self.assertEqual(self.s.rows("n3", "SELECT id FROM uq WHERE id = 5"), [])
        self.assertEqual(self.s.rows("n3", "SELECT id FROM uq WHERE id = 3"), [])

    def test_keyset_paging_needs_one_on_a_full_copy_table(self):
        self.s.must("n1", "CREATE TABLE full3 (PRIMARY KEY (id)) WITH (replication = 3)", "ddl")
        values = ", ".join("(%d, %d)" % (j, j * j) for j in range(1, 41))
        # Written at ALL, so that the local rows a read at ONE pages through are all there.
        self.rc.open("n1-all", 1, "all")
        self.s.must("n1-all", "INSERT INTO full3 (id, sq) VALUES " + values, "mutation")
        page = "SELECT id, sq FROM full3 ORDER BY id LIMIT 5 AFTER (%d)"
        for table in ("full3", "kv"):
            with self.subTest(table):
                self.assertEqual(
                    self.s.error("n2", "SELECT id FROM %s ORDER BY id LIMIT 5 AFTER (1)"
                                 % table, consistency=1), PAGE_TEXT)
        # At ONE the full copy pages from the local rows; kv (rf 2 of 3) is still refused.
        self.assertEqual(self.s.error("n2", "SELECT id FROM kv ORDER BY id LIMIT 5 AFTER ('a')",
                                      consistency=0), PAGE_TEXT)
        got, last = [], 0
        while True:
            rows = self.s.rows("n2", page % last, consistency=0)
            if not rows:
                break
            self.assertLessEqual(len(rows), 5)
            got += rows
            last = rows[-1][0]
        self.assertEqual(got, [[j, j * j] for j in range(1, 41)])
        # A streamed SELECT at ONE on the full copy takes the keyset lane; it returns every
        # row either way.
        streamed = self.s.must("n3", "SELECT id, sq FROM full3", "rows", consistency=0,
                               stream=True)
        self.assertEqual(sorted(streamed["rows"]), [[j, j * j] for j in range(1, 41)])


if __name__ == "__main__":
    unittest.main()
