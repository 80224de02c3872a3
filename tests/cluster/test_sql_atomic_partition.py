"""Atomic partition transactions on three-member clusters (rf 3, namespace mode), over
binary-protocol sessions, each of which holds one connection across its statements:

- the statements: BEGIN and its refusals, the limits, and reads of the transaction's own writes;
- the documented limit: two transactions on one partition that read and write back the same row
  lose one update (there is no isolation);
- the crash loop: with KVORIL_FAILPOINT=txn-after-manifest (the test program kvoril-hooks) the
  coordinator dies right after its entry landed in the partition manifest, and the sweep on the
  surviving members applies every write with the entry's stamp and marks the entry applied,
  with anti-entropy on and off;
- transfers between the rows of a partition under partitions and kills (nemesis.py): each
  transaction inserts both legs of a transfer, so a partition's sum moves only when a
  transaction is applied in part.

KVORIL_CLUSTER_SCALE multiplies the crash cycles (20) and the nemesis time (60 s). On failure
the fixture keeps the members' data directories and logs, and the transfer test its history.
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

HOOKS = os.environ.get("KVORIL_HOOKS_BINARY") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "src", "kvoril",
    "kvoril-hooks")
TABLE = "CREATE TABLE t (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')"
DDL_TEXT = ("unsupported: DDL and USE are not allowed inside an ATOMIC PARTITION transaction "
            "(COMMIT or ROLLBACK first)")
OUTSIDE_TEXT = ("constraint violation: row of 't' is outside the pinned partition \u2014 an "
                "ATOMIC PARTITION transaction may only touch rows whose region equal the pinned "
                "values")
BUFFER_TEXT = ("constraint violation: transaction write buffer exceeds 8 MB \u2014 split the "
               "work into smaller transactions")
HTTP_TEXT = "BEGIN ATOMIC PARTITION needs a driver connection (stateless surfaces autocommit)"
SWEEP_WITHIN_S = 12.0


def partition_hex(value):
    """The manifest key of the partition pinned on one String value."""
    return (b"\x09\x05" + value.encode().replace(b"\x00", b"\x00\xff") + b"\x00\x00").hex()


def hooks_binary():
    if not os.access(HOOKS, os.X_OK):
        raise unittest.SkipTest("no kvoril-hooks binary at %s" % HOOKS)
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


class AtomicStatementsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rc = SqlCluster("sql_atomic_statements", 3, rf=3).start()
        cls.s = cls.rc.s
        cls.rc.open("a", 1)
        cls.rc.open("b", 2)
        for sql in (TABLE,
                    "CREATE TABLE uq (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')",
                    "CREATE UNIQUE INDEX uq_v ON uq (v)",
                    "CREATE TABLE gl (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')",
                    "CREATE INDEX gl_v ON gl (v) WITH (global = true)",
                    "CREATE TABLE big (PRIMARY KEY (region, id)) WITH (distribute_by = 'region', "
                    "toast_threshold = 4096)"):
            cls.s.must("a", sql, "ddl")

    @classmethod
    def tearDownClass(cls):
        cls.rc.__exit__(None, None, None)

    def answer(self, name, sql):
        a = self.s.sql(name, sql)
        if a["kind"] == "error":
            return "error: " + a["error"]
        if a["kind"] == "rows":
            return a["rows"]
        if a["kind"] == "mutation":
            return a["affected"]
        return a["kind"]

    def script(self, name, steps):
        for sql, want in steps:
            self.assertEqual(self.answer(name, sql), want, sql)

    def test_begin_creates_the_log_on_every_member_and_refuses_what_it_cannot_pin(self):
        self.script("a", [
            # The parser refuses a NULL literal before the statement reaches the cluster.
            ("BEGIN ATOMIC PARTITION (region = NULL)",
             "error: parse error: partition value for region must not be NULL"),
            ("BEGIN ATOMIC PARTITION (region = 'eu')", "ddl"),
            ("CREATE TABLE x (PRIMARY KEY (id))", "error: " + DDL_TEXT),
            ("ROLLBACK", "ddl"),
        ])
        for node in self.rc.c.nodes:
            with open(os.path.join(node.data_dir, "catalog.json")) as f:
                self.assertIn("__txnlog__", f.read(), node.index)
        # Stateless surfaces autocommit.
        answer = self.rc.c.sql(1, "BEGIN ATOMIC PARTITION (region = 'eu')")
        self.assertIn(HTTP_TEXT, json.dumps(answer, ensure_ascii=False))

    def test_limits_and_refusals(self):
        refused = [
            ("INSERT INTO t (region, id) VALUES ('us', 1)", OUTSIDE_TEXT),
            ("INSERT INTO uq (region, id, v) VALUES ('eu', 1, 1)",
             "unsupported: table 'uq' has a UNIQUE index \u2014 uniqueness reservations live "
             "outside the partition and cannot commit atomically"),
            ("INSERT INTO gl (region, id, v) VALUES ('eu', 1, 1)",
             "unsupported: table 'gl' has a GLOBAL index \u2014 its entry table lives outside "
             "the partition and cannot commit atomically"),
            ("INSERT INTO big (region, id, v) VALUES ('eu', 1, 1)",
             "unsupported: table 'big' has value-TOAST enabled \u2014 its out-of-line blobs "
             "live outside the partition and cannot commit atomically"),
            ("DROP TABLE t", DDL_TEXT),
        ]
        self.script("a", [("BEGIN ATOMIC PARTITION (region = 'limits')", "ddl")])
        for sql, text in refused:
            self.assertEqual(self.answer("a", sql), "error: " + text, sql)
        # 1 MiB rows: the eighth stays within 8 MiB, the ninth does not.
        pad = "x" * (1 << 20)
        for i in range(1, 10):
            got = self.answer("a", "INSERT INTO t (region, id, pad) VALUES ('limits', %d, '%s')"
                              % (i, pad))
            self.assertEqual(got, 1 if i < 8 else "error: " + BUFFER_TEXT, i)
        self.assertEqual(self.answer("a", "INSERT INTO t (region, id) VALUES ('limits', 99)"),
                         "error: " + BUFFER_TEXT)
        self.script("a", [("ROLLBACK", "ddl")])
        self.assertEqual(self.answer("b", "SELECT COUNT(*) FROM t WHERE region = 'limits'"), [[0]])

    def test_statements_read_the_transactions_own_writes(self):
        self.script("a", [
            ("INSERT INTO t (region, id, v) VALUES ('ryw', 1, 10), ('ryw', 2, 20), "
             "('ryw', 4, 40)", 3),
            ("BEGIN ATOMIC PARTITION (region = 'ryw')", "ddl"),
            ("UPDATE t SET v = 21 WHERE region = 'ryw' AND id = 2", 1),
            ("INSERT INTO t (region, id, v) VALUES ('ryw', 3, 30)", 1),
            ("DELETE FROM t WHERE region = 'ryw' AND id = 3", 1),
            ("DELETE FROM t WHERE region = 'ryw' AND id = 4", 1),
        ])
        cases = [
            # written, then deleted: absent
            ("SELECT v FROM t WHERE region = 'ryw' AND id = 3", []),
            # updated: listed once, with its buffered content
            ("SELECT id, v FROM t WHERE region = 'ryw' ORDER BY id", [[1, 10], [2, 21]]),
            # counts fall back to reading rows, which include the buffer
            ("SELECT COUNT(*) FROM t WHERE region = 'ryw'", [[2]]),
            ("SELECT SUM(v) FROM t WHERE region = 'ryw'", [[31]]),
        ]
        for sql, want in cases:
            self.assertEqual(self.answer("a", sql), want, sql)
        # Other connections see nothing before COMMIT, everything after it.
        stored = "SELECT id, v FROM t WHERE region = 'ryw' ORDER BY id"
        self.assertEqual(self.answer("b", stored), [[1, 10], [2, 20], [4, 40]])
        self.script("a", [("COMMIT", "ddl")])
        self.assertEqual(self.answer("b", stored), [[1, 10], [2, 21]])

    def test_read_modify_write_in_two_transactions_loses_an_update(self):
        # The documented limit: atomicity and read-your-writes, no isolation.
        self.script("a", [("INSERT INTO t (region, id, v) VALUES ('lost', 1, 100)", 1),
                          ("BEGIN ATOMIC PARTITION (region = 'lost')", "ddl"),
                          ("UPDATE t SET v = v + 10 WHERE region = 'lost' AND id = 1", 1)])
        self.script("b", [("BEGIN ATOMIC PARTITION (region = 'lost')", "ddl"),
                          ("UPDATE t SET v = v + 20 WHERE region = 'lost' AND id = 1", 1)])
        self.script("a", [("COMMIT", "ddl")])
        self.script("b", [("COMMIT", "ddl")])
        self.assertEqual(self.answer("a", "SELECT v FROM t WHERE region = 'lost' AND id = 1"),
                         [[120]])


class CrashLoop:
    """Three members of kvoril-hooks with the failpoint on; `cycles` commits, each through
    another member, which dies right after its manifest compare-and-set."""

    def __init__(self, test, name, toml=""):
        self.test = test
        self.rc = SqlCluster(name, 3, rf=3, toml=toml, binary=hooks_binary())
        for node in self.rc.c.nodes:
            plain = node.args
            node.args = lambda plain=plain: ["env", "KVORIL_FAILPOINT=txn-after-manifest"] + plain()

    def run(self, cycles):
        rc = self.rc
        s = rc.s
        c = rc.c
        elapsed = []
        limits = kvcluster.Limits(cycles, 40.0 * cycles)

        def cycle(i):
            k = i % 3 + 1
            node = c.node(k)
            node.wait_ready()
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
                if time.monotonic() - started > SWEEP_WITHIN_S:
                    raise AssertionError("cycle %d: not finished on %r within %.0f s: %r" % (
                        i, [j for j, d in zip(survivors, done) if not d], SWEEP_WITHIN_S,
                        [txnlog(c, j) for j in survivors]))
                time.sleep(0.25)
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
        elapsed = CrashLoop(self, "sql_atomic_crash").run(self.CYCLES)
        self.assertTrue(all(e <= SWEEP_WITHIN_S for e in elapsed), elapsed)

    def test_sweep_runs_with_anti_entropy_off(self):
        elapsed = CrashLoop(self, "sql_atomic_crash_no_ae",
                            "anti_entropy_interval_secs = 0\n").run(4)
        self.assertTrue(all(e <= SWEEP_WITHIN_S for e in elapsed), elapsed)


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
            self.assertTrue(any(v == "ok" for v in outcomes.values()), outcomes)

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
