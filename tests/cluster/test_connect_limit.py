"""Writes keep reaching QUORUM while one replica sits behind a partition that silently drops
packets (namespace mode, rf 3, 3 members): a connect to the cut-off member gives up after the
internode connect limit instead of waiting for the system's SYN retries (about two minutes).

Member 1 is restarted after member 3 is cut off, so its pool holds no connection to member 3
and every call toward it starts with a connect into the drop rule.

Real clock: the connect limit is measured against the kernel's real SYN retries.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_hints import HintCluster, pairs_of  # noqa: E402

CONNECT_LIMIT_S = 2.0  # the pool's connect limit for connections without a time-out of their own
SLACK_S = 3.0  # a loaded, shared machine
WRITES = 12


class ConnectLimitTest(unittest.TestCase):
    def test_quorum_writes_pass_a_silently_dropping_partition(self):
        with HintCluster(self.id().split(".")[-1]).start() as hc:
            hc.c.require_namespace()
            hc.c.partition(3, 1)
            hc.c.partition(3, 2)
            hc.c.node(1).kill()
            hc.c.node(1).start()
            writes = pairs_of("d", WRITES)
            started = time.monotonic()
            outcomes, slowest = [], 0.0
            for key, value in writes:
                # One write per request, so each one's time is its own.
                ((status, body, ms),) = hc.c.posts(
                    1, "/admin/test/replicate",
                    [{"table": "kv", "key": key, "value": value, "level": 1}], timeout=150.0)
                self.assertEqual(status, 200, body)
                outcomes.append("ok" if body["ok"] else body["error"])
                slowest = max(slowest, ms / 1000.0)
            took = time.monotonic() - started
            self.assertEqual(outcomes, ["ok"] * WRITES)
            self.assertLess(slowest, CONNECT_LIMIT_S + SLACK_S,
                            "a write waited on a connect to the cut-off member")
            self.assertLess(took, WRITES * (CONNECT_LIMIT_S + SLACK_S))
            written = dict(writes)
            self.assertEqual(hc.missing(1, written), [])
            self.assertEqual(hc.missing(2, written), [])


if __name__ == "__main__":
    unittest.main()
