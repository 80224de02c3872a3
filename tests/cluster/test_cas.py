"""Single-row compare-and-set on a three-member cluster (namespace mode, rf 3), through
POST /admin/test/cas: the expected value decides, concurrent changes through different members
serialize, and one member down does not stop it.
"""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_point_get import point_get  # noqa: E402
from test_replicate import TABLE, ReplicaCluster  # noqa: E402


def cas(rc, i, key, expected, new, level=1):
    [[status, body, _]] = rc.c.posts(i, "/admin/test/cas", [{
        "table": TABLE, "key": key, "expected": expected, "new": new, "level": level}])
    if status != 200:
        raise RuntimeError("cas route answered %d: %r" % (status, body))
    return body


class CasTest(unittest.TestCase):
    def test_expected_values_contention_and_a_member_down(self):
        with ReplicaCluster(self.id().split(".")[-1], 3).start() as rc:
            self.assertEqual(cas(rc, 1, "c", None, "a"), {"ok": True, "applied": True})
            self.assertEqual(cas(rc, 2, "c", None, "b"), {"ok": True, "applied": False})
            self.assertEqual(cas(rc, 3, "c", "a", "b"), {"ok": True, "applied": True})
            self.assertEqual(point_get(rc, 1, "c", 2)["value"], "b")

            # Three members race to move the same value on: exactly one wins.
            results = {}

            def race(i):
                results[i] = cas(rc, i, "c", "b", "won-by-%d" % i)

            threads = [threading.Thread(target=race, args=(i,)) for i in (1, 2, 3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            applied = [i for i, r in results.items() if r.get("applied")]
            self.assertEqual(len(applied), 1, results)
            for r in results.values():
                self.assertTrue(r["ok"], results)
            self.assertEqual(point_get(rc, 2, "c", 2)["value"], "won-by-%d" % applied[0])

            rc.c.node(3).kill()
            self.assertEqual(cas(rc, 1, "c", "won-by-%d" % applied[0], "after"),
                             {"ok": True, "applied": True})
            self.assertEqual(point_get(rc, 2, "c", 1)["value"], "after")


if __name__ == "__main__":
    unittest.main()
