"""Changes that a table's write sequence and the stamp-time watermarks do not show reach the
witness within two cycles, with no full sweep due (full_sweep_interval_secs keeps its default of
a day): writes and deletions made between two restarts of the primary, a write replayed with a
stamp ten minutes old, samples stored long after their own time, a table dropped and created
again under the same key, and a row of the dropped table replayed into the new one, which
stays out.
After each one every table of the witness equals the primary's. The late write and the late
samples are read from the lowest stamp or time the primary stored since the last pull, by a
delta and a range pull: neither table's last full pass moves.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import witfix  # noqa: E402
from witfix import Run, MEMBER_TOKEN, PRIMARY, PRIMARY_INTERNODE  # noqa: E402

W = 2
ROWS = int(1000 * witfix.scale())
COPIES = {
    "orders": "SELECT id, v FROM sales.orders ORDER BY id",
    "dr": "SELECT id, v FROM sales.dr ORDER BY id",
    "late": "SELECT id, v FROM sales.late ORDER BY id",
    "ticks": "SELECT host, ts, v FROM sales.ticks ORDER BY host, ts",
}


def wall_ms():
    return int(time.time() * 1000)


class FollowsChangesTest(unittest.TestCase):
    def assert_copies_equal(self, r, what):
        for name, sql in COPIES.items():
            with self.subTest(step=what, table=name):
                self.assertEqual(r.w_rows(W, sql), r.p_rows(sql))

    def two_cycles(self, r):
        """Two whole cycles that started after this call (the one running may predate it)."""
        r.wait_cycles_after(W, time.time(), 2, seconds=180.0)

    def restart_primary(self, r):
        r.node(PRIMARY).stop()
        r.start_primary(setup=False)

    def last_full(self, r, table):
        """When witness W last finished a full pass of sales.<table> (by any source), from its
        sync state: a delta or a range pull leaves it as it was."""
        rows = r.w_rows(W, "SELECT tbl, last_full FROM witness_sync_state")
        return sorted(int(full or 0) for tbl, full in rows
                      if tbl == "sales\x1f" + table or tbl.startswith("sales\x1f%s|" % table))

    def member_put(self, r, table, row_id, value, stamp_ms):
        """A Put over the member credential with an explicit stamp, as a hint replay sends it."""
        answer = r.probe(MEMBER_TOKEN, "put", "sales\x1f" + table, str(row_id), value,
                         str(stamp_ms))
        self.assertEqual(answer, {"answer": "Ack"}, answer)

    def test_changes_behind_an_unchanged_sequence(self):
        # Fourteen cycles and more are waited for, each mostly its pause: twice the default rate.
        with Run(self.id().split(".")[-1], [witfix.witness_toml()], speed=20) as r:
            r.start_primary()
            for table in ("orders", "dr", "late"):
                r.p("CREATE TABLE sales.%s (PRIMARY KEY (id))" % table)
                r.insert_rows("sales." + table, [(i, "r%d" % i) for i in range(ROWS)],
                              ("id", "v"))
            r.p("CREATE TIMESERIES TABLE sales.ticks (SERIES KEY (host))")
            r.insert_rows("sales.ticks", [("h0", 2_000_000 + j, float(j)) for j in range(500)],
                          ("host", "ts", "v"))
            r.start_witness(W)
            r.wait_cycles(W, 1, seconds=120.0)
            self.assert_copies_equal(r, "first copy")

            # Restarted once and pulled, then written and restarted again: the sequence the
            # member answers is 0 both times.
            self.restart_primary(r)
            self.two_cycles(r)
            r.insert_rows("sales.orders", [(ROWS + i, "new") for i in range(100)], ("id", "v"))
            r.p("DELETE FROM sales.orders WHERE id < 50")
            self.restart_primary(r)
            self.two_cycles(r)
            self.assert_copies_equal(r, "between two restarts")

            # A write replayed ten minutes after it was stamped: read by a delta from its stamp,
            # which the primary tells the witness, not by a full pass.
            full_before = self.last_full(r, "late")
            stamp = wall_ms() - 600_000
            self.member_put(r, "late", ROWS + 500, "replayed", stamp)
            self.two_cycles(r)
            self.assert_copies_equal(r, "a late-stamped write")
            self.assertEqual(self.last_full(r, "late"), full_before, "a full pass of sales.late")
            deltas = [line for line in r.lines(W, "witness: sales.late @" + PRIMARY_INTERNODE +
                                               " delta from ")
                      if int(line.split(" delta from ")[1].split(" ")[0]) <= stamp]
            self.assertTrue(deltas, r.lines(W, "witness: sales.late"))

            # A device's buffer and an import of history, long before the newest sample: read by
            # a range pull from the oldest of them, not by a full pull.
            full_before = self.last_full(r, "ticks")
            r.p("INSERT INTO sales.ticks (host, ts, v) VALUES ('h1', 1500000, 42.0), "
                "('h2', 1500001, 43.0), ('h9', 1999999, 44.0)")
            self.two_cycles(r)
            self.assert_copies_equal(r, "late samples")
            self.assertEqual(self.last_full(r, "ticks"), full_before, "a full pull of sales.ticks")
            self.assertIn("witness: sales.ticks (timeseries) @%s range pull from 1500000 (samples "
                          "stored behind the newest pulled)" % PRIMARY_INTERNODE,
                          r.lines(W, "witness: sales.ticks (timeseries)"))

            # Dropped and created again under the same key, listed as before.
            r.p("DROP TABLE sales.dr")
            r.p("CREATE TABLE sales.dr (PRIMARY KEY (id))")
            made = wall_ms()
            r.insert_rows("sales.dr", [(i, "again") for i in range(10)], ("id", "v"))
            self.two_cycles(r)
            self.assert_copies_equal(r, "dropped and created again")
            self.assertEqual(len(r.w_rows(W, COPIES["dr"])), 10)

            # A row the source lacks for a while (its table emptied by a re-creation) and then
            # is sent again with the stamp it had, as a replay delivers it: stamped before the
            # new table was made, it is the dropped table's and stays out of both copies.
            # Twenty seconds old, or as old as this table when it is younger: older rows are the
            # dropped table's.
            stamp = max(wall_ms() - 20_000, made + 1)
            self.member_put(r, "dr", 900, "own stamp", stamp)
            self.two_cycles(r)
            self.assert_copies_equal(r, "row 900 in")
            self.assertEqual(len(r.w_rows(W, COPIES["dr"])), 11)
            r.p("DROP TABLE sales.dr")
            r.p("CREATE TABLE sales.dr (PRIMARY KEY (id))")
            self.two_cycles(r)
            self.assert_copies_equal(r, "row 900 gone")
            self.member_put(r, "dr", 900, "own stamp", stamp)
            r.p("INSERT INTO sales.dr (id, v) VALUES (901, 'plain')")
            self.two_cycles(r)
            self.assert_copies_equal(r, "row 900 replayed")
            self.assertEqual(r.w_rows(W, COPIES["dr"]), [[901, "plain"]])


if __name__ == "__main__":
    unittest.main()
