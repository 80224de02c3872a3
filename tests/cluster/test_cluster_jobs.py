"""Scheduled jobs on a three-member cluster (namespace mode). Every member's scheduler offers the
job every 5 s; the member the ring prefers runs each 10 s slot, and once it is SIGKILLed another
member takes the job over when the run's lease (31 s for a 1 s timeout) has run out, with no slot
run twice. A job runs as the user who created it, and a run whose definer has lost a privilege
the procedure needs fails before its first statement. The members run on the fixture's fast
clock: the periods, slots and leases are of their clock, and so are the runs' stamps; every wait
is bounded by the members' time it spans at that clock's rate plus slack for the work.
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


DEFINER_TEXT = "constraint violation: job runs as 'u', which lacks select on secret"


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
            time.sleep(0.5)

    def test_the_preferred_member_runs_each_slot_and_another_takes_over_after_a_kill(self):
        with SqlCluster("cluster_jobs", 3, clock_rate=kvcluster.FAST_CLOCK).start() as rc:
            s = rc.s
            for i in (1, 2, 3):
                rc.open("n%d" % i, i)
            s.must("n1", "CREATE TABLE hits (PRIMARY KEY (id))", "ddl")
            s.must("n1", "CREATE PROCEDURE p() BEGIN INSERT INTO hits (id) VALUES (1); END",
                   "ddl")
            s.must("n1", "CREATE JOB j ON SCHEDULE EVERY '%ds' CALL p() WITH (timeout = '1s')"
                   % SLOT_S, "ddl")

            # Two minutes of slots, each run once, all by one member.
            until = rc.c.product_time() + STEADY_S * kvcluster.scale()
            steady = self.wait_runs(s, "n1", lambda rows: rc.c.product_time() >= until,
                                    rc.c.bound(STEADY_S, 30))
            self.assertGreaterEqual(rc.c.product_time(), until)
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
                rc.c.bound(LEASE_S + 3 * SLOT_S, 30))
            after = [r for r in taken if r[1] != primary_id]
            self.assertGreaterEqual(len(after), 2, taken)
            self.assertEqual(len(set(r[1] for r in after)), 1, after)
            slots = [r[0] for r in taken]
            self.assertEqual(len(slots), len(set(slots)), "a slot ran twice: %r" % taken)
            # Nobody took the job while the dead member's lease could still hold: the lease it
            # took for its last recorded run was taken at that slot or later. (Whether it leased
            # the next slot too depends on where the kill fell; a lease it held then would keep
            # the survivor out by the same check, which this suite cannot see from outside.)
            first_taken = after[0]
            last_by_primary = [r for r in taken if r[1] == primary_id][-1]
            self.assertGreaterEqual(first_taken[2] - last_by_primary[0], LEASE_S * 1000,
                                    (last_by_primary, first_taken))

    def test_a_job_runs_as_its_creator_and_stops_before_a_table_it_may_not_read(self):
        with SqlCluster("cluster_job_definer", 3, password="Adm1n-pw",
                        clock_rate=kvcluster.FAST_CLOCK).start() as rc:
            s = rc.s
            rc.open("admin", 1)
            for sql in ("CREATE TABLE secret (PRIMARY KEY (id))",
                        "CREATE TABLE w (PRIMARY KEY (id))",
                        "CREATE PROCEDURE peek() BEGIN INSERT INTO w (id) VALUES (1); "
                        "SELECT id FROM secret; END",
                        "CREATE USER u PASSWORD 'pw'",
                        "GRANT CREATE ON DATABASE default TO u",
                        "GRANT INSERT ON DATABASE default TO u",
                        "GRANT SELECT ON secret TO u"):
                s.must("admin", sql)
            # Created through another member, naming another definer: the creator it stays. Its
            # first run is at least one period after the member's next pass, well after the
            # revocation below.
            rc.open("u2", 2, user="u", password="pw")
            s.must("u2", "CREATE JOB j ON SCHEDULE EVERY '10s' CALL peek() DEFINER 'admin'")
            rc.open("admin3", 3)
            # Creating it needed Select on the table; the runs check again, and it is gone.
            s.must("admin3", "REVOKE SELECT ON secret FROM u")
            jobs = s.must("admin3", "SHOW JOBS", "rows")
            definer = jobs["columns"].index("definer")
            self.assertEqual([r[definer] for r in jobs["rows"]], ["u"], jobs)

            deadline = time.monotonic() + rc.c.bound(60, 20) * kvcluster.scale()
            runs = []
            while not runs and time.monotonic() < deadline:
                time.sleep(0.5)
                runs = s.rows("admin3", "SELECT status, error FROM _job_runs")
            self.assertTrue(runs, "no run within the limit")
            self.assertEqual(runs, [["error", DEFINER_TEXT]] * len(runs))
            # Nothing of the procedure ran: its first statement's row is not there.
            self.assertEqual(s.rows("admin3", "SELECT id FROM w", consistency=2), [])


if __name__ == "__main__":
    unittest.main()
