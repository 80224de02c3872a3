"""Three members report one cluster on every status surface.

/metrics carries the cluster table and passes promtool under the catalogue's known lint findings;
/status is the cluster form; /admin/status and SHOW CLUSTER list the three members with their
peers probed; /ui/hosts samples all three hosts.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

CATALOGUE = os.path.join(kvcluster.HERE, "..", "..", "src", "kvoril_server", "observe", "metric_catalogue.cc")
SETTLE_S = 15.0  # members probe each other as soon as they listen; allow a slow start

STATUS_MEMBERS = {
    "at_rest", "client_tls", "clustered", "iwm", "ready", "node_id", "cluster_name",
    "node_aliases", "epoch", "members", "endpoints", "resyncing_endpoints", "replication_factor",
    "resharding", "hints_pending", "configured", "self_in_ring", "configured_not_in_ring",
    "ring_not_configured", "peers", "read_consistency", "write_consistency", "internode_auth",
    "resyncing", "resync_progress", "resync_source", "witnesses",
}


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


def member_args(node):
    return ["--seeds", ",".join(seeds(3)), "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT)]


def first_use_families():
    """The catalogue's families registered without help text on first use."""
    with open(CATALOGUE, encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("kFirstUse[] = {"):]
    block = block[:block.index("};")]
    return set(re.findall(r'\{"(kvoril_[a-z0-9_]+)"', block))


def lint_allowed(line, first_use):
    name = line.split(" ", 1)[0]
    return (line == name + " no help text" and name in first_use) or \
        (line == name + " metric names should not contain abbreviated units" and
         (name.endswith("_us_total") or "_ms" in name)) or \
        line == name + ' non-counter metrics should not have "_total" suffix'


class ClusterStatusTest(unittest.TestCase):
    def http(self, c, i, path, method="GET", body=None):
        """(status, body text) of one request to node i's REST port, sent where the nodes run."""
        host, port = c.node(i).rest
        cmd = c.prefix() + ["curl", "-sS", "-m", "10", "-X", method, "-w", "\n%{http_code}",
                            "http://%s:%d%s" % (host, port, path)]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", body]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        text, _, code = out.stdout.rpartition("\n")
        return int(code), text

    def json_of(self, c, i, path, method="GET", body=None):
        status, text = self.http(c, i, path, method, body)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def until(self, what, check):
        deadline = time.monotonic() + SETTLE_S
        while True:
            got = check()
            if got or time.monotonic() > deadline:
                self.assertTrue(got, what)
                return got
            time.sleep(0.25)

    def test_three_members_on_every_surface(self):
        if shutil.which("promtool") is None:
            self.skipTest("promtool missing (Debian package prometheus; scripts/install-deps.sh)")
        with Cluster(3, mode="namespace", node_args=member_args,
                     test_name=self.id().split(".")[-1]) as c:
            c.start()
            ids = sorted(seeds(3))

            # /metrics: the node's cluster table, and promtool finds nothing new. A member's
            # start-up registry DDL can run before its peers listen and leave a hint for one of
            # them, delivered once it answers: the per-peer backlog is awaited, not read once.
            def drained():
                status, text = self.http(c, 1, "/metrics")
                self.assertEqual(status, 200, text)
                empty = all('\nkvoril_cluster_hints_pending_peer{peer="%s"} 0\n' % peer in text
                            for peer in ids[1:])
                return text if empty else None

            metrics = self.until("every per-peer hint backlog drains to 0", drained)
            self.assertIn("\nkvoril_cluster_members 3\n", metrics)
            self.assertRegex(metrics, r"\nkvoril_membership_epoch \d+\n")
            self.assertRegex(metrics, r"\nkvoril_cluster_hints_pending \d+\n")
            self.assertRegex(metrics, r"\nkvoril_flusher_last_tick_age_seconds \d+\n")
            lint = subprocess.run(["promtool", "check", "metrics"], input=metrics,
                                  capture_output=True, text=True, timeout=60)
            # 0: clean; 3: lint findings only; 1 would be a parse error.
            self.assertIn(lint.returncode, (0, 3), lint.stdout + lint.stderr)
            first_use = first_use_families()
            for line in (lint.stdout + lint.stderr).splitlines():
                if line.strip():
                    self.assertTrue(lint_allowed(line, first_use), line)

            for n in c.nodes:
                # /status: the cluster form with every member.
                doc = self.json_of(c, n.index, "/status")
                self.assertTrue(doc["clustered"], doc)
                self.assertEqual(set(doc), STATUS_MEMBERS, doc)
                self.assertEqual(doc["node_id"], n.internode)
                self.assertEqual(doc["members"], 3)
                self.assertTrue(doc["ready"])
                self.assertTrue(doc["self_in_ring"])
                self.assertEqual(sorted(doc["configured"]), ids)
                self.assertEqual(sorted(p["id"] for p in doc["peers"]),
                                 [i for i in ids if i != n.internode])
                self.assertEqual(len(doc["endpoints"]), 3)

                # /admin/status: members and probed peers, all answering.
                def probed():
                    st = self.json_of(c, n.index, "/admin/status", "POST")
                    return st if all(p["reachable"] for p in st["peers"]) else None
                st = self.until("every peer of %s answers its probe" % n.internode, probed)
                self.assertTrue(st["clustered"])
                self.assertEqual(st["members"], ids)
                self.assertEqual(st["node_id"], n.internode)
                self.assertEqual(len(st["peers"]), 2)
                for p in st["peers"]:
                    self.assertTrue(p["lists_self"], p)
                    self.assertEqual(p["reported_members"], 3, p)
                self.assertEqual(st["discrepancies"]["membership_disagreement"], [])

                # SHOW CLUSTER: the same status as key/value rows.
                answer = c.sql(n.index, "SHOW CLUSTER")
                text = json.dumps(answer)
                self.assertIn('"clustered", "true"', text.replace("'", '"'), text)
                for member in ids:
                    self.assertIn(member, text)

                # /ui/hosts: every member's host, sampled live.
                hosts = self.json_of(c, n.index, "/ui/hosts")
                self.assertEqual(sorted(h["id"] for h in hosts["nodes"]), ids, hosts)
                self.assertEqual(hosts["cluster"]["nodes"], 3)
                self.assertEqual(hosts["cluster"]["reachable"], 3, hosts)

            # Seconds after the start, an idle member's worker still ends a pass every 100 ms.
            def uptime(i):
                _, metrics = self.http(c, i, "/metrics")
                up = re.search(r"\nkvoril_uptime_seconds (\d+)\n", metrics)
                return int(up.group(1)) if up else 0

            self.until("two seconds of uptime on every member",
                       lambda: all(uptime(n.index) >= 2 for n in c.nodes))
            for n in c.nodes:
                _, metrics = self.http(c, n.index, "/metrics")
                age = re.search(r"\nkvoril_flusher_last_tick_age_seconds (\d+)\n", metrics)
                self.assertIsNotNone(age, metrics)
                self.assertLessEqual(int(age.group(1)), 1, n.internode)

            meta = self.json_of(c, 2, "/ui/meta")
            self.assertTrue(meta["clustered"])
            self.assertEqual(meta["node_id"], c.node(2).internode)


if __name__ == "__main__":
    unittest.main()
