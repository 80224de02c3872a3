"""Atomic partition transactions under crashes and faults, on three-member clusters (rf 3,
namespace mode) of the test program kvoril-hooks:

- the crash loop: with KVORIL_FAILPOINT=txn-after-manifest the coordinator dies right after its
  entry landed in the partition manifest, and the sweep on the surviving members applies every
  write with the entry's stamp and marks the entry applied within about 10 s; with
  anti-entropy on (20 cycles) and off;
- transfers between the rows of a partition under partitions and kills (nemesis.py), one
  transaction per partition at a time and several partitions at once: each transaction inserts
  both legs of a transfer, so a partition's sum moves only when a transaction is applied in
  part.

The crash loop runs on the fixture's fast clock: the sweep's period and the entries' age are of
the members' clock, the sweep's own work is not. The transfers keep the real clock: their faults
and the clients' timeouts are real time.

KVORIL_CLUSTER_SCALE multiplies the crash cycles and the nemesis time (60 s). On failure the
fixture keeps the members' data directories and logs, and the transfer test its history
(history.jsonl, nemesis.jsonl).
"""

import json
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
import nemesis  # noqa: E402
from sql_session import Sessions, SqlCluster  # noqa: E402
from test_sql_atomic_partition import TABLE  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
# A sweep every 5 s of the members' clock takes entries 5 s old; its work takes real time.
SWEEP_INTERVALS_S = 10.0
SWEEP_WORK_S = 2.0


def partition_hex(value):
    """The manifest key of the partition pinned on one String value."""
    return (b"\x09\x05" + value.encode().replace(b"\x00", b"\x00\xff") + b"\x00\x00").hex()


def hooks_binary():
    if not os.access(HOOKS, os.X_OK):
        raise unittest.SkipTest(kvcluster.missing_output(HOOKS, "KVORIL_HOOKS_BINARY",
                                                         "kvoril-hooks"))
    return HOOKS


def txnlog(cluster, i):
    status, body = cluster.gets(i, ["/admin/test/txnlog?database=default"])[0]
    if status != 200:
        raise AssertionError("txnlog of member %d: %r %r" % (i, status, body))
    return body["entries"]


def finished(entries, partition, puts, deletes):
    """Whether the partition's entry is applied and every write is stored with its stamp."""
    mine = [e for e in entries if e["partition"] == partition]
    if len(mine) != 1 or not mine[0]["applied"]:
        return False
    e = mine[0]
    writes = e["writes"]
    if sorted(w["put"] for w in writes) != sorted([True] * puts + [False] * deletes):
        return False
    return all(w["found"] and w["live"] == w["put"] and w["hlc"] == [e["p"], e["l"]]
               for w in writes)


class CrashLoop:
    """Three members of kvoril-hooks with the failpoint on; `cycles` commits, each through
    another member, which dies right after its manifest compare-and-set."""

    def __init__(self, test, name, toml=""):
        self.test = test
        self.rc = SqlCluster(name, 3, rf=3, toml=toml, binary=hooks_binary(),
                             clock_rate=kvcluster.FAST_CLOCK)
        for node in self.rc.c.nodes:
            plain = node.args
            node.args = lambda plain=plain: ["env", "KVORIL_FAILPOINT=txn-after-manifest"] + plain()

    def within(self):
        """The real seconds a sweep is allowed after the kill."""
        return self.rc.c.bound(SWEEP_INTERVALS_S, SWEEP_WORK_S)

    def run(self, cycles):
        rc = self.rc
        s = rc.s
        c = rc.c
        elapsed = []
        limits = kvcluster.Limits(cycles, 40.0 * cycles)

        def cycle(i):
            k = i % 3 + 1
            node = c.node(k)
            # The member killed in the cycle before may still be starting up (slowly in a
            # sanitizer build): the sweep's time counts from the kill, not from its start-up.
            for other in c.nodes:
                other.wait_ready()
            region = "c%d" % i
            name = "c%d" % i
            rc.open(name, k)
            s.must(name, "INSERT INTO t (region, id, v) VALUES ('%s', 9, 0)" % region, "mutation")
            s.must(name, "BEGIN ATOMIC PARTITION (region = '%s')" % region, "ddl")
            s.must(name, "INSERT INTO t (region, id, v) VALUES ('%s', 1, %d), ('%s', 2, %d), "
                   "('%s', 3, %d)" % (region, i, region, i, region, i), "mutation")
            s.must(name, "DELETE FROM t WHERE region = '%s' AND id = 9" % region, "mutation")
            answer = s.sql(name, "COMMIT", timeout=30.0)
            self.test.assertEqual(answer["kind"], "driver", (i, answer))
            node.proc.wait(kvcluster.STOP_TIMEOUT_S)
            self.test.assertEqual(node.proc.returncode, -9, i)
            started = time.monotonic()
            survivors = [n.index for n in c.nodes if n.index != k]
            want = partition_hex(region)
            while True:
                done = [finished(txnlog(c, j), want, 3, 1) for j in survivors]
                if all(done):
                    break
                if time.monotonic() - started > self.within():
                    raise AssertionError("cycle %d: not finished on %r within %.0f s: %r" % (
                        i, [j for j, d in zip(survivors, done) if not d], self.within(),
                        [txnlog(c, j) for j in survivors]))
                time.sleep(0.05)
            elapsed.append(time.monotonic() - started)
            # Back for a later cycle; the next one commits through a member still up.
            node.start(wait=False)

        with rc:
            rc.start()
            rc.open("setup", 1)
            s.must("setup", TABLE, "ddl")
            limits.run(cycle)
            self.test.assertEqual(limits.stopped_by, "count", "only %d cycles" % limits.done)
            # Every cycle's rows read back, with every member up again.
            for node in c.nodes:
                node.wait_ready()
            want = sorted(["c%d" % i, j] for i in range(limits.done) for j in (1, 2, 3))
            views = {}
            for i in (1, 2, 3):
                rc.open("final-%d" % i, i)
                views[i] = sorted(s.rows("final-%d" % i, "SELECT region, id FROM t",
                                         consistency=0))
            rc.open("final", 1)
            got = sorted(s.rows("final", "SELECT region, id FROM t"))
            self.test.assertEqual(got, want, views)
        return elapsed


class CrashLoopTest(unittest.TestCase):
    CYCLES = 20

    def test_sweep_finishes_what_a_killed_coordinator_committed(self):
        loop = CrashLoop(self, "sql_atomic_crash")
        elapsed = loop.run(self.CYCLES)
        self.assertTrue(all(e <= loop.within() for e in elapsed), elapsed)

    def test_sweep_runs_with_anti_entropy_off(self):
        loop = CrashLoop(self, "sql_atomic_crash_no_ae", "anti_entropy_interval_secs = 0\n")
        elapsed = loop.run(4)
        self.assertTrue(all(e <= loop.within() for e in elapsed), elapsed)


class TransferTest(unittest.TestCase):
    PARTITIONS = 3
    SECONDS = 60.0

    def test_transfers_keep_every_partition_sum_under_faults(self):
        rc = SqlCluster("sql_atomic_transfers", 3, rf=3, binary=hooks_binary())
        c = rc.c
        history_path = os.path.join(c.work_dir, "history.jsonl")
        history = open(history_path, "a")
        history_lock = threading.Lock()
        outcomes = {}  # transfer id -> "ok", "failed" or "unknown"

        def note(event):
            event["time"] = time.monotonic()
            with history_lock:
                history.write(json.dumps(event) + "\n")
                history.flush()

        with rc:
            rc.start()
            rc.open("setup", 1)
            rc.s.must("setup", "CREATE TABLE ledger (PRIMARY KEY (region, id)) WITH "
                      "(distribute_by = 'region')", "ddl")
            for p in range(self.PARTITIONS):
                rc.s.must("setup", "INSERT INTO ledger (region, id, amount) VALUES "
                          "('p%d', 'open', 1000)" % p, "mutation")
            rc.s.request({"op": "close", "name": "setup"})
            seconds = self.SECONDS * kvcluster.scale()
            stop = threading.Event()

            # One worker per partition: one transaction per partition at a time, several
            # partitions at once.
            def worker(p):
                rng = random.Random(p)
                s = Sessions(c)
                n = 0
                try:
                    while not stop.is_set() and n < 100000:
                        tid = "p%d-%d" % (p, n)
                        n += 1
                        member = rng.randint(1, 3)
                        amount = rng.randint(1, 50)
                        note({"op": "invoke", "id": tid, "member": member, "amount": amount})
                        outcome = transfer(s, member, "p%d" % p, tid, amount)
                        outcomes[tid] = outcome
                        note({"op": outcome, "id": tid})
                finally:
                    s.close()

            def transfer(s, member, region, tid, amount):
                try:
                    if not s.connect("w", member, timeout=5.0).get("ok"):
                        return "failed"
                    steps = ["BEGIN ATOMIC PARTITION (region = '%s')" % region,
                             "INSERT INTO ledger (region, id, amount) VALUES ('%s', '%s-a', %d), "
                             "('%s', '%s-b', %d)" % (region, tid, -amount, region, tid, amount)]
                    for sql in steps:
                        if s.sql("w", sql, timeout=5.0)["kind"] in ("error", "driver"):
                            return "failed"
                    answer = s.sql("w", "COMMIT", timeout=10.0)
                except Exception:  # a session tool timeout ends the process: outcome unknown
                    return "unknown"
                if answer["kind"] == "ddl":
                    return "ok"
                return "unknown"

            threads = [threading.Thread(target=worker, args=(p,)) for p in range(self.PARTITIONS)]
            for t in threads:
                t.start()
            nem = nemesis.Nemesis(c, random.Random(11),
                                  os.path.join(c.work_dir, "nemesis.jsonl"))
            try:
                nem.run(stop, interval_s=5.0, seconds=seconds)
            finally:
                stop.set()
                for t in threads:
                    t.join(60)
                nem.close()
            note({"op": "healed"})
            tally = {k: sum(1 for v in outcomes.values() if v == k)
                     for k in ("ok", "unknown", "failed")}
            faults = [e["nemesis"] for e in nem.events if e["nemesis"] in ("partition", "kill")]
            sys.stderr.write("transfers %r under %d faults\n" % (tally, len(faults)))
            self.assertGreaterEqual(tally["ok"], 10, tally)
            self.assertTrue(faults)

            # After the heal and a sweep interval, every partition holds its opening sum and
            # every transfer both legs or neither; every acknowledged one holds both.
            for node in c.nodes:
                node.wait_ready()
            rc.wait_formed()
            reader = Sessions(c)
            deadline = time.monotonic() + 30.0
            try:
                reader.open("r", 1, level="all")
                while True:
                    report = self.final_state(c, reader, outcomes)
                    if report["settled"] or time.monotonic() > deadline:
                        break
                    time.sleep(1.0)
                note({"op": "final", "report": report})
                self.assertEqual(report["error"], None)
                self.assertEqual(report["unapplied"], [])
                self.assertEqual(report["torn"], [])
                self.assertEqual(report["lost"], [])
                self.assertEqual(report["phantom"], [])
                self.assertEqual(report["stamps"], [])
                self.assertEqual(report["short"], [])
                self.assertEqual(report["sums"],
                                 {"p%d" % p: 1000 for p in range(self.PARTITIONS)})
            finally:
                reader.close()
                history.close()

    def final_state(self, c, reader, outcomes):
        """What the ledger and the members' logs hold now; "settled" when nothing is wrong."""
        out = {"error": None, "sums": {}, "torn": [], "lost": [], "phantom": [],
               "unapplied": [], "stamps": [], "short": []}
        answer = reader.sql("r", "SELECT region, id, amount FROM ledger")
        if answer["kind"] != "rows":
            out["error"] = answer
            out["settled"] = False
            return out
        legs = {}
        for region, rid, amount in answer["rows"]:
            legs.setdefault(rid.rsplit("-", 1)[0], []).append(amount)
            out["sums"][region] = out["sums"].get(region, 0) + amount
        out["torn"] = [t for t, a in legs.items() if t != "open" and len(a) != 2]
        out["lost"] = [t for t, o in outcomes.items() if o == "ok" and t not in legs]
        out["phantom"] = [t for t, o in outcomes.items() if o == "failed" and t in legs]
        holders = {}
        for i in (1, 2, 3):
            for e in txnlog(c, i):
                if not e["applied"]:
                    out["unapplied"].append((i, e["nonce"]))
                whole = True
                for w in e["writes"]:
                    if not w["found"]:
                        whole = False
                    elif not w["live"] or w["hlc"] != [e["p"], e["l"]]:
                        out["stamps"].append((i, e["nonce"], w))
                if whole:
                    holders[e["nonce"]] = holders.get(e["nonce"], 0) + 1
                else:
                    holders.setdefault(e["nonce"], 0)
        # Every entry's writes are whole on a majority of the members.
        out["short"] = [n for n, count in holders.items() if count < 2]
        out["settled"] = not any(out[k] for k in ("torn", "lost", "phantom", "unapplied",
                                                  "stamps", "short")) and all(
            out["sums"].get("p%d" % p) == 1000 for p in range(self.PARTITIONS))
        return out


if __name__ == "__main__":
    unittest.main()
