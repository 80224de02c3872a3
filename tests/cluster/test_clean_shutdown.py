"""A cluster member stopped by SIGTERM shuts down cleanly, with its maintenance worker running.

The node drains its deferred maintenance, relieves memory and flushes under a bounded try of its
local lock before the clean-shutdown line; with nothing queued that takes no noticeable time. A
restart then opens the data directory without replaying anything.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


def cluster_args(node):
    return ["--seeds", ",".join(seeds(3)), "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT)]


def log_since_last_start(node):
    with open(node.log_path, errors="replace") as f:
        text = f.read()
    return text[text.rfind("--- start "):]


class CleanShutdownTest(unittest.TestCase):
    def test_sigterm_logs_clean_shutdown_and_restart_replays_nothing(self):
        with Cluster(3, binary=HOOKS, node_args=cluster_args,
                     test_name=self.id().split(".")[-1]) as c:
            c.start()
            time.sleep(1.0)  # several maintenance passes
            n = c.node(1)
            began = time.monotonic()
            status = n.stop()
            took = time.monotonic() - began
            log = log_since_last_start(n)
            self.assertIn("kvoril: clean shutdown", log)
            self.assertNotIn("shutdown flush failed", log)
            self.assertNotIn("shutdown with maintenance backlog", log)
            self.assertNotIn("the maintenance thread ends", log)
            self.assertEqual(status, 0, log)
            self.assertLess(took, 15.0)

            n.start()
            time.sleep(0.5)
            again = log_since_last_start(n)
            self.assertIn("kvoril mode: cluster", again)
            self.assertNotIn("kvoril: replayed", again)
            self.assertEqual(n.stop(), 0, n.log_tail())
            self.assertIn("kvoril: clean shutdown", log_since_last_start(n))


if __name__ == "__main__":
    unittest.main()
