"""Point reads with read repair on a three-member cluster (namespace mode, rf 3).

Members 2 and 3 are given a version directly (POST /admin/test/send, as a coordinator sends a
replica write) so that member 1 missed it; GET /admin/test/point_get through member 1 must repair
member 1 before it answers. With a member down, ALL fails and the coordinator logs the peer.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from test_replicate import TABLE, ReplicaCluster, seeds  # noqa: E402

SHORT_TEXT = "cluster error: read quorum not met: %d/%d replicas responded"


def point_get(rc, i, key, level):
    [[status, body]] = rc.c.gets(
        i, ["/admin/test/point_get?table=%s&key=%s&level=%d" % (TABLE, key, level)])
    if status != 200:
        raise RuntimeError("point_get route answered %d: %r" % (status, body))
    return body


def metric(rc, i, name):
    host, port = rc.c.node(i).rest
    out = subprocess.run(rc.c.prefix() + ["curl", "-sS", "-m", "10",
                                          "http://%s:%d/metrics" % (host, port)],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError("metrics: %s" % out.stderr)
    found = re.search(r"^%s (\d+)$" % re.escape(name), out.stdout, re.M)
    if not found:
        raise RuntimeError("no %s in /metrics" % name)
    return int(found.group(1))


def send(rc, via, to, key, value, stamp):
    [[status, body, _]] = rc.c.posts(via, "/admin/test/send", [{
        "to": to, "table": TABLE,
        "requests": [{"key": key, "value": value, "hlc": list(stamp)}]}])
    if status != 200 or "error" in body:
        raise RuntimeError("send answered %d: %r" % (status, body))


class PointGetTest(unittest.TestCase):
    def test_repair_before_return_and_all_with_a_member_down(self):
        with ReplicaCluster(self.id().split(".")[-1], 3).start() as rc:
            addrs = seeds(3)
            stamp = (int(time.time() * 1000), 0)
            keys = ["r%d" % j for j in range(6)]
            for k in keys:
                for to in addrs[1:]:
                    send(rc, 1, to, k, "new-" + k, stamp)
            self.assertEqual(rc.local(1, keys), {})

            before = metric(rc, 1, "kvoril_cluster_read_repairs_total")
            for k in keys:
                self.assertEqual(point_get(rc, 1, k, 1),
                                 {"ok": True, "found": True, "value": "new-" + k}, k)
            # Repaired before each read answered, with the version's own stamp.
            held = rc.local_stamped(1, keys)
            self.assertEqual(held, {k: ("new-" + k, stamp) for k in keys})
            self.assertEqual(metric(rc, 1, "kvoril_cluster_read_repairs_total") - before,
                             len(keys))

            # A key nobody holds: found false, nothing repaired.
            self.assertEqual(point_get(rc, 2, "none", 2),
                             {"ok": True, "found": False, "value": None})

            rc.c.node(3).kill()
            body = point_get(rc, 1, keys[0], 2)
            self.assertEqual(body, {"ok": False, "error": SHORT_TEXT % (2, 3)})
            log = rc.c.node(1).log_tail(200)
            line = [l for l in log.splitlines()
                    if "kvoril: point read second chance still short — " in l]
            self.assertTrue(line, log)
            self.assertIn(addrs[2] + ": ", line[-1])
            # QUORUM is still met by the two live members.
            self.assertEqual(point_get(rc, 2, keys[1], 1)["value"], "new-" + keys[1])


if __name__ == "__main__":
    unittest.main()
