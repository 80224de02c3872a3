"""Scheduled jobs on a three-member cluster (namespace mode). Every member's scheduler offers the
job every 5 s; the member the ring prefers runs each 10 s slot, and once it is SIGKILLed another
member takes the job over when the run's lease (31 s for a 1 s timeout) has run out, with no slot
run twice. Bounded in time: about three and a half minutes at scale 1.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import SqlCluster  # noqa: E402

SLOT_S = 10
LEASE_S = 31
STEADY_S = 120


def member_index(node_id):
    """The fixture's index of the member whose internode address is `node_id`."""
    host = node_id.rsplit(":", 1)[0]
    return int(host.rsplit(".", 1)[1]) - 10


class ClusterJobsTest(unittest.TestCase):
    def runs(self, s, reader):
        """(scheduled_at, node, started_at, status) of every run, ordered by the slot."""
        rows = s.rows(reader, "SELECT scheduled_at, node, started_at, status FROM _job_runs")
        return sorted((r[0], r[1], r[2], r[3]) for r in rows)

    def wait_runs(self, s, reader, done, seconds):
        deadline = time.monotonic() + seconds * kvcluster.scale()
        while True:
            rows = self.runs(s, reader)
            if done(rows) or time.monotonic() > deadline:
                return rows
            time.sleep(2.0)

    def test_the_preferred_member_runs_each_slot_and_another_takes_over_after_a_kill(self):
        with SqlCluster("cluster_jobs", 3).start() as rc:
            s = rc.s
            for i in (1, 2, 3):
                rc.open("n%d" % i, i)
            s.must("n1", "CREATE TABLE hits (PRIMARY KEY (id))", "ddl")
            s.must("n1", "CREATE PROCEDURE p() BEGIN INSERT INTO hits (id) VALUES (1); END",
                   "ddl")
            s.must("n1", "CREATE JOB j ON SCHEDULE EVERY '%ds' CALL p() WITH (timeout = '1s')"
                   % SLOT_S, "ddl")

            # Two minutes of slots, each run once, all by one member.
            time.sleep(STEADY_S * kvcluster.scale())
            steady = self.runs(s, "n1")
            self.assertGreaterEqual(len(steady), STEADY_S // SLOT_S - 2, steady)
            slots = [r[0] for r in steady]
            self.assertEqual(len(slots), len(set(slots)), "a slot ran twice: %r" % steady)
            nodes = set(r[1] for r in steady)
            self.assertEqual(len(nodes), 1, "runs on more than one member: %r" % steady)
            self.assertTrue(all(r[3] == "ok" for r in steady), steady)
            primary_id = nodes.pop()
            primary = member_index(primary_id)
            self.assertGreaterEqual(rc.metric(primary, "kvoril_jobs_runs_total"), len(steady))

            # The preferred member dies; a survivor takes the job once the lease has run out.
            rc.c.node(primary).kill()
            survivor = "n%d" % (1 if primary != 1 else 2)
            taken = self.wait_runs(
                s, survivor, lambda rows: sum(1 for r in rows if r[1] != primary_id) >= 2,
                LEASE_S + 3 * SLOT_S + 30)
            after = [r for r in taken if r[1] != primary_id]
            self.assertGreaterEqual(len(after), 2, taken)
            self.assertEqual(len(set(r[1] for r in after)), 1, after)
            slots = [r[0] for r in taken]
            self.assertEqual(len(slots), len(set(slots)), "a slot ran twice: %r" % taken)
            # Nobody took the slot while the dead member's turn could still have been on its way.
            first_taken = after[0]
            last_by_primary = [r for r in taken if r[1] == primary_id][-1]
            self.assertGreaterEqual(first_taken[2] - last_by_primary[0],
                                    (SLOT_S + LEASE_S) * 1000, (last_by_primary, first_taken))


if __name__ == "__main__":
    unittest.main()
