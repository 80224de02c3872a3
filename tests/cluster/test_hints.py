"""Hinted handoff on a three-member cluster (namespace mode, rf 3): the writes a member misses
while it is cut off or down reach it afterwards, from the coordinators' memory queues or, past
4096 hints for one peer, from their hint logs, also after a coordinator was killed and restarted.

Tables are created while the members run standalone, then the same data directories start as a
cluster. POST /admin/test/replicate writes one key through a member at a level, GET
/admin/test/local reads the version a member stores. The hint-drain retry thread runs once a
minute, so a healed member is caught up within about a minute without further writes: of the
members' clock, which runs on the fixture's fast clock.
"""

import os
import re
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
TABLE = "kv"
QUORUM = 1
WRITES = 5000
QUEUE_CAP = 4096
RETRY_EVERY_S = 60
DRAIN_S = 90  # the drain itself, and slack for a loaded machine
WRITERS = 4  # connections a test's writes go over at once
INHERITED = "kvoril: inherited on-disk hint logs found — queueing drain"


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


def sanitized(node_id):
    return "".join(c if c.isascii() and c.isalnum() else "_" for c in node_id)


def log_keys(path):
    """The key bytes of every whole record of a hint log (table, key, op, value, stamp, crc)."""
    with open(path, "rb") as f:
        data = f.read()
    keys, at = [], 0
    while at + 4 <= len(data):
        (t,) = struct.unpack_from("<I", data, at)
        p = at + 4 + t
        if p + 4 > len(data):
            break
        (k,) = struct.unpack_from("<I", data, p)
        key = data[p + 4:p + 4 + k]
        p += 4 + k
        if p + 1 > len(data):
            break
        if data[p] == 1:
            (v,) = struct.unpack_from("<I", data, p + 1)
            p += 5 + v
        else:
            p += 1
        p += 12 + 4
        if p > len(data):
            break
        keys.append(key)
        at = p
    return keys


class HintCluster:
    """Three members that first run standalone to create TABLE, then as a cluster."""

    def __init__(self, name):
        self.clustered = False
        self.c = Cluster(3, binary=HOOKS, mode="namespace", node_args=self.args, test_name=name,
                         clock_rate=kvcluster.FAST_CLOCK)

    def args(self, node):
        if not self.clustered:
            return []
        # The node statistics loop writes a replicated row every second: its writes would
        # deliver hints on the write path and hide whether the retry pass delivers them.
        return ["--seeds", ",".join(seeds(3)),
                "--internode-port", str(kvcluster.INTERNODE_PORT),
                "--quic-port", str(kvcluster.CLIENT_PORT),
                "--node-stats", "false"]

    def start(self):
        self.c.start()
        for i in (1, 2, 3):
            answer = self.c.sql(i, "CREATE TABLE %s (PRIMARY KEY (id))" % TABLE)
            if answer and "error" in answer:
                raise RuntimeError("CREATE TABLE on node %d: %r" % (i, answer))
        self.c.stop()
        self.clustered = True
        self.c.start()
        self.c.wait_formed()
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.c.__exit__(*exc)

    def write(self, i, pairs, level=QUORUM, chunk=500, clients=WRITERS):
        """Outcome text of each write through member i: "ok" or the error text. The chunks go
        over `clients` connections at once, as several clients write: one connection waits out
        each write's round trips in turn."""
        chunks = [pairs[start:start + chunk] for start in range(0, len(pairs), chunk)]
        answers = [None] * len(chunks)
        errors = []
        lock = threading.Lock()
        todo = list(range(len(chunks)))

        def client():
            while True:
                with lock:
                    if not todo or errors:
                        return
                    j = todo.pop(0)
                bodies = [{"table": TABLE, "key": k, "value": v, "level": level}
                          for k, v in chunks[j]]
                try:
                    answers[j] = self.c.posts(i, "/admin/test/replicate", bodies, timeout=120.0)
                except Exception as e:  # noqa: BLE001 - raised again below
                    with lock:
                        errors.append(e)

        threads = [threading.Thread(target=client) for _ in range(min(clients, len(chunks)))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        out = []
        for answer in answers:
            for status, body, _ in answer:
                if status != 200:
                    raise RuntimeError("replicate route answered %d: %r" % (status, body))
                out.append("ok" if body["ok"] else body["error"])
        return out

    def missing(self, i, written):
        """The keys of `written` whose value member i does not hold."""
        keys = list(written)
        out = []
        for start in range(0, len(keys), 1000):
            part = keys[start:start + 1000]
            paths = ["/admin/test/local?table=%s&key=%s" % (TABLE, k) for k in part]
            for k, (status, body) in zip(part, self.c.gets(i, paths, timeout=60.0)):
                if status != 200 or not body["found"] or body["value"] != written[k]:
                    out.append(k)
        return out

    def wait_caught_up(self, i, written):
        """One retry period and the drain."""
        deadline = time.monotonic() + self.c.bound(RETRY_EVERY_S, DRAIN_S) * kvcluster.scale()
        while True:
            left = self.missing(i, written)
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.5)

    def metrics(self, i):
        """Every sample of member i's metrics port, by name with its labels, from one scrape."""
        script = ("import urllib.request,sys;"
                  "sys.stdout.write(urllib.request.urlopen('http://%s:%d/metrics',"
                  "timeout=10).read().decode())" % (kvcluster.node_address(i),
                                                    kvcluster.METRICS_PORT))
        out = subprocess.run(self.c.prefix() + [sys.executable, "-c", script],
                             capture_output=True, text=True, timeout=30)
        samples = {}
        for line in out.stdout.splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                samples[name] = float(value)
        return samples

    def metric(self, i, name):
        """The value of a metric on member i's metrics port (None when absent)."""
        return self.metrics(i).get(name)

    def cut_off(self, victim, others):
        """Every TCP packet between the victim and the others is answered with a reset, both
        ways, by nftables in the fixture's namespace, so that calls to the victim fail at once
        (a silent drop costs each of them the connect limit; test_connect_limit.py covers it)."""
        self.c.require_namespace()
        self.c._ensure_table()
        accepts, rejects = "", ""
        for other in others:
            for a, b in ((victim, other), (other, victim)):
                link = "ip saddr %s ip daddr %s" % (kvcluster.node_address(a),
                                                    kvcluster.node_address(b))
                # The resets themselves must pass, or the other side's rule swallows them.
                accepts += "add rule inet %s out %s tcp flags rst accept\n" % (
                    kvcluster.NFT_TABLE, link)
                rejects += "add rule inet %s out %s meta l4proto tcp reject with tcp reset\n" % (
                    kvcluster.NFT_TABLE, link)
        rules = accepts + rejects
        self.c._nft(rules)

    def log_text(self, i):
        with open(self.c.node(i).log_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def pairs_of(prefix, n):
    return [("%s%05d" % (prefix, j), "v%d" % j) for j in range(n)]


class HintsTest(unittest.TestCase):
    def name(self):
        return self.id().split(".")[-1]

    def test_partitioned_member_catches_up_after_heal(self):
        with HintCluster(self.name()).start() as hc:
            hc.cut_off(3, (1, 2))
            writes = pairs_of("p", WRITES)
            half = len(writes) // 2
            outcomes = hc.write(1, writes[:half]) + hc.write(2, writes[half:])
            self.assertEqual(outcomes, ["ok"] * len(writes))
            written = dict(writes)
            self.assertEqual(hc.missing(1, written), [])
            self.assertEqual(hc.missing(2, written), [])
            hc.c.heal()
            left = hc.wait_caught_up(3, written)
            self.assertEqual(left[:10], [], "%d rows missing on the healed member" % len(left))
            # Every write reached C as a replayed hint. The retry pass logs what it delivers;
            # the delivery worker also replays hints, unlogged, once a later write (the
            # members' own, after the heal) queues a flush.
            # A pass counts (and logs) what it replayed once it ends, which can be a moment
            # after C holds the rows.
            deadline = time.monotonic() + 10.0
            while True:
                replayed = [hc.metric(i, "kvoril_cluster_hints_replayed_total") for i in (1, 2)]
                if None in replayed or sum(replayed) >= WRITES or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            logged = sum(int(n) for i in (1, 2) for n in
                         re.findall(r"kvoril: hint-drain retry delivered (\d+) writes in \d+ ms",
                                    hc.log_text(i)))
            # Read after the log: a pass counts what it delivered before it logs it.
            replayed = [hc.metric(i, "kvoril_cluster_hints_replayed_total") for i in (1, 2)]
            self.assertNotIn(None, replayed, "the replayed-hints counter is exposed")
            self.assertGreaterEqual(sum(replayed), WRITES)
            self.assertLessEqual(logged, sum(replayed))

    def test_killed_member_is_drained_from_the_hint_log(self):
        with HintCluster(self.name()).start() as hc:
            hc.c.node(3).kill()
            writes = pairs_of("d", WRITES)
            self.assertEqual(hc.write(1, writes), ["ok"] * len(writes))
            log = os.path.join(hc.c.node(1).data_dir, "hints",
                               sanitized(hc.c.node(3).internode) + ".hintlog")
            self.assertTrue(os.path.exists(log), "past %d hints the rest is logged" % QUEUE_CAP)
            # Every hint waiting for the dead member is its figure, the logged ones included;
            # only it has any, so the figure is the whole count of the same scrape.
            samples = hc.metrics(1)
            for_dead = samples.get('kvoril_cluster_hints_pending_peer{peer="%s"}'
                                   % hc.c.node(3).internode)
            self.assertGreaterEqual(for_dead, WRITES)
            self.assertEqual(for_dead, samples.get("kvoril_cluster_hints_pending"))
            self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.dirname(log)).st_mode & 0o777, 0o700)
            # Fewer than WRITES - QUEUE_CAP when a replay ran meanwhile: its put-back refills
            # the memory queue past the cap.
            self.assertGreater(len(log_keys(log)), 0)
            hc.c.node(3).start()
            left = hc.wait_caught_up(3, dict(writes))
            self.assertEqual(left[:10], [], "%d rows missing on the restarted member" % len(left))
            # A batch whose send failed goes back to the log for the next retry pass, though the
            # member may have applied it: the log can outlast the rows' arrival by a period.
            deadline = time.monotonic() + hc.c.bound(RETRY_EVERY_S, DRAIN_S) * kvcluster.scale()
            while os.path.exists(log) and log_keys(log) and time.monotonic() < deadline:
                time.sleep(0.5)
            self.assertFalse(os.path.exists(log) and log_keys(log), "the log was drained")

    def test_restarted_coordinator_inherits_and_drains_its_hint_log(self):
        with HintCluster(self.name()).start() as hc:
            hc.c.node(3).kill()
            writes = pairs_of("c", WRITES)
            self.assertEqual(hc.write(1, writes), ["ok"] * len(writes))
            log = os.path.join(hc.c.node(1).data_dir, "hints",
                               sanitized(hc.c.node(3).internode) + ".hintlog")
            # Only the logged hints survive the coordinator; the memory queue dies with it.
            logged = {k.decode("utf-8", "replace") for k in log_keys(log)}
            on_disk = {k: v for k, v in writes if any(k in key for key in logged)}
            self.assertGreater(len(on_disk), 0)
            hc.c.node(1).kill()
            hc.c.node(3).start()
            hc.c.node(1).start()
            self.assertIn(INHERITED, hc.log_text(1).rsplit("--- start ", 1)[-1])
            left = hc.wait_caught_up(3, on_disk)
            self.assertEqual(left[:10], [], "%d logged rows missing" % len(left))


if __name__ == "__main__":
    unittest.main()
