"""A cluster member whose disk low watermark is more than any test disk holds blocks writes.

The node's guard loop samples the process's one disk guard within about 10 s of the start and logs
the BLOCKING line; /status reads the same guard, so its "iwm" state is 3.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

BLOCKING = "kvoril: disk guard — BLOCKING writes: "
NOTICE_S = 20  # the first sample may come before the watermark is applied, the next 10 s later


def member_args(node):
    config = os.path.join(node.cluster.work_dir, "iwm-n%d.toml" % node.index)
    with open(config, "w") as f:
        f.write('[iwm]\ndisk_low_watermark = "900000g"\n')
    return ["--config", config, "--seeds", node.internode,
            "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT)]


class DiskGuardTest(unittest.TestCase):
    def test_oversized_low_watermark_blocks_writes(self):
        with Cluster(1, node_args=member_args, test_name=self.id().split(".")[-1]) as c:
            started = time.monotonic()
            c.start()
            n = c.node(1)
            line = None
            while line is None and time.monotonic() - started < NOTICE_S:
                with open(n.log_path, encoding="utf-8", errors="replace") as f:
                    line = next((l for l in f if BLOCKING in l), None)
                if line is None:
                    time.sleep(0.2)
            self.assertIsNotNone(line, n.log_tail())
            self.assertIn("(low watermark 921600000 MB; resumes at 1843200000 MB). Reads, "
                          "deletes and compaction continue.", line)
            with open(n.log_path, encoding="utf-8", errors="replace") as f:
                self.assertIn("kvoril mode: cluster", f.read())
            [[status, body]] = c.gets(1, ["/status"])
            self.assertEqual(status, 200, body)
            self.assertEqual(body["iwm"]["state"], 3, body)
            self.assertTrue(body["iwm"]["disk_write_block"], body)


if __name__ == "__main__":
    unittest.main()
