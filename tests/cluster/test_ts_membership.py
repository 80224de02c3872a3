"""Time-series tables while members join and leave (namespace mode: membership changes rewrite
member addresses).

Three members at replication factor 2 hold a time-series table; a fourth starts alone and joins
through ALTER CLUSTER ADD NODE while a client appends at QUORUM, then a member leaves through
ALTER CLUSTER REMOVE NODE. Which members must store each series is computed here from the ring
model of test_membership (a series is placed by its labels without the field), not asked of the
members; GET /admin/test/ts_series (kvoril-hooks) lists what a member stores.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import Sessions  # noqa: E402
from test_membership import MembershipCluster, RingModel, internode  # noqa: E402
from test_replicate import TABLE  # noqa: E402

HOSTS = int(16 * kvcluster.scale())
# Rows every member sends a joiner first, paced at a low duty, so that the joiner takes live
# samples of the series it gains before their history reaches it.
ROWS = int(4000 * kvcluster.scale())
DUTY = 2
SAMPLES = 40
FIELDS = ("cpu", "mem")


def series_key(host):
    """The placement key of a host's series: its labels without the field, name NUL value NUL."""
    return b"host\x00" + host.encode() + b"\x00"


def insert(host, first, count):
    values = ", ".join("('%s', %d, %d.5, %d)" % (host, t, t, t)
                       for t in range(first, first + count))
    return "INSERT INTO m (host, ts, cpu, mem) VALUES " + values


class TsMembershipCluster(MembershipCluster):
    """MembershipCluster whose members 1..3 also hold the time-series table m."""

    def __init__(self, name):
        super().__init__(name, duty=DUTY)

    def schema(self):
        return ["CREATE TABLE %s (PRIMARY KEY (id))" % TABLE,
                "CREATE TIMESERIES TABLE m (SERIES KEY (host))"]

    def stored(self, i):
        """{host: {field: count}} of every series member i stores for m."""
        [(status, body)] = self.c.gets(i, ["/admin/test/ts_series?table=m"], timeout=60.0)
        if status != 200:
            raise AssertionError("ts_series on node %d: %r %r" % (i, status, body))
        out = {}
        for s in body["series"]:
            labels = dict(s["labels"])
            out.setdefault(labels["host"], {})[labels.get("__field__", "value")] = s["count"]
        return out


class Appender:
    """One client appending at QUORUM through member 1 until stopped (bounded in count and time),
    by turns to a new host and to one of `existing` after its first SAMPLES; every acknowledged
    sample is kept as (host, ts)."""

    def __init__(self, mc, tag, existing, limit_s=120):
        self.s = Sessions(mc.c)
        self.tag = tag
        self.existing = existing
        self.acked = set()
        self.refused = []
        self.stop_flag = threading.Event()
        self.limit_s = limit_s
        self.thread = threading.Thread(target=self.run)

    def run(self):
        self.s.open("w", 1, level="quorum")
        deadline = time.monotonic() + self.limit_s * kvcluster.scale()
        for step in range(400):
            if self.stop_flag.is_set() or time.monotonic() > deadline:
                return
            if step % 2:
                host, first = self.existing[step // 2 % len(self.existing)], 1000 + 5 * step
            else:
                host, first = "%s%d" % (self.tag, step), 0
            try:
                answer = self.s.sql("w", insert(host, first, 5), timeout=60.0)
            except Exception as e:  # a member busy with the change may drop a connection
                answer = {"kind": "error", "error": str(e)}
            if answer.get("kind") == "mutation":
                self.acked.update((host, t) for t in range(first, first + 5))
            else:
                self.refused.append(answer)
                self.s.close()
                self.s.open("w", 1, level="quorum")
            time.sleep(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join(90)
        self.s.close()


class TsMembershipTest(unittest.TestCase):
    def check_series(self, mc, hosts, members, exact, acked=()):
        """Every series of `hosts` whole on each replica the model gives it among `members`: its
        first SAMPLES and its samples in `acked` at least (a refused write may have been applied
        too); with `exact`, a member stores no other series of `hosts`."""
        model = RingModel([internode(i) for i in members])
        least = {h: SAMPLES for h in hosts}
        for h, t in acked:
            if h in least and t >= SAMPLES:
                least[h] += 1
        for i in members:
            want = {h for h in hosts if internode(i) in model.replicas(series_key(h))}
            got = mc.stored(i)
            for h in sorted(want):
                counts = got.get(h, {})
                self.assertEqual(set(counts), set(FIELDS), "member %d, series of %s" % (i, h))
                for f in FIELDS:
                    self.assertGreaterEqual(counts[f], least[h],
                                            "member %d, %s of %s" % (i, f, h))
            if exact:
                self.assertEqual(set(got) & set(hosts), want, "member %d" % i)

    def check_readable(self, reader, acked, via):
        """Every acknowledged (host, ts) reads back at QUORUM through member `via`."""
        by_host = {}
        for host, t in acked:
            by_host.setdefault(host, set()).add(t)
        reader.open("r%d" % via, via, level="quorum")
        for host, times in sorted(by_host.items()):
            rows = reader.rows("r%d" % via, "SELECT ts, cpu FROM m WHERE host = '%s'" % host,
                               timeout=60.0)
            got = {int(r[0]) for r in rows}
            self.assertEqual(times - got, set(), "via %d, %s" % (via, host))

    def test_join_and_leave_keep_every_acknowledged_sample(self):
        with TsMembershipCluster(self.id().split(".")[-1]).start() as mc, \
                Sessions(mc.c) as reader:
            hosts = ["h%d" % j for j in range(HOSTS)]
            reader.open("q", 1, level="quorum")
            acked = set()
            for h in hosts:
                reader.must("q", insert(h, 0, SAMPLES), "mutation", timeout=60.0)
                acked.update((h, t) for t in range(SAMPLES))
            self.check_series(mc, hosts, (1, 2, 3), exact=True)
            mc.load(["r%d" % j for j in range(ROWS)])

            # The joiner takes live samples of series whose history is still on its way.
            with Appender(mc, "j", hosts) as w:
                time.sleep(0.5)
                answer = mc.c.sql(1, "ALTER CLUSTER ADD NODE '%s'" % internode(4), timeout=300)
                time.sleep(0.5)
            self.assertNotIn("error", answer or {}, answer)
            self.assertGreater(len(w.acked), 0, w.refused[:5])
            for i in (1, 2, 3, 4):
                epoch, members = mc.topology(i)
                self.assertEqual(epoch, 2, "member %d" % i)
                self.assertEqual(members, [internode(j) for j in (1, 2, 3, 4)], "member %d" % i)
            # The joiner stores exactly the series whose replica set gained it, each whole.
            acked |= w.acked
            self.check_series(mc, hosts, (1, 2, 3, 4), exact=False, acked=acked)
            model4 = RingModel([internode(i) for i in (1, 2, 3, 4)])
            gained = {h for h in hosts if internode(4) in model4.replicas(series_key(h))}
            self.assertTrue(gained)
            self.assertEqual(set(mc.stored(4)) & set(hosts), gained)
            self.check_readable(reader, acked, 4)

            # Member 2 leaves: the survivors take its series before it goes.
            with Appender(mc, "d", hosts, limit_s=60) as w2:
                answer = mc.c.sql(1, "ALTER CLUSTER REMOVE NODE '%s'" % internode(2),
                                  timeout=300)
            self.assertNotIn("error", answer or {}, answer)
            for i in (1, 3, 4):
                epoch, members = mc.topology(i)
                self.assertEqual(epoch, 4, "member %d" % i)  # its window, then the survivors
                self.assertEqual(members, [internode(j) for j in (1, 3, 4)], "member %d" % i)
            acked |= w2.acked
            self.check_series(mc, hosts, (1, 3, 4), exact=False, acked=acked)
            # Member 2 is still running but no longer a member: the reads must not need it.
            mc.c.node(2).stop()
            self.check_readable(reader, acked, 3)


if __name__ == "__main__":
    unittest.main()
