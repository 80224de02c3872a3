"""A time-series table of 120,000 samples reaches the witness in three capped pages of the paged
form (counted by a relay in front of the primary's internode port), never through the windowed
form; the next cycle, with nothing stored since, asks for no samples; samples appended later
arrive too, and the copy equals the primary's.

A member narrows a capped query's window to an eighth at a time until the answer fits the cap of
50,000, so the samples lie in three bursts of 40,000, one in each window the narrowing from the
witness's cursor gives: [0, 2^18), [2^18, 2^21 + 2^18) and the rest.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import witfix  # noqa: E402
from witfix import Run, kvcluster  # noqa: E402

W = 2
TS_QUERY = 21
TS_QUERY_CAPPED = 41
BURSTS = (1, 1_000_000, 5_000_000)  # first timestamps (ms), a millisecond apart inside a burst
PER_BURST = 20000
HOSTS = ("h1", "h2")
COPY = "SELECT host, ts, v FROM sales.ticks ORDER BY host, ts"


def samples(start, count):
    return [(h, start + j, j + (0.5 if h == "h1" else 0.25))
            for h in HOSTS for j in range(count)]


class TimeSeriesPullTest(unittest.TestCase):
    def test_large_table_pulls_in_capped_pages(self):
        relay = kvcluster.node_address(21)
        toml = witfix.witness_toml(primary_internode_addrs=["%s:%d" % (
            relay, kvcluster.INTERNODE_PORT)])
        with Run(self.id().split(".")[-1], [toml]) as r:
            r.start_primary()
            r.p("CREATE TIMESERIES TABLE sales.ticks (SERIES KEY (host))")
            for start in BURSTS:
                r.insert_rows("sales.ticks", samples(start, PER_BURST), ("host", "ts", "v"))
            counter = r.start_op_counter(relay)

            r.start_witness(W)
            first = r.wait_cycles(W, 1, seconds=180.0)[0]
            self.assertIsNotNone(first)
            self.assertEqual([int(first.group(k)) for k in (1, 2, 3, 4)],
                             [1, 120000, 120000, 0])
            counts = counter.counts()
            self.assertEqual(counts.get(TS_QUERY_CAPPED), 3, counts)
            self.assertNotIn(TS_QUERY, counts)
            self.assertEqual(r.w_rows(W, COPY), r.p_rows(COPY))

            # Incremental: the primary stored nothing since the first pull, so no sample is asked
            # for (no re-read of the last minute before the watermark).
            second = r.wait_cycles(W, 2)[1]
            self.assertEqual(int(second.group(2)), 0)
            counts = counter.counts()
            self.assertEqual(counts.get(TS_QUERY_CAPPED), 3, counts)

            r.insert_rows("sales.ticks", samples(BURSTS[-1] + PER_BURST, 500), ("host", "ts", "v"))
            r.wait_cycles(W, len(r.cycles_ok(W)) + 2)
            self.assertEqual(r.w_rows(W, COPY), r.p_rows(COPY))
            self.assertNotIn(TS_QUERY, counter.counts())


if __name__ == "__main__":
    unittest.main()
