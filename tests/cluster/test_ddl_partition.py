"""DROP TABLE and CREATE TABLE of one name while a member is cut off (namespace mode, three
members, rf 3, test program kvoril-hooks): the cut-off member still holds the dropped table's
rows when the link heals. Neither reads through any member at ONE, QUORUM or ALL, nor REPAIR
CLUSTER, may bring them back; after the repair no member stores any of them. A write the cut-off
member took at ONE after the new CREATE was acknowledged and stays. Nor does the cut-off member
wait for a repair to learn of the new table: it takes it as soon as its peers answer again.

GET /admin/test/versions lists what a member stores itself. There is no anti-entropy thread:
the one pass is REPAIR CLUSTER's. The members run on the fixture's fast clock, so that the wait
for repair digests to take in the newest writes (they leave out the last 30 s) is short.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import SqlCluster, catalog  # noqa: E402
from test_anti_entropy import DIGEST_LAG_S, log_lines, wait_for  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
TOML = "anti_entropy_interval_secs = 0\n\n[observability]\nnode_stats = false\n"
ONE, QUORUM, ALL = 0, 1, 2
OLD_ROWS = 500
NEW_ROWS = 100


def renewed_prefix(table):
    return "kvoril: table %s was created anew on a peer;" % table


def renewed_line(table, dropped):
    return "%s dropped %d rows of the earlier table" % (renewed_prefix(table), dropped)


class DdlPartitionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rc = SqlCluster("ddl_partition", 3, rf=3, toml=TOML, binary=HOOKS,
                            clock_rate=kvcluster.FAST_CLOCK).start()
        cls.c = cls.rc.c
        cls.s = cls.rc.s
        for i in (1, 2, 3):
            cls.rc.open("n%d" % i, i)

    @classmethod
    def tearDownClass(cls):
        cls.rc.__exit__(None, None, None)

    # ---- helpers

    def insert(self, i, table, ids, value, level):
        for start in range(0, len(ids), 100):
            values = ", ".join("('%s', '%s')" % (k, value) for k in ids[start:start + 100])
            self.s.must("n%d" % i, "INSERT INTO %s (id, v) VALUES %s" % (table, values),
                        consistency=level)

    def ids(self, i, table, level):
        return sorted(r[0] for r in self.s.rows("n%d" % i, "SELECT id FROM %s" % table,
                                                consistency=level, timeout=60.0))

    def versions(self, i, table):
        """(physical, logical, live) of every version member i stores of the table."""
        path = "/admin/test/versions?table=%s&values=no" % table
        [[status, body]] = self.c.gets(i, [path], timeout=60)
        self.assertEqual(status, 200, body)
        return [(r[3], r[4], r[1]) for r in body["rows"]]

    def incarnation(self, i, table):
        """Member i's incarnation of the table; (0, 0), which the catalog leaves out, for a
        name created for the first time; None while it has no such table."""
        entry = catalog(self.c.node(i))["tables"].get(table)
        return None if entry is None else tuple(entry.get("incarnation") or (0, 0))

    def repair(self, i):
        rows = dict(self.s.rows("n%d" % i, "REPAIR CLUSTER", timeout=300.0))
        self.assertEqual(rows.get("ok"), "true", rows)
        return int(rows["repaired"])

    def reads_everywhere(self, members, table, want):
        for i in members:
            for level in (ONE, QUORUM, ALL):
                got = self.ids(i, table, level)
                self.assertEqual([k for k in got if k.startswith("o")], [],
                                 "member %d, level %d" % (i, level))
                self.assertEqual(got, want, "member %d, level %d" % (i, level))

    # ---- the case, with and without a write at ONE through the cut-off member

    def run_case(self, table, late_write):
        old = ["o%03d" % k for k in range(OLD_ROWS)]
        new = ["n%03d" % k for k in range(NEW_ROWS)]
        self.s.must("n1", "CREATE TABLE %s (PRIMARY KEY (id))" % table, "ddl")
        first = self.incarnation(1, table)
        self.assertEqual(first, (0, 0))
        self.insert(1, table, old, "old", ALL)
        for i in (1, 2, 3):
            self.assertEqual(len(self.versions(i, table)), OLD_ROWS, "member %d" % i)
            self.assertEqual(self.incarnation(i, table), first, "member %d" % i)

        self.c.partition(1, 3)
        self.c.partition(2, 3)
        try:
            self.s.must("n1", "DROP TABLE %s" % table, "ddl")
            self.s.must("n1", "CREATE TABLE %s (PRIMARY KEY (id))" % table, "ddl")
            self.insert(1, table, new, "new", QUORUM)
            second = self.incarnation(1, table)
            self.assertGreater(second, first)
            self.assertEqual(self.incarnation(2, table), second)
            self.assertEqual(self.incarnation(3, table), first)
            want = list(new)
            if late_write:
                self.insert(3, table, ["late"], "late", ONE)
                want = sorted(new + ["late"])
                # The premise: the cut-off member's clock stamped it after the new CREATE.
                after = [v for v in self.versions(3, table) if (v[0], v[1]) >= second]
                self.assertEqual(len(after), 1, after)
            last_write = self.c.product_time()
        finally:
            self.c.heal()
        self.assertTrue(self.c.wait_formed(seconds=60))

        # Before any repair, members that know the new table serve none of the old one, though
        # a read at ALL asks the member that still stores them.
        for i in (1, 2):
            for level in (ONE, QUORUM, ALL):
                got = [k for k in self.ids(i, table, level) if k != "late"]
                self.assertEqual(got, new, "member %d, level %d" % (i, level))
        # Member 3 may have taken the new table from a peer already, once it answered again;
        # else it stores every old row still.
        self.assertIn(len([v for v in self.versions(3, table) if (v[0], v[1]) < second]),
                      (0, OLD_ROWS))

        # Repair digests leave out the newest versions; past that, the pass sees every row.
        self.c.until_product_time(last_write + DIGEST_LAG_S + 2)
        # Before the fix this pass moved the old rows back to every member.
        self.assertLess(self.repair(1), OLD_ROWS)
        # Member 3 learns the new table from the pass's schema, and drops the old one's rows
        # then; or from the DROP and CREATE themselves, when the link kept them and delivers
        # them late.
        wait_for("member 3 on the new table",
                 lambda: self.incarnation(3, table) == second, 60)
        renewed = [m for _, m in log_lines(self.c.node(3)) if m.startswith(renewed_prefix(table))]
        self.assertIn(renewed, ([], [renewed_line(table, OLD_ROWS)]))
        for i in (1, 2):
            self.assertFalse(any(m.startswith(renewed_prefix(table))
                                 for _, m in log_lines(self.c.node(i))), "member %d" % i)
        if late_write:
            # Hints or the pass bring the acknowledged write to the others; a second pass
            # finds every member in sync.
            self.repair(1)
        for i in (1, 2, 3):
            stored = self.versions(i, table)
            self.assertEqual([v for v in stored if (v[0], v[1]) < second], [], "member %d" % i)
            self.assertEqual(len([v for v in stored if v[2]]), len(want), "member %d" % i)
            self.assertEqual(self.incarnation(i, table), second, "member %d" % i)
        self.reads_everywhere((1, 2, 3), table, want)
        return want

    def test_dropped_rows_stay_dropped(self):
        table = "old"
        want = self.run_case(table, late_write=False)
        # A restart is no new incarnation: the member keeps what it stores, and so do the
        # others after another sweep; ALTER TABLE is none either.
        renewals = [sum(1 for _, m in log_lines(self.c.node(i))
                        if m.startswith(renewed_prefix(table))) for i in (1, 2, 3)]
        self.c.node(3).restart()
        self.assertTrue(self.c.wait_formed(seconds=60))
        self.rc.open("n3", 3)
        self.s.must("n1", "ALTER TABLE %s SET (ttl = 864000000)" % table, "ddl")
        self.s.must("n1", "CREATE TABLE IF NOT EXISTS %s (PRIMARY KEY (id))" % table, "ddl")
        self.repair(1)
        for i in (1, 2, 3):
            self.assertEqual(len([v for v in self.versions(i, table) if v[2]]), len(want))
            self.assertEqual(sum(1 for _, m in log_lines(self.c.node(i))
                                 if m.startswith(renewed_prefix(table))),
                             renewals[i - 1], "member %d" % i)
        self.reads_everywhere((1, 2, 3), table, want)

    def test_the_cut_off_member_takes_the_new_table_when_the_link_heals(self):
        # Start-up catch-up passes sync schemas too; past them only a repair did.
        for i in (1, 2, 3):
            wait_for("member %d's start-up catch-up" % i,
                     lambda: any(m.startswith("kvoril: startup catch-up complete")
                                 for _, m in log_lines(self.c.node(i))), 60)
        table = "old_heal"
        old = ["o%03d" % k for k in range(OLD_ROWS)]
        new = ["n%03d" % k for k in range(NEW_ROWS)]
        self.s.must("n1", "CREATE TABLE %s (PRIMARY KEY (id))" % table, "ddl")
        first = self.incarnation(1, table)
        self.insert(1, table, old, "old", ALL)
        self.c.partition(1, 3)
        self.c.partition(2, 3)
        try:
            self.s.must("n1", "DROP TABLE %s" % table, "ddl")
            self.s.must("n1", "CREATE TABLE %s (PRIMARY KEY (id))" % table, "ddl")
            self.insert(1, table, new, "new", QUORUM)
            second = self.incarnation(1, table)
            self.assertEqual(self.incarnation(3, table), first)
        finally:
            self.c.heal()
        self.assertTrue(self.c.wait_formed(seconds=60))
        # Before the fix member 3 stayed on the dropped table (or, given the DROP late, on no
        # table at all) until the next repair pass; there is none here.
        wait_for("member 3 on the new table", lambda: self.incarnation(3, table) == second, 60)
        self.assertEqual([v for v in self.versions(3, table) if (v[0], v[1]) < second], [])
        renewed = [m for _, m in log_lines(self.c.node(3)) if m.startswith(renewed_prefix(table))]
        self.assertIn(renewed, ([], [renewed_line(table, OLD_ROWS)]))
        # Its own copy at ONE fills from the hints; it never shows an old row meanwhile.
        def own_copy():
            got = self.ids(3, table, ONE)
            self.assertEqual([k for k in got if k.startswith("o")], [])
            return got == new
        wait_for("member 3's own copy of the new rows", own_copy, 60)
        for i in (1, 2, 3):
            self.assertEqual(self.ids(i, table, ALL), new, "member %d" % i)

    def test_a_write_at_one_through_the_cut_off_member_after_the_create_stays(self):
        self.run_case("old_late", late_write=True)


if __name__ == "__main__":
    unittest.main()
