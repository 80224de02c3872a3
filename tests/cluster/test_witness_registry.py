"""Every member keeps the witness registry from start-up on.

Each member creates `witnesses` and the default grace row itself; an operator's grace period
survives a restart of every member; a witness's row shows on /status with its ages, the sync age
taken from the oldest table watermark.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402
from sql_session import seeds  # noqa: E402

SETTLE_S = 30.0  # the set-up thread retries every second; the status cache refreshes every 10 s


def member_args(node):
    return ["--seeds", seeds(3), "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT)]


class WitnessRegistryTest(unittest.TestCase):
    def until(self, what, check):
        deadline = time.monotonic() + SETTLE_S
        while True:
            got = check()
            if got or time.monotonic() > deadline:
                self.assertTrue(got, what)
                return got
            time.sleep(0.5)

    def rows(self, c, i, statement):
        answer = c.sql(i, statement)
        return answer.get("rows") if isinstance(answer, dict) else None

    def test_members_keep_the_registry(self):
        with Cluster(3, mode="namespace", node_args=member_args,
                     test_name=self.id().split(".")[-1]) as c:
            c.start()
            c.wait_formed()
            grace = "SELECT id, grace_period_secs FROM witness_gc_config"
            for n in c.nodes:
                self.until("member %d created the grace row" % n.index,
                           lambda: self.rows(c, n.index, grace) == [["default", 604800]])

            answer = c.sql(1, "UPDATE witness_gc_config SET grace_period_secs = 86400 "
                              "WHERE id = 'default'")
            self.assertNotIn("error", answer, answer)
            now = int(time.time() * 1000)
            answer = c.sql(1, "INSERT INTO witnesses (witness_id, alias, region, registered_at, "
                              "last_seen_at, watermarks) VALUES ('w''1', 'north', 'eu', %d, %d, "
                              "{'sales.orders': {rows: 12, synced_at: %d}, "
                              "'default.users': {rows: 3, synced_at: %d}})"
                              % (now - 7200000, now - 30000, now - 3600000, now - 60000))
            self.assertNotIn("error", answer, answer)

            def witness_on_status():
                _, doc = c.gets(2, ["/status"])[0]
                ws = doc.get("witnesses") or []
                return ws[0] if ws and ws[0].get("sync_age_secs") is not None else None
            w = self.until("the witness shows on member 2's status", witness_on_status)
            self.assertEqual(w["witness_id"], "w'1")
            self.assertEqual(w["alias"], "north")
            self.assertGreaterEqual(w["sync_age_secs"], 3600)
            self.assertLess(w["sync_age_secs"], 3600 + SETTLE_S + 30)
            self.assertGreaterEqual(w["seen_age_secs"], 30)

            for n in c.nodes:
                n.stop()
            for n in c.nodes:
                n.start(wait=False)
            for n in c.nodes:
                n.wait_ready()
            c.wait_formed()
            for n in c.nodes:
                self.until("member %d kept the operator's grace period" % n.index,
                           lambda: self.rows(c, n.index, grace) == [["default", 86400]])


if __name__ == "__main__":
    unittest.main()
