"""A replica SIGKILLed while it receives Batch and Put, on a two-member cluster (namespace mode).

Member 1 only sends: POST /admin/test/send has it send Puts and Batches with chosen stamps to
member 2 over its internode pool, as a coordinator sends them to a replica, and answers which were
acknowledged. A quarter of the rows carry a stamp an hour old, below the replica's applied
watermark, as hinted and other late writes do. Each cycle kills member 2 mid-stream, restarts it
and asks it (POST /admin/test/verify) whether every row acknowledged so far is live, and whether
its secondary index ix, geo index gl, vector index vx and search index sx equal what a rebuild
from its live rows gives (NEAREST's keys, and MATCH on each value).
10 cycles by default; KVORIL_CLUSTER_SCALE multiplies the count and the time limit. The members
run on the fixture's fast clock: a sender's open circuit and the index commits that lift the
watermark are paced by their clock, and the late stamps lie an hour below it.
"""

import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
TABLE = "kv"
SCHEMA = ["CREATE TABLE %s (PRIMARY KEY (id))" % TABLE,
          "CREATE INDEX ix ON %s (v)" % TABLE,
          "CREATE GEO INDEX gl ON %s (loc)" % TABLE,
          "CREATE VECTOR INDEX vx ON %s (emb) DIM 2 USING l2" % TABLE,
          "CREATE SEARCH INDEX sx ON %s (v)" % TABLE]
SENDER, REPLICA = 1, 2
LATE_MS = 3600 * 1000  # how far below the present the late stamps lie
BATCH_ROWS = 7
# Requests a send route call carries. The kill waits for the first call's answer, which a
# replica just restarted gives slowly: at 50 a cycle still has 60 and more requests acknowledged
# before the kill and one cut by it, which is where a lost acknowledgement or an index out of
# step shows; the heavy tier (KVORIL_HEAVY=1) sends 200 a call, four times the rows a cycle.
CHUNK = 200 if os.environ.get("KVORIL_HEAVY") == "1" else 50
MAX_CHUNKS = 10000 // CHUNK


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


class CrashCluster:
    """Two members that first run standalone to create the table and its indexes, then as a
    cluster."""

    def __init__(self, name):
        self.clustered = False
        self.c = Cluster(2, binary=HOOKS, mode="namespace", node_args=self.args, test_name=name,
                         clock_rate=kvcluster.FAST_CLOCK)

    def args(self, node):
        if not self.clustered:
            return []
        return ["--seeds", ",".join(seeds(2)),
                "--internode-port", str(kvcluster.INTERNODE_PORT),
                "--quic-port", str(kvcluster.CLIENT_PORT)]

    def start(self):
        self.c.start()
        for i in (SENDER, REPLICA):
            for statement in SCHEMA:
                answer = self.c.sql(i, statement)
                if answer and "error" in answer:
                    raise RuntimeError("%s on node %d: %r" % (statement, i, answer))
        self.c.stop()
        self.clustered = True
        self.c.start()
        # Writes to a member still starting open the sender's circuit to it for a while.
        self.c.wait_formed()
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.c.__exit__(*exc)

    def send(self, requests, timeout=120.0):
        """(requests acknowledged, in order from the first; the first failure's text or None),
        and the route's time in milliseconds."""
        body = {"to": self.c.node(REPLICA).internode, "table": TABLE, "requests": requests}
        [[status, answer, ms]] = self.c.posts(SENDER, "/admin/test/send", [body], timeout)
        if status != 200:
            raise RuntimeError("send route answered %d: %r" % (status, answer))
        return len(answer["acked"]), answer.get("error"), ms

    def verify(self, keys, chunk=3000):
        """The verify route's answer, asked in chunks of keys (the fixture passes a body on a
        command line): the missing keys of every chunk, the rest from the last. Asked again
        (bounded) while a search or vector index is still built or caught up after a start."""
        deadline = time.monotonic() + 60 * kvcluster.scale()
        while True:
            missing, answer = [], None
            for start in range(0, max(len(keys), 1), chunk):
                body = {"table": TABLE, "keys": keys[start:start + chunk]}
                [[status, answer, _]] = self.c.posts(REPLICA, "/admin/test/verify", [body], 60.0)
                if status != 200:
                    raise RuntimeError("verify route answered %d: %r" % (status, answer))
                missing.extend(answer["missing_keys"])
            answer["missing_keys"] = missing
            building = [ix["name"] for ix in answer["vectors"] + answer["search"]
                        if ix["building"]]
            if not building or time.monotonic() > deadline:
                return answer
            time.sleep(0.5)


class Feed:
    """Requests of unique keys: a Batch of BATCH_ROWS rows, then a Put, and again. A quarter of
    the rows are stamped an hour back (each such stamp unique); the rest get the sender's clock.
    Three rows in four have a location, two in three a vector."""

    def __init__(self, seed, now):
        self.rng = random.Random(seed)
        self.late_base = int(now * 1000) - LATE_MS
        self.late_next = 0
        self.serial = 0

    def row(self, prefix, vectors):
        self.serial += 1
        n = self.serial
        item = {"key": "%s%d" % (prefix, n), "value": "v%d" % (n % 7)}
        if n % 4 != 0:
            item["loc"] = [(n % 170) - 84.5, (n % 350) - 174.75]
        if vectors and n % 3 != 0:
            item["emb"] = [float(n % 97), float(n % 13)]
        if self.rng.random() < 0.25:
            self.late_next += 1
            item["hlc"] = [self.late_base + self.late_next, 0]
        return item

    def requests(self, prefix, count, vectors=True):
        out = []
        for j in range(count):
            if j % 2 == 0:
                out.append({"rows": [self.row(prefix, vectors) for _ in range(BATCH_ROWS)]})
            else:
                out.append(self.row(prefix, vectors))
        return out


def keys_of(requests):
    out = []
    for r in requests:
        out.extend(item["key"] for item in r.get("rows", [r]))
    return out


def late_of(requests):
    return [tuple(item["hlc"]) for r in requests for item in r.get("rows", [r]) if "hlc" in item]


class ReplicaCrashTest(unittest.TestCase):
    def check(self, answer, acked_keys, cycle, absent=(), vectors=True):
        self.assertTrue(answer["drained"], "cycle %s: upkeep still queued" % cycle)
        self.assertEqual(answer["missing_keys"], list(absent),
                         "cycle %s: %d of %d acknowledged rows lost"
                         % (cycle, len(answer["missing_keys"]), len(acked_keys)))
        self.assertEqual(sorted((ix["name"], ix["geo"]) for ix in answer["indexes"]),
                         [("gl", True), ("ix", False)], answer)
        for ix in answer["indexes"]:
            self.assertEqual((ix["missing"], ix["extra"]), (0, 0),
                             "cycle %s: index %s differs from a rebuild: %r" % (cycle, ix["name"],
                                                                                answer))
            self.assertGreater(ix["entries"], 0, answer)
        self.assertEqual(sorted(ix["name"] for ix in answer["vectors"]), ["vx"], answer)
        self.assertEqual(sorted(ix["name"] for ix in answer["search"]), ["sx"], answer)
        for ix in answer["vectors"] + answer["search"]:
            self.assertEqual((ix["building"], ix.get("missing"), ix.get("extra")), (False, 0, 0),
                             "cycle %s: index %s differs from a rebuild: %r" % (cycle, ix["name"],
                                                                                answer))
        if vectors:
            self.assertGreater(answer["vectors"][0]["entries"], 0, answer)

    def test_acknowledged_rows_and_indexes_survive_kills(self):
        with CrashCluster(self.id().split(".")[-1]).start() as cc:
            feed = Feed(106, cc.c.product_time())
            # A fresh stream first: it sets the replica's applied watermark near the present. It
            # carries no vectors: a changed graph holds the mark below its change until the
            # vector checkpoint, minutes later.
            warm = feed.requests("w_", 40, vectors=False)
            # Resent whole until acknowledged (the same keys and stamps): right after the start
            # the sender may still hold its circuit to the replica open.
            deadline = time.monotonic() + 30 * kvcluster.scale()
            while True:
                sent, error, _ = cc.send(warm)
                if (sent, error) == (len(warm), None) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            self.assertEqual((sent, error), (len(warm), None))
            acked = keys_of(warm)
            # A key never sent is reported missing.
            answer = cc.verify(acked + ["never_sent"])
            self.check(answer, acked, "warm-up", absent=["never_sent"], vectors=False)
            self.assertEqual(answer["rows"], len(acked))
            # The mark rises past the late rows once the search index's commit covers them.
            deadline = time.monotonic() + 30 * kvcluster.scale()
            while (answer["watermark"] is None or
                   tuple(answer["watermark"]) <= max(late_of(warm))):
                self.assertLess(time.monotonic(), deadline, answer["watermark"])
                time.sleep(0.5)
                answer = cc.verify(acked)
            mark = tuple(answer["watermark"])

            rng = random.Random(17)
            loop = kvcluster.Limits(10, 300)  # both scaled by KVORIL_CLUSTER_SCALE
            totals = {"late": 0, "sent": 0, "per_cycle": []}

            def reach(step):
                """Sends single fresh Puts until one is acknowledged: after a restart the sender
                holds its circuit to the replica open for a while."""
                deadline = time.monotonic() + 30 * kvcluster.scale()
                while True:
                    probe = [{"key": "p%d_%d" % (step, len(acked)), "value": "p"}]
                    sent, error, _ = cc.send(probe)
                    if sent:
                        acked.extend(keys_of(probe))
                        return
                    self.assertLess(time.monotonic(), deadline,
                                    "cycle %d: replica unreachable: %s" % (step, error))
                    time.sleep(0.5)

            def cycle(step):
                reach(step)
                delay = rng.uniform(0.3, 1.2)
                outcome = {"done": [], "error": None}

                def run():
                    # Chunk after chunk (the fixture passes a body on a command line), until a
                    # request fails; bounded in chunks.
                    try:
                        for _ in range(MAX_CHUNKS):
                            chunk = feed.requests("c%d_" % step, CHUNK)
                            sent, error, _ = cc.send(chunk)
                            outcome["done"].extend(chunk[:sent])
                            if error is not None:
                                outcome["error"] = error
                                return
                    except Exception as e:  # noqa: BLE001 - reported by the main thread
                        outcome["raised"] = e

                feeder = threading.Thread(target=run, daemon=True)
                feeder.start()
                # The kill lands after the first chunk is acknowledged, however slow a loaded
                # machine makes that chunk, and then at a random point of the stream.
                first = time.monotonic() + 60 * kvcluster.scale()
                while not outcome["done"] and feeder.is_alive() and time.monotonic() < first:
                    time.sleep(0.05)
                time.sleep(delay)
                cc.c.node(REPLICA).kill()
                feeder.join(150)
                self.assertFalse(feeder.is_alive(), "cycle %d: the send route hangs" % step)
                self.assertNotIn("raised", outcome, outcome)
                done, error = outcome["done"], outcome["error"]
                sent = len(done)
                # The kill landed mid-stream: some requests were acknowledged, then one failed.
                self.assertGreater(sent, 0, "cycle %d: %s" % (step, error))
                self.assertIsNotNone(error, "cycle %d: the stream ended before the kill" % step)
                late = late_of(done)
                self.assertTrue(all(s < mark for s in late), (step, mark))
                totals["late"] += len(late)
                totals["sent"] += sent
                totals["per_cycle"].append(sent)
                acked.extend(keys_of(done))

                cc.c.node(REPLICA).start()
                self.check(cc.verify(acked), acked, step)

            cycles = loop.run(cycle)
            self.assertGreater(cycles, 0)
            self.assertGreater(totals["late"], 0)
            sys.stderr.write("replica crash loop: %d cycles, %d requests acknowledged (%d to %d a "
                             "cycle before the kill), %d rows (%d late)\n"
                             % (cycles, totals["sent"], min(totals["per_cycle"]),
                                max(totals["per_cycle"]), len(acked), totals["late"]))


if __name__ == "__main__":
    unittest.main()
