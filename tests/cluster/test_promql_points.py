"""A PromQL subquery that would hold more points at once than Prometheus's default cap is
refused on a three-member cluster as Prometheus refuses it, before the coordinator has built
what it asked for; remote write through a member reaches every member, and samples the replicas
refuse are answered 400 through any member, in one server's words, the first value kept.

100 series keep{i} of 10 samples (one a second from 0) are inserted through member 1; the
instant query count_over_time((keep + keep * keep)[16m:1ms]) at 960 s then needs 309,001 inner
steps of 100 elements for each of its three selectors. The answer is 422 with errorType
execution, and the high-water mark of member 1's resident memory grows by less than 2 GB while
it is refused (each point is a label id and a value; the label sets are held once).
"""

import json
import os
import struct
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

REFUSED = "query processing would load too many samples into memory in query execution"
MAX_GROWTH_KB = 2 * 1024 * 1024


def member_args(node):
    seeds = ",".join("%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
                     for i in range(1, 4))
    return ["--seeds", seeds, "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT)]


def high_water_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def varint(n):
    out = bytearray()
    while n > 0x7f:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def write_request(series):
    """A remote-write body: series of (labels, [(ms, value)]) as a WriteRequest, in one
    literal-only Snappy block."""
    data = b"".join(
        field(1, b"".join(field(1, field(1, k.encode()) + field(2, v.encode())) for k, v in labels)
              + b"".join(field(2, b"\x09" + struct.pack("<d", y) + b"\x10" + varint(t))
                         for t, y in samples))
        for labels, samples in series)
    chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)]
    return varint(len(data)) + b"".join(b"\xf4" + struct.pack("<H", len(c) - 1) + c for c in chunks)


class PromqlPointCapTest(unittest.TestCase):
    def test_subquery_past_the_point_cap_is_refused_on_a_cluster(self):
        with Cluster(3, node_args=member_args, test_name=self.id().split(".")[-1]) as c:
            c.start()
            self.assertTrue(c.wait_formed(), "members never saw each other")
            answer = c.sql(1, "CREATE TIMESERIES TABLE metrics (SERIES KEY (name, i), OOO 1h)")
            self.assertNotIn("error", json.dumps(answer).lower(), answer)
            rows = ", ".join("('keep', '%d', %d, %r)" % (i, t * 1000, i * 100.0 + t)
                             for i in range(100) for t in range(10))
            answer = c.sql(1, "INSERT INTO metrics (name, i, ts, value) VALUES " + rows,
                           timeout=60.0)
            self.assertNotIn("error", json.dumps(answer).lower(), answer)
            query = "/api/v1/query?" + urllib.parse.urlencode({"time": "9", "query": "count(keep)"})
            status, body = c.raw(1, "GET", query)
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["data"]["result"][0]["value"][1], "100", body)

            pid = c.node(1).proc.pid
            with open("/proc/%d/comm" % pid) as f:
                self.assertEqual(f.read().strip(), "kvoril", "the member's own process")
            before = high_water_kb(pid)
            query = "/api/v1/query?" + urllib.parse.urlencode(
                {"time": "960", "query": "count_over_time((keep + keep * keep)[16m:1ms])"})
            status, body = c.raw(1, "GET", query, timeout=120)
            grown = high_water_kb(pid) - before
            self.assertEqual(status, 422, body)
            self.assertEqual(json.loads(body), {"error": REFUSED, "errorType": "execution",
                                                "status": "error"})
            self.assertLess(grown, MAX_GROWTH_KB, "VmHWM grew by %d kB" % grown)
            sys.stderr.write("refused with VmHWM growth %d MB\n" % (grown // 1024))

    def test_remote_write_to_a_member_reaches_every_member(self):
        with Cluster(3, node_args=member_args, test_name=self.id().split(".")[-1]) as c:
            c.start()
            self.assertTrue(c.wait_formed(), "members never saw each other")
            body = write_request([([("__name__", "rw"), ("i", str(i))],
                                   [(t * 1000, float(i + t)) for t in range(5)])
                                  for i in range(20)])
            status, answer = c.raw(2, "POST", "/api/v1/write",
                                   {"Content-Encoding": "snappy",
                                    "Content-Type": "application/x-protobuf"}, body)
            self.assertEqual(status // 100, 2, answer)
            for member in (1, 2, 3):
                query = "/api/v1/query?" + urllib.parse.urlencode(
                    {"time": "4", "query": "count(rw)"})
                status, answer = c.raw(member, "GET", query)
                self.assertEqual(status, 200, answer)
                self.assertEqual(json.loads(answer)["data"]["result"][0]["value"][1], "20",
                                 "member %d: %s" % (member, answer))

    def test_refused_samples_answer_400_through_every_member(self):
        with Cluster(3, node_args=member_args, test_name=self.id().split(".")[-1]) as c:
            c.start()
            self.assertTrue(c.wait_formed(), "members never saw each other")
            answer = c.sql(1, "CREATE DATABASE cdb")
            self.assertNotIn("error", json.dumps(answer).lower(), answer)

            def write(member, name, t, value):
                status, answer = c.raw(member, "POST", "/db/cdb/api/v1/write",
                                       {"Content-Encoding": "snappy",
                                        "Content-Type": "application/x-protobuf"},
                                       write_request([([("__name__", name)], [(t, value)])]))
                return status, json.loads(answer)

            def refused(text):
                return 400, {"accepted": 0, "error": text, "status": "error"}

            dup = "duplicate sample for timestamp: 1 of 1 samples refused, first dup at 1000"
            too_old = "out of order sample: 1 of 1 samples refused, first at 0"
            self.assertEqual(write(2, "cd", 1000, 5.0), (200, {"accepted": 1}))
            for member in (2, 3):
                self.assertEqual(write(member, "cd", 1000, 99.0), refused(dup),
                                 "member %d" % member)
                self.assertEqual(write(member, "cd", 1000, 5.0), (200, {"accepted": 1}),
                                 "member %d: the exact retry" % member)
            self.assertEqual(write(2, "late", 36000000, 1.0), (200, {"accepted": 1}))
            for member in (2, 3):
                self.assertEqual(write(member, "late", 0, 2.0), refused(too_old),
                                 "member %d" % member)

            for member in (1, 2, 3):
                query = "/db/cdb/api/v1/query?" + urllib.parse.urlencode(
                    {"time": "1", "query": "cd"})
                status, answer = c.raw(member, "GET", query)
                self.assertEqual(status, 200, answer)
                result = json.loads(answer)["data"]["result"]
                self.assertEqual([r["value"][1] for r in result], ["5"],
                                 "member %d: %s" % (member, answer))
            # Each member counts what it refused to its own senders.
            for member in (2, 3):
                status, text = c.raw(member, "GET", "/metrics")
                self.assertEqual(status, 200, text)
                for reason in ("duplicate", "out_of_order"):
                    line = 'kvoril_promwrite_samples_refused_total{reason="%s"} ' % reason
                    values = [float(l.split()[-1]) for l in text.splitlines()
                              if l.startswith(line)]
                    self.assertEqual(values, [1.0], "member %d, %s" % (member, reason))


if __name__ == "__main__":
    unittest.main()
