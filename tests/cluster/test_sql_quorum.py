"""Quorums missed over SQL (namespace mode, binary-protocol sessions): DDL with half of four
members stopped, whole-table reads and a write with two of three members gone, and a gather
whose buffer outgrows a small storage.scan_byte_budget while one member answers late through
its proxy.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import SqlCluster, catalog  # noqa: E402

DDL_TEXT = ("cluster error: DDL quorum not met: 2/3 members applied \u2014 applied on those "
            "members; repair brings the rest")
BUDGET = 40000
BUFFER_TEXT = ("resource limit: scan gather buffer exceeded %d resident bytes (a source lagged, "
               "stalling row finalization): add a LIMIT, narrow the projection/filter, or raise "
               "storage.scan_byte_budget" % BUDGET)


def load(s, name, table, rows, width=100):
    filler = "f" * width
    for first in range(0, rows, 250):
        values = ", ".join("(%d, '%s')" % (j, filler) for j in range(first, min(rows, first + 250)))
        s.must(name, "INSERT INTO %s (id, pad) VALUES %s" % (table, values), "mutation")


class QuorumTest(unittest.TestCase):
    def test_ddl_with_two_of_four_members_stopped(self):
        with SqlCluster(self.id().split(".")[-1], 4).start() as rc:
            rc.open("a", 1)
            rc.s.must("a", "CREATE TABLE before (PRIMARY KEY (id))", "ddl")
            rc.c.node(3).stop()
            rc.c.node(4).stop()
            self.assertEqual(rc.s.error("a", "CREATE TABLE t (PRIMARY KEY (id))"), DDL_TEXT)
            # Not a failure to apply: the two running members hold the table under one stamp.
            stamps = [catalog(rc.c.node(i))["schema_versions"].get("t:t") for i in (1, 2, 3, 4)]
            self.assertIsNotNone(stamps[0])
            self.assertEqual(stamps[1], stamps[0])
            self.assertEqual(stamps[2:], [None, None])
            self.assertIn("t", [r[0] for r in rc.s.rows("a", "SHOW TABLES")])

    def test_whole_table_read_with_two_of_three_members_gone(self):
        with SqlCluster(self.id().split(".")[-1], 3, rf=3).start() as rc:
            rc.open("a", 1, "quorum")
            # t is held whole by every member; half (rf 2 of 3) is not, so even its count is
            # gathered from the members.
            rc.s.must("a", "CREATE TABLE t (PRIMARY KEY (id))", "ddl")
            rc.s.must("a", "CREATE TABLE half (PRIMARY KEY (id)) WITH (replication = 2)", "ddl")
            load(rc.s, "a", "t", 50)
            load(rc.s, "a", "half", 50)
            rc.c.node(3).kill()
            # One member gone: a quorum still answers, whole.
            self.assertEqual(len(rc.s.rows("a", "SELECT id FROM t")), 50)
            self.assertEqual(rc.s.rows("a", "SELECT COUNT(*) FROM half"), [[50]])
            rc.c.node(2).kill()
            prefix = "cluster error: read quorum not met: 1/2 members responded ("
            for statement in ("SELECT * FROM t", "SELECT id FROM half WHERE pad = 'x'",
                              "SELECT COUNT(*) FROM half"):
                with self.subTest(statement):
                    # The lost members are named, each with its error.
                    text = rc.s.error("a", statement, timeout=60.0)
                    self.assertTrue(text.startswith(prefix), text)
                    self.assertTrue(text.endswith(")"), text)
                    for i in (2, 3):
                        self.assertIn("%s:%d: " % (kvcluster.node_address(i),
                                                   kvcluster.INTERNODE_PORT), text)
            # A write short of its quorum may still have been applied, and says so.
            self.assertEqual(rc.s.error("a", "INSERT INTO t (id, pad) VALUES (900, 'w')",
                                        timeout=60.0),
                             "cluster error: write quorum not met: 1/2 acks (the write may have "
                             "been applied)")
            # At ONE the member alone is enough where it holds every row.
            rc.open("one", 1, "one")
            self.assertEqual(len(rc.s.rows("one", "SELECT id FROM t")), 51)

    def test_gather_buffer_over_the_budget_with_a_member_delayed(self):
        toml = "\n[storage]\nscan_byte_budget = %d\n" % BUDGET
        with SqlCluster(self.id().split(".")[-1], 3, rf=3, toml=toml, proxies=True).start() as rc:
            rc.open("a", 1, "quorum")
            rc.s.must("a", "CREATE TABLE t (PRIMARY KEY (id))", "ddl")
            load(rc.s, "a", "t", 3000)
            # A key read is no gather: the budget does not bound it.
            self.assertEqual(rc.s.rows("a", "SELECT id FROM t WHERE id = 7"), [[7]])
            rc.c.delay(1, 3, 150, direction="s2c")
            self.assertEqual(rc.s.error("a", "SELECT * FROM t", timeout=60.0), BUFFER_TEXT)


if __name__ == "__main__":
    unittest.main()
