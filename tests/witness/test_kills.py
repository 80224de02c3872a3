"""Kills of either side: a witness killed with SIGKILL in the middle of a full pass finishes the
copy after its restart, with no row lost and none extra, re-applying nothing it had stored; a
primary killed in the middle of a cycle fails that cycle, the witness goes on answering reads,
and once the primary is back the copy converges.

The table has 20,000 rows, 200,000 with KVORIL_WITNESS_SCALE=10. The witness pulls at a low duty
share so that a pass spans many pacing pauses.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import witfix  # noqa: E402
from witfix import Run  # noqa: E402

W = 2
ROWS = int(20000 * witfix.scale())
MORE = max(ROWS // 2, 4000)
SUMMARY = "SELECT COUNT(*), SUM(qty), MIN(id), MAX(id) FROM sales.big"
CHUNK = 50000  # ids per comparison, well inside a scan's row budget


def id_ranges(high):
    return ["SELECT id, qty FROM sales.big WHERE id >= %d AND id < %d ORDER BY id"
            % (lo, lo + CHUNK) for lo in range(0, high, CHUNK)]


class KillTest(unittest.TestCase):
    def assert_same_rows(self, r, high):
        for sql in id_ranges(high):
            self.assertEqual(r.w_rows(W, sql), r.p_rows(sql), sql)

    def count_on_witness(self, r):
        answer = r.w_try(W, "SELECT COUNT(*) FROM sales.big")
        return answer["rows"][0][0] if answer["kind"] == "rows" else None

    def kill_witness_mid_pull(self, r, low, high, seconds=120.0):
        """SIGKILL to the witness once its copy holds more than `low` and fewer than `high` rows;
        the count it held last."""
        deadline = time.monotonic() + seconds
        seen = None
        while time.monotonic() < deadline:
            n = self.count_on_witness(r)
            if n is not None and low < n < high:
                r.node(W).kill()
                return n
            if n is not None and n >= high:
                self.fail("the pull finished before a kill could land (%d rows)" % n)
            seen = n
            time.sleep(0.02)
        self.fail("the witness never started the pull (last count %r)" % seen)

    def test_kills_of_either_side(self):
        toml = witfix.witness_toml(duty_pct=2)
        with Run(self.id().split(".")[-1], [toml]) as r:
            r.start_primary()
            r.p("CREATE TABLE sales.big (PRIMARY KEY (id))")
            r.insert_rows("sales.big", [(i, i % 101, "row %d" % i) for i in range(ROWS)],
                          ("id", "qty", "note"))
            want = r.p_rows(SUMMARY)

            # SIGKILL in the middle of the first, full pass.
            r.start_witness(W)
            held = self.kill_witness_mid_pull(r, 0, ROWS)
            self.assertEqual(r.cycles_ok(W), [], "a cycle finished before the kill")
            r.start_witness(W)
            [done] = r.wait_cycles(W, 1, seconds=180.0)
            self.assertIsNotNone(done)
            pulled, applied, skipped = (int(done.group(k)) for k in (2, 3, 4))
            # The rows stored before the kill were durable and are not applied again.
            self.assertEqual(pulled, ROWS)
            self.assertGreaterEqual(skipped, held)
            self.assertEqual(applied + skipped, ROWS)
            self.assertEqual(r.w_rows(W, SUMMARY), want)
            self.assert_same_rows(r, ROWS)

            # SIGKILL to the primary while the witness pulls the next rows.
            r.insert_rows("sales.big", [(ROWS + i, 7, "more") for i in range(MORE)],
                          ("id", "qty", "note"))
            r.w_try(W, "SELECT 1")
            deadline = time.monotonic() + 120.0
            while time.monotonic() < deadline:
                n = self.count_on_witness(r)
                if n is not None and n > ROWS:
                    break
                time.sleep(0.02)
            else:
                self.fail("the witness never pulled the new rows")
            r.kill_primary()
            self.assertLess(n, ROWS + MORE, "the pull finished before the primary was killed")
            failed = r.until("the cycle fails", lambda: r.lines(W, witfix.CYCLE_FAILED), 60.0)
            self.assertTrue(failed[0].startswith(witfix.CYCLE_FAILED), failed)
            # A second cycle cannot even connect; reads on the copy go on meanwhile.
            r.until("a second cycle fails", lambda: len(r.lines(W, witfix.CYCLE_FAILED)) >= 2, 60)
            during = self.count_on_witness(r)
            self.assertIsNotNone(during, "the witness stopped answering reads")
            self.assertGreaterEqual(during, n)
            self.assertLess(during, ROWS + MORE)

            ok_before = len(r.cycles_ok(W))
            r.start_primary(setup=False)
            r.wait_cycles(W, ok_before + 1, seconds=120.0)
            self.assertEqual(r.w_rows(W, SUMMARY), r.p_rows(SUMMARY))
            self.assert_same_rows(r, ROWS + MORE)
            self.assertEqual(r.p_rows(SUMMARY)[0][0], ROWS + MORE)

            self.assertEqual(r.secrets_found(), [])


if __name__ == "__main__":
    unittest.main()
