"""Unique indexes across members, and UPDATE of known keys by compare-and-set, on a three-member
cluster (namespace mode, rf 3) with one member down.

The tables and indexes are created while the members run standalone, then the same data
directories start as a cluster. POST /admin/test/uniq writes a row the way the cluster write
path does (its unique claims first, then the row), POST /admin/test/update runs an UPDATE of
known keys, and GET /admin/test/point_get reads a row's "v" back.
"""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_replicate import TABLE, ReplicaCluster  # noqa: E402

DDL = [
    "CREATE TABLE u (PRIMARY KEY (id))",
    "CREATE UNIQUE INDEX ux ON u (v)",
    "CREATE TABLE s (PRIMARY KEY (id))",
    "CREATE UNIQUE INDEX sv ON s (v)",
    "CREATE UNIQUE INDEX sw ON s (w)",
]
GRACE_S = 10.0
# The claim grace is the members' wall-clock time. At twice the real rate its 1.5 s margins are
# 0.75 s of real time, which a request into the namespace fits in on a loaded machine; at the
# suites' usual rate they would be 0.3 s.
CLOCK_RATE = 2


def taken(index, value):
    return 'unique violation: index "%s" already has %s' % (index, value)


class UniqueCluster(ReplicaCluster):
    """ReplicaCluster whose standalone start also creates the tables of DDL."""

    def start(self):
        self.c.start()
        for i in range(1, self.n + 1):
            for statement in ["CREATE TABLE %s (PRIMARY KEY (id))" % TABLE] + DDL:
                answer = self.c.sql(i, statement)
                if answer and "error" in answer:
                    raise RuntimeError("%s on node %d: %r" % (statement, i, answer))
        self.c.stop()
        self.clustered = True
        self.c.start()
        # Background writes to members still starting would open breakers the test then meets.
        self.c.wait_formed()
        return self

    def post(self, i, route, body):
        [[status, answer, _]] = self.c.posts(i, route, [dict(body, level=1)], timeout=60.0)
        if status != 200:
            raise RuntimeError("%s answered %d: %r" % (route, status, answer))
        return answer

    # "ok" or the error text of writing row `fields` (None: a deletion) under `key`.
    def put(self, i, table, key, fields, release=True):
        answer = self.post(i, "/admin/test/uniq",
                           {"table": table, "key": key, "row": fields, "release": release})
        return "ok" if answer["ok"] else answer["error"]

    # The outcomes of writing [(key, fields), ...] in order over one connection.
    def puts(self, i, table, rows):
        bodies = [{"table": table, "key": k, "row": f, "level": 1} for k, f in rows]
        out = []
        for status, answer, _ in self.c.posts(i, "/admin/test/uniq", bodies, timeout=120.0):
            if status != 200:
                raise RuntimeError("uniq answered %d: %r" % (status, answer))
            out.append("ok" if answer["ok"] else answer["error"])
        return out

    def update(self, i, sql, keys):
        return self.post(i, "/admin/test/update", {"sql": sql, "keys": keys})

    def v(self, i, table, key):
        [[status, body]] = self.c.gets(
            i, ["/admin/test/point_get?table=%s&key=%s&level=1" % (table, key)])
        if status != 200 or not body["ok"]:
            raise RuntimeError("point_get answered %d: %r" % (status, body))
        return body["value"] if body["found"] else "<none>"


def race(calls):
    """Runs the calls at once; their results in order."""
    results = [None] * len(calls)
    gate = threading.Barrier(len(calls))

    def run(n):
        gate.wait()
        results[n] = calls[n]()

    threads = [threading.Thread(target=run, args=(n,)) for n in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


class UniqueAcrossMembersTest(unittest.TestCase):
    def test_claims_with_a_member_down(self):
        with UniqueCluster(self.id().split(".")[-1], 3, clock_rate=CLOCK_RATE).start() as rc:
            rc.c.node(3).kill()

            # Values claimed for two rows through two members at once, one member going up the
            # list while the other goes down it, so that they meet on the values in between:
            # each value goes to exactly one row.
            values = ["dup%d" % n for n in range(16)]
            up = [("a%d" % n, {"v": v}) for n, v in enumerate(values)]
            down = [("b%d" % n, {"v": v}) for n, v in enumerate(values)][::-1]
            got_up, got_down = race([lambda: rc.puts(1, "u", up), lambda: rc.puts(2, "u", down)])
            got_down = got_down[::-1]
            for n, value in enumerate(values):
                pair = [got_up[n], got_down[n]]
                self.assertEqual(sorted(pair), sorted(["ok", taken("ux", value)]), (value, pair))
                rows = ["a%d" % n, "b%d" % n]
                winner, loser = rows if pair[0] == "ok" else rows[::-1]
                self.assertEqual(rc.v(1, "u", winner), value)
                self.assertEqual(rc.v(2, "u", loser), "<none>")
            # A loser is refused again through the other member.
            loser = "b0" if got_up[0] == "ok" else "a0"
            self.assertEqual(rc.put(1, "u", loser, {"v": "dup0"}), taken("ux", "dup0"))

            # A row's two unique values swapped by one UPDATE: each index claims the other
            # value and releases its own.
            self.assertEqual(rc.put(1, "s", "x", {"v": "1", "w": "2"}), "ok")
            self.assertEqual(rc.update(2, "UPDATE s SET v = w, w = v WHERE id = 'x'", ["x"]),
                             {"ok": True, "handled": False, "count": 1})
            self.assertEqual(rc.v(1, "s", "x"), "2")
            self.assertEqual(rc.put(1, "s", "y", {"v": "2"}), taken("sv", "2"))
            self.assertEqual(rc.put(2, "s", "y", {"w": "1"}), taken("sw", "1"))
            self.assertEqual(rc.put(1, "s", "y", {"v": "1", "w": "2"}), "ok")

            # A released value is free at once.
            self.assertEqual(rc.put(1, "u", "r5", {"v": "h"}), "ok")
            self.assertEqual(rc.put(2, "u", "r5", {"v": "h2"}), "ok")
            self.assertEqual(rc.put(1, "u", "r6", {"v": "h"}), "ok")

            # An owner deleted without a release: its value is refused until the claim is 10 s
            # old, then taken over.
            before = rc.c.product_time()
            self.assertEqual(rc.put(1, "u", "r1", {"v": "g"}), "ok")
            after = rc.c.product_time()
            self.assertEqual(rc.put(2, "u", "r1", None, release=False), "ok")
            self.assertEqual(rc.v(1, "u", "r1"), "<none>")
            self.assertEqual(rc.put(2, "u", "r2", {"v": "g"}), taken("ux", "g"))
            rc.c.until_product_time(before + GRACE_S - 1.5)
            self.assertEqual(rc.put(1, "u", "r2", {"v": "g"}), taken("ux", "g"))
            rc.c.until_product_time(after + GRACE_S + 0.5)
            self.assertEqual(rc.put(1, "u", "r2", {"v": "g"}), "ok")
            self.assertEqual(rc.v(2, "u", "r2"), "g")
            self.assertEqual(rc.put(2, "u", "r3", {"v": "g"}), taken("ux", "g"))

    def test_update_of_known_keys_by_compare_and_set(self):
        with UniqueCluster(self.id().split(".")[-1], 3).start() as rc:
            rc.c.node(3).kill()
            self.assertEqual(rc.put(1, TABLE, "p", {"v": "left", "w": "right"}), "ok")
            self.assertEqual(rc.put(1, TABLE, "q", {"v": "start"}), "ok")
            self.assertEqual(
                rc.update(2, "UPDATE %s SET v = w, w = v" % TABLE, ["p", "gone"]),
                {"ok": True, "handled": True, "count": 1})
            self.assertEqual(rc.v(1, TABLE, "p"), "right")
            # Two members move the same row on from the same value: the filter is judged on
            # the row as each change finds it, so exactly one of them changes it.
            sql = "UPDATE %s SET v = 'by-%%d' WHERE v = 'start'" % TABLE
            got = race([lambda: rc.update(1, sql % 1, ["q"]),
                        lambda: rc.update(2, sql % 2, ["q"])])
            self.assertEqual(sorted(r["count"] for r in got), [0, 1], got)
            self.assertTrue(all(r["ok"] and r["handled"] for r in got), got)
            winner = 1 if got[0]["count"] == 1 else 2
            self.assertEqual(rc.v(2, TABLE, "q"), "by-%d" % winner)


if __name__ == "__main__":
    unittest.main()
