"""Members whose wall clocks disagree (libfaketime behind the fixture's front library, on the
fast clock).

A member running behind stamps its writes below an earlier acknowledged write it has not seen
yet; the replica that holds the earlier one says so in its acknowledgement, and the coordinator
writes again above it. A member far enough off most of its peers refuses to coordinate writes
and DDL, still serves reads, and its offset shows in the metrics and /admin/status.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

ROUNDS = 30
SETTLE_S = 20.0
REFUSAL = re.compile(r"^cluster error: clock offset (-?\d+) ms to (\d+) of (\d+) peers exceeds "
                     r"500 ms: fix this member's clock \(NTP\) before it takes writes$")


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


def member_args(node):
    return ["--seeds", ",".join(seeds(3)), "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT)]


def skewed_cluster(name, behind_s, clock_rate=kvcluster.FAST_CLOCK):
    """Three members, rf 3, member 3 `behind_s` seconds behind the other two."""
    c = Cluster(3, mode="namespace", node_args=member_args, test_name=name,
                clock_rate=clock_rate)
    c.node(3).clock_skew_s = -behind_s
    return c


class ClockSkewTest(unittest.TestCase):
    def query(self, c, i, sql, consistency=None):
        body = {"sql": sql}
        if consistency:
            body["consistency"] = consistency
        status, answer, _ = c.posts(i, "/query", [body])[0]
        return status, answer

    def ok(self, c, i, sql, consistency=None):
        status, answer = self.query(c, i, sql, consistency)
        self.assertEqual(status, 200, (i, sql, answer))
        self.assertNotIn("error", answer or {}, (i, sql, answer))
        return answer

    def until(self, what, check, seconds=SETTLE_S):
        deadline = time.monotonic() + seconds
        while True:
            got = check()
            if got or time.monotonic() > deadline:
                self.assertTrue(got, what)
                return got
            time.sleep(0.2)

    def metric(self, c, i, name):
        """Node i's /metrics series that start with `name`, as {series: value}."""
        host, port = c.node(i).rest
        out = subprocess.run(c.prefix() + ["curl", "-sS", "-m", "10",
                                           "http://%s:%d/metrics" % (host, port)],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        text = out.stdout
        out = {}
        for line in text.splitlines():
            if line.startswith(name):
                series, _, value = line.rpartition(" ")
                out[series] = float(value)
        return out

    def create_table(self, c):
        self.ok(c, 1, "CREATE TABLE sk (PRIMARY KEY (id))")
        self.until("every member has the table", lambda: all(
            self.query(c, i, "SELECT count(*) FROM sk", "one")[0] == 200 for i in (1, 2, 3)))

    def test_a_later_write_through_a_slow_member_wins_over_an_earlier_one(self):
        """Member 3 runs 300 ms behind and member 1's writes do not reach it directly (the
        link between them is cut), so each first write is acknowledged by members 1 and 2
        before member 3 stamps the second one. Every second write must be what a read at ALL
        returns, whether member 3 learnt member 2's clock first or was told of the newer row
        by its acknowledgement. Members with true clocks then write a key one after the other
        and never send a write twice."""
        # On the real clock: the fast one would stretch the client's own time between the two
        # writes (tens of ms per request) past the skew, and the second write would win anyway.
        # Nothing here waits on the members' intervals.
        with skewed_cluster(self.id().split(".")[-1], 0.3, clock_rate=1) as c:
            c.start()
            self.assertTrue(c.wait_formed())
            self.create_table(c)
            c.partition(1, 3)
            lost = []
            for j in range(ROUNDS):
                self.ok(c, 1, "INSERT INTO sk (id, v) VALUES ('s%d', 1)" % j, "quorum")
                self.ok(c, 3, "INSERT INTO sk (id, v) VALUES ('s%d', 2)" % j, "quorum")
                rows = self.ok(c, 2, "SELECT v FROM sk WHERE id = 's%d'" % j, "all")["rows"]
                if rows != [[2]]:
                    lost.append((j, rows))
            self.assertEqual(lost, [])

            c.heal()
            before = {i: self.metric(c, i, "kvoril_cluster_writes_restamped_total")
                      for i in (1, 2)}
            for j in range(ROUNDS):
                self.ok(c, 2, "INSERT INTO sk (id, v) VALUES ('t%d', 1)" % j, "quorum")
                self.ok(c, 1, "INSERT INTO sk (id, v) VALUES ('t%d', 2)" % j, "quorum")
            self.assertEqual({i: self.metric(c, i, "kvoril_cluster_writes_restamped_total")
                              for i in (1, 2)}, before)
            rows = self.ok(c, 2, "SELECT count(*) FROM sk WHERE v = 2", "all")["rows"]
            self.assertEqual(rows, [[2 * ROUNDS]])

    def test_a_member_seconds_off_refuses_writes_and_shows_its_offset(self):
        with skewed_cluster(self.id().split(".")[-1], 5.0) as c:
            c.start()
            self.assertTrue(c.wait_formed())
            self.create_table(c)
            self.ok(c, 1, "INSERT INTO sk (id, v) VALUES ('a', 1)", "quorum")

            # Member 3 sees both peers 5 s ahead and refuses writes and DDL; reads go on.
            def refused():
                status, answer = self.query(c, 3, "INSERT INTO sk (id, v) VALUES ('b', 2)",
                                            "quorum")
                return (answer or {}).get("error")
            text = self.until("member 3 refuses writes", lambda: refused() or None)
            m = REFUSAL.match(text)
            self.assertTrue(m, text)
            self.assertGreater(int(m.group(1)), 4500)
            self.assertEqual((m.group(2), m.group(3)), ("2", "2"))
            _, answer = self.query(c, 3, "CREATE TABLE later (PRIMARY KEY (id))")
            self.assertTrue(REFUSAL.match((answer or {}).get("error", "")), answer)
            self.assertEqual(self.ok(c, 3, "SELECT v FROM sk WHERE id = 'a'", "quorum")["rows"],
                             [[1]])

            # Members 1 and 2 are off only to one peer of two: they keep taking writes.
            self.ok(c, 1, "INSERT INTO sk (id, v) VALUES ('c', 3)", "quorum")
            self.ok(c, 2, "UPDATE sk SET v = 4 WHERE id = 'c'", "quorum")

            # The offset, signed in /admin/status (peer minus this member), its size in the
            # metric of each peer.
            status, doc, _ = c.posts(3, "/admin/status", [{}])[0]
            self.assertEqual(status, 200, doc)
            offsets = {p["id"]: p["clock_offset_ms"] for p in doc["peers"]}
            self.assertEqual(sorted(offsets), sorted(seeds(3)[:2]))
            for peer, offset in offsets.items():
                self.assertTrue(4500 < offset < 5500, (peer, offset))
            status, doc, _ = c.posts(1, "/admin/status", [{}])[0]
            offsets = {p["id"]: p["clock_offset_ms"] for p in doc["peers"]}
            self.assertTrue(-5500 < offsets[seeds(3)[2]] < -4500, offsets)
            self.assertTrue(-100 <= offsets[seeds(3)[1]] <= 100, offsets)
            series = self.metric(c, 1, "kvoril_cluster_clock_offset_ms")
            key = 'kvoril_cluster_clock_offset_ms{peer="%s"}' % seeds(3)[2]
            self.assertIn(key, series)
            self.assertTrue(4500 < series[key] < 5500, series)


if __name__ == "__main__":
    unittest.main()
