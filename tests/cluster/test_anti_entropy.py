"""Anti-entropy on the fixture (namespace mode, test program kvoril-hooks):

- a live change of cluster.anti_entropy_interval_secs paces the very next pass;
- replicas that diverged while one member was cut off, with no hints left to replay (the other
  two were restarted without their hints), converge through repair passes alone: every member ends with the same versions, and rows deleted
  meanwhile stay deleted even after a compaction on the members that saw the deletions; the
  pass after that finds nothing and asks no peer for a page;
- a member restarted on an empty data directory while its peers hold 40 MiB notices it, lists
  itself as resyncing, and ends the resync once a pass has reached every peer;
- a member killed, wiped and started again while its peers hold a few rows resyncs because their
  rings list it: its ONE reads find the peers' rows and the rows written meanwhile, its status
  says resyncing until a pass has reached every peer, and a later normal restart does not
  resync; nor does any member of the cluster as it is born.

GET /admin/test/versions lists every version a member stores (deletions included),
/admin/test/counters the pages its repair merges asked of peers (the pages it served count read
gathers too, such as the status cache's quorum scan of node_aliases every 10 s), and POST
/admin/test/compact forces a compaction of a table. The members run on the fixture's fast clock:
every wait is bounded by the intervals it spans at that clock's rate plus the work it waits for.
"""

import base64
import calendar
import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import SqlCluster  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
TABLE = "kv"
ONE, QUORUM = 0, 1
MiB = 1 << 20
# A member that finds a peer mid-pass waits this long before asking again, up to this many
# times before it passes anyway.
BUSY_PEER_PAUSE_S = 90
BUSY_PEER_SWEEPS = 10
# Digests leave out versions younger than this on both sides (plus slack for clock reads).
DIGEST_LAG_S = 32
LINE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (kvoril: .*)$")
PASS_STARTING = "kvoril: anti-entropy pass starting"
RESYNC_DETECTED = re.compile(
    r"^kvoril: resync detected \u2014 backfilling from (.+) \(target ~(\d+) MB\); "
    r"not serving scans locally until caught up$")
RESYNC_COMPLETE = "kvoril: resync complete \u2014 serving normally"
CATCH_UP_ROWS = re.compile(r"^kvoril: startup catch-up (?:complete \((\d+) rows reconciled\)|"
                           r"incomplete \((\d+) rows; a peer was busy\) \u2014 retrying)$")


def log_lines(node):
    """(seconds since the epoch, message) of every server log line of the node's log file."""
    out = []
    try:
        with open(node.log_path, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        return out
    for raw in text.splitlines():
        m = LINE.match(raw)
        if not m:
            continue
        y, mo, d, h, mi, s, ms = (int(g) for g in m.groups()[:7])
        t = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) + ms / 1000.0
        out.append((t, m.group(8)))
    return out


def wait_for(what, check, seconds):
    """check() until it gives something truthy, at most `seconds` (scaled) and 2000 tries."""
    deadline = time.monotonic() + seconds * kvcluster.scale()
    for _ in range(2000):
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (seconds, what))
        time.sleep(0.5)
    raise AssertionError("gave up waiting for %s" % what)


class AeCluster(SqlCluster):
    """SqlCluster with a configuration per member: `toml_of(index)` is added to the common one,
    and the node statistics loop is off, so that only the test writes."""

    def __init__(self, name, n, toml, toml_of=None):
        super().__init__(name, n, toml=toml + "\n[observability]\nnode_stats = false\n",
                         binary=HOOKS, clock_rate=kvcluster.FAST_CLOCK)
        self.toml_of = toml_of or (lambda i: "")
        self.common = self.toml

    def args(self, node):
        self.toml = self.common + self.toml_of(node.index)
        try:
            return super().args(node)
        finally:
            self.toml = self.common

    def versions(self, i, values=True):
        path = "/admin/test/versions?table=" + TABLE + ("" if values else "&values=no")
        [[status, body]] = self.c.gets(i, [path], timeout=60)
        if status != 200:
            raise AssertionError("versions on member %d: %s %r" % (i, status, body))
        return body["rows"]

    def repair_pages(self, i):
        [[status, body]] = self.c.gets(i, ["/admin/test/counters"])
        if status != 200:
            raise AssertionError("counters on member %d: %s %r" % (i, status, body))
        return body["repair_pages_asked"]

    def write_rows(self, i, pairs, level, chunk=500):
        for start in range(0, len(pairs), chunk):
            body = {"table": TABLE, "rows": [list(p) for p in pairs[start:start + chunk]],
                    "level": level}
            [[status, answer, _]] = self.c.posts(i, "/admin/test/replicate", [body], timeout=120)
            if status != 200 or not answer.get("ok"):
                raise AssertionError("batch through member %d: %s %r" % (i, status, answer))

    def write_keys(self, i, bodies, level):
        for start in range(0, len(bodies), 250):
            for status, answer, _ in self.c.posts(
                    i, "/admin/test/replicate",
                    [dict(b, table=TABLE, level=level) for b in bodies[start:start + 250]],
                    timeout=120):
                if status != 200 or not answer.get("ok"):
                    raise AssertionError("write through member %d: %s %r" % (i, status, answer))

    def passes(self, i, outcome):
        return self.metric(i, 'kvoril_ae_passes_total{outcome="%s"}' % outcome)


class AntiEntropyTest(unittest.TestCase):
    def test_a_live_interval_change_paces_the_next_pass(self):
        # Base 20 s on member 1: its first pass comes 20 s after its start, and the next one 20 s
        # after that unless the interval changes. Member 2 passes only at start-up, so that it is
        # never mid-pass when member 1 asks (which would hold member 1 back 90 s).
        def cluster_of(i):
            return "[cluster]\nreplication_factor = 2\nanti_entropy_interval_secs = %d\n" % (
                20 if i == 1 else 600)

        with AeCluster(self.id().split(".")[-1], 2, "", toml_of=cluster_of).start() as rc:
            rc.open("a", 1)
            # The start-up stagger (below 20 s), then the interval.
            first = wait_for("member 1's first pass", lambda: [
                t for t, m in log_lines(rc.c.node(1)) if m == PASS_STARTING],
                rc.c.bound(40, 20))[0]
            answer = rc.s.sql("a", "SET CONFIG cluster.anti_entropy_interval_secs = '2'")
            self.assertNotIn(answer["kind"], ("error", "driver"), answer)
            changed = rc.c.product_time()
            starts = wait_for("three passes after the change", lambda: (lambda s: s if len(
                s) >= 3 else None)([t for t, m in log_lines(rc.c.node(1))
                                    if m == PASS_STARTING and t > first]), rc.c.bound(20, 20))
            # The next pass is due 2 s after the previous one ended, or at once when that time
            # had already gone by when the setting changed; then one every 2 s plus the pass.
            self.assertLess(starts[0] - max(first, changed), 4.0, (first, changed, starts))
            self.assertGreaterEqual(starts[0] - first, 1.9, (first, starts))
            for a, b in zip(starts, starts[1:]):
                self.assertGreaterEqual(b - a, 1.9, starts)
                self.assertLess(b - a, 6.0, starts)
            self.assertEqual(rc.metric(1, "kvoril_ae_interval_seconds"), 2.0)
            self.assertEqual(rc.metric(2, "kvoril_ae_interval_seconds"), 600.0)

    def test_diverged_replicas_converge_by_repair_alone(self):
        interval = 5
        toml = ("[cluster]\nreplication_factor = 3\nanti_entropy_interval_secs = %d\n"
                % interval)
        with AeCluster(self.id().split(".")[-1], 3, toml).start() as rc:
            rc.open("a", 1)
            rc.s.must("a", "CREATE TABLE %s (PRIMARY KEY (id))" % TABLE, "ddl")
            # 1,000 rows every member holds, then C (member 3) is cut off.
            base = [("old-%04d" % k, "v0") for k in range(1000)]
            rc.write_rows(1, base, QUORUM)
            wait_for("the first rows on every member",
                     lambda: all(len(rc.versions(i)) == 1000 for i in (1, 2, 3)), 60)
            rc.c.partition(1, 3)
            rc.c.partition(2, 3)
            fresh = [("new-%05d" % k, "v1") for k in range(10000)]
            rc.write_rows(1, fresh, ONE)
            deleted = ["old-%04d" % k for k in range(500)]
            updated = ["old-%04d" % k for k in range(500, 1000)]
            rc.write_keys(1, [{"key": k, "delete": True} for k in deleted], ONE)
            rc.write_keys(1, [{"key": k, "value": "v2"} for k in updated], ONE)
            last_write = rc.c.product_time()
            before_c = rc.metric(3, "kvoril_ae_rows_reconciled_total")
            # A and B forget every hint they kept for C: only repair can bring C up to date.
            for i in (1, 2):
                rc.c.node(i).stop()
                shutil.rmtree(os.path.join(rc.c.node(i).data_dir, "hints"), ignore_errors=True)
            restarted = rc.c.product_time() - 1  # log stamps have whole milliseconds
            for i in (1, 2):
                rc.c.node(i).start(wait=False)
            for i in (1, 2):
                rc.c.node(i).wait_ready()
            self.assertEqual(len(rc.versions(3)), 1000)
            # A forced compaction on A and B keeps the deletion markers C still has to learn. B
            # holds those of A's deliveries that reached it before A stopped.
            for i, markers in ((1, 500), (2, sum(1 for r in rc.versions(2) if not r[1]))):
                [[status, answer, _]] = rc.c.posts(i, "/admin/test/compact", [{"table": TABLE}],
                                                   timeout=120)
                self.assertEqual(status, 200, answer)
                self.assertGreater(answer["compactions"], 0, answer)
                self.assertEqual(answer["deletions"], markers, (i, answer))
            rc.c.until_product_time(last_write + DIGEST_LAG_S)
            rc.c.heal()
            healed = time.monotonic()

            def identical():
                scans = [rc.versions(i) for i in (1, 2, 3)]
                return scans if scans[0] == scans[1] == scans[2] else None

            # Two intervals, plus the passes themselves on a loaded machine.
            scans = wait_for("identical versions on all members", identical,
                             rc.c.bound(2 * interval, 30))
            took = time.monotonic() - healed
            # The compactions wrote a filler row of their own, which converges like any other.
            filler = "__compact_filler".encode().hex()
            rows = [r for r in scans[0] if filler not in r[0]]
            self.assertEqual(len(rows), 11000)
            dead = [r[0] for r in rows if not r[1]]
            # The deletions held, on every member: the dead rows are exactly the deleted keys.
            self.assertEqual(len(dead), 500)
            self.assertEqual([k for k in deleted if not any(k.encode().hex() in d for d in dead)],
                             [])
            # Passes that started before the members agreed may still be running; once each
            # member has finished one more, every later pass is in sync and asks no page of
            # anyone. A member that finds a peer mid-pass waits 90 s before asking again, up to
            # ten times. Two such waits come to about 35 of a member's 5 s cadences (interval
            # plus pass), so a member can find the same peer starting a pass several times
            # running: the wait allows five deferrals in a row.
            def one_more_pass_everywhere():
                converged = [rc.passes(i, "converged") for i in (1, 2, 3)]
                wait_for("one more pass on every member", lambda: all(
                    rc.passes(i, "converged") > converged[i - 1] for i in (1, 2, 3)),
                    rc.c.bound(5 * BUSY_PEER_PAUSE_S, 30))

            # Every missing version was moved by a repair pass. A and B restarted, so their
            # start-up catch-up runs passes too, which log their rows instead of counting them in
            # the anti-entropy metrics; whatever they left, anti-entropy moved.
            def since_restart(i):
                return [line for t, line in log_lines(rc.c.node(i)) if t >= restarted]

            wait_for("the catch-up of A and B", lambda: all(any(
                line.startswith("kvoril: startup catch-up complete") for line in since_restart(i))
                for i in (1, 2)), rc.c.bound(240, 30))
            one_more_pass_everywhere()
            by_ae = sum(rc.metric(i, "kvoril_ae_rows_reconciled_total") for i in (1, 2)) + (
                rc.metric(3, "kvoril_ae_rows_reconciled_total") - before_c)
            by_catch_up = sum(int(m.group(1) or m.group(2)) for i in (1, 2)
                              for line in since_restart(i) for m in [CATCH_UP_ROWS.match(line)]
                              if m)
            self.assertGreaterEqual(by_ae + by_catch_up, 11000, (by_ae, by_catch_up, took))
            if by_catch_up == 0:
                self.assertGreater(sum(rc.passes(i, "reconciled") for i in (1, 2, 3)), 0)

            # The members' own rows written at A's and B's restart (their aliases) reach C by a
            # pass once they are older than the digest lag; after that a whole round of passes
            # on every member asks no page and moves no row.
            # The convergence itself was the merges' work: they asked pages, so the count below
            # can tell a quiet round from a busy one.
            self.assertGreater(sum(rc.repair_pages(i) for i in (1, 2, 3)), 0)
            quiet = None
            for _ in range(4):
                pages = [rc.repair_pages(i) for i in (1, 2, 3)]
                moved = [rc.metric(i, "kvoril_ae_rows_reconciled_total") for i in (1, 2, 3)]
                one_more_pass_everywhere()
                if [rc.repair_pages(i) for i in (1, 2, 3)] == pages and [
                        rc.metric(i, "kvoril_ae_rows_reconciled_total") for i in (1, 2, 3)] == moved:
                    quiet = pages
                    break
            self.assertIsNotNone(quiet, "every round of passes still asked for pages")
            self.assertEqual(identical(), scans)

    def test_an_emptied_member_resyncs_from_its_peers(self):
        # Members 1 and 2 flush small memtables, so their 40 MiB are counted on disk; member 3
        # keeps what it receives in its memtable at first.
        toml = "[cluster]\nreplication_factor = 3\nanti_entropy_interval_secs = 5\n"
        small = "\n[storage]\nmemtable_size_mb = 4\n"
        with AeCluster(self.id().split(".")[-1], 3, toml,
                       toml_of=lambda i: small if i < 3 else "").start() as rc:
            rc.open("a", 1)
            rc.s.must("a", "CREATE TABLE %s (PRIMARY KEY (id))" % TABLE, "ddl")
            payload = 3000  # random text the table files cannot compress away
            rows = 46 * MiB // payload
            pairs = [("r-%06d" % k, base64.b64encode(os.urandom(payload * 3 // 4)).decode())
                     for k in range(rows)]
            rc.s.must("a", "SET CONSISTENCY quorum", "ddl")
            for start in range(0, rows, 100):
                values = ", ".join("('%s', '%s')" % p for p in pairs[start:start + 100])
                rc.s.must("a", "INSERT INTO %s (id, v) VALUES %s" % (TABLE, values), "mutation",
                          timeout=120)
            wait_for("40 MiB on disk at members 1 and 2", lambda: all(
                rc.metric(i, "kvoril_storage_disk_bytes") >= 40 * MiB for i in (1, 2)), 120)

            three = rc.c.node(3)
            three.stop()
            shutil.rmtree(three.data_dir)
            # Cut off from member 1, its first passes cannot complete; member 2 answers.
            rc.c.partition(1, 3)
            three.start()
            found = wait_for("the resync detected line", lambda: [
                RESYNC_DETECTED.match(m) for _, m in log_lines(three)
                if RESYNC_DETECTED.match(m)], rc.c.bound(60, 20))[0]
            self.assertEqual(found.group(1), "127.0.0.12")
            self.assertGreaterEqual(int(found.group(2)), 40)
            [[status, doc]] = rc.c.gets(3, ["/status"])
            self.assertEqual(status, 200)
            self.assertTrue(doc["resyncing"], doc)
            self.assertEqual(doc["resyncing_endpoints"], ["127.0.0.13:%d" % kvcluster.CLIENT_PORT])
            self.assertEqual(doc["resync_source"], "127.0.0.12")

            rc.c.heal()
            wait_for("the resync complete line", lambda: RESYNC_COMPLETE in [
                m for _, m in log_lines(three)], rc.c.bound(180, 60))
            # Another detector cycle (one every 10 s) on the member's clock: the line comes once.
            rc.c.until_product_time(rc.c.product_time() + 12)
            self.assertEqual([m for _, m in log_lines(three)].count(RESYNC_COMPLETE), 1)
            [[status, doc]] = rc.c.gets(3, ["/status"])
            self.assertFalse(doc["resyncing"], doc)
            self.assertEqual(doc["resyncing_endpoints"], [])
            self.assertEqual(len(rc.versions(3, values=False)), rows)

    def test_a_wiped_member_resyncs_and_its_one_reads_find_the_peers_rows(self):
        # Far below the 32 MiB that size alone needs: the member is known by its peers' rings.
        toml = "[cluster]\nreplication_factor = 3\nanti_entropy_interval_secs = 5\n"
        with AeCluster(self.id().split(".")[-1], 3, toml).start() as rc:
            rc.open("a", 1, level="quorum")
            rc.s.must("a", "CREATE TABLE %s (PRIMARY KEY (id))" % TABLE, "ddl")
            rows = 300
            for start in range(0, rows, 100):
                values = ", ".join("('r-%04d', %d)" % (k, k) for k in range(start, start + 100))
                rc.s.must("a", "INSERT INTO %s (id, v) VALUES %s" % (TABLE, values), "mutation")

            # Every member writes its topology file when its first complete pass ends; the
            # peers must have theirs from before the wiped member starts again.
            def topology(i):
                return os.path.join(rc.c.node(i).data_dir, "topology")
            wait_for("topology files on every member", lambda: all(
                os.path.exists(topology(i)) for i in (1, 2, 3)), rc.c.bound(120, 30))
            rc.c.until_product_time(rc.c.product_time() + 3)
            # A cluster being born has no member to resync from.
            self.assertEqual([m for i in (1, 2, 3) for _, m in log_lines(rc.c.node(i))
                              if RESYNC_DETECTED.match(m)], [])

            three = rc.c.node(3)
            three.kill()
            shutil.rmtree(three.data_dir)
            # Cut off from member 1, its passes cannot complete: it stays resyncing.
            rc.c.partition(1, 3)
            three.start()
            found = wait_for("the resync detected line", lambda: [
                RESYNC_DETECTED.match(m) for _, m in log_lines(three)
                if RESYNC_DETECTED.match(m)], rc.c.bound(30, 20))[0]
            self.assertEqual(found.group(1), "127.0.0.12")

            def status(i):
                [[code, doc]] = rc.c.gets(i, ["/status"])
                self.assertEqual(code, 200, doc)
                return doc

            def show_cluster(i):
                rc.open("show", i)
                return {k: v for k, v in rc.s.rows("show", "SHOW CLUSTER")}

            doc = status(3)
            self.assertTrue(doc["resyncing"], doc)
            self.assertEqual(doc["resyncing_endpoints"], ["127.0.0.13:%d" % kvcluster.CLIENT_PORT])
            self.assertEqual(show_cluster(3)["resyncing"], "true")

            # The table reaches the member with its first pass's schema leg; from then on every
            # ONE read through it finds the row, wherever the row is yet.
            rc.open("c", 3, level="one")
            wait_for("the table on member 3", lambda: rc.s.sql(
                "c", "SELECT id FROM %s WHERE id = 'r-0000'" % TABLE)["kind"] == "rows",
                rc.c.bound(60, 20))
            missing = [k for k in range(0, rows, 7) if rc.s.rows(
                "c", "SELECT v FROM %s WHERE id = 'r-%04d'" % (TABLE, k)) != [[k]]]
            self.assertEqual(missing, [])

            # Writes made meanwhile reach it as well and survive the resync.
            rc.open("b", 2, level="quorum")
            extra = 40
            values = ", ".join("('w-%04d', %d)" % (k, k) for k in range(extra))
            rc.s.must("b", "INSERT INTO %s (id, v) VALUES %s" % (TABLE, values), "mutation")
            self.assertEqual(rc.s.rows("c", "SELECT v FROM %s WHERE id = 'w-0007'" % TABLE), [[7]])
            self.assertTrue(status(3)["resyncing"])

            rc.c.heal()
            wait_for("the resync complete line", lambda: RESYNC_COMPLETE in [
                m for _, m in log_lines(three)], rc.c.bound(180, 60))
            doc = status(3)
            self.assertFalse(doc["resyncing"], doc)
            self.assertEqual(doc["resyncing_endpoints"], [])
            self.assertEqual(show_cluster(3)["resyncing"], "false")
            self.assertEqual(len(rc.versions(3, values=False)), rows + extra)
            self.assertTrue(os.path.exists(topology(3)))

            # Restarted normally, with its topology file: its catch-up ends without a resync.
            restarted = rc.c.product_time()
            three.stop()
            three.start()
            wait_for("member 3's catch-up after its restart", lambda: any(
                t >= restarted and m.startswith("kvoril: startup catch-up complete")
                for t, m in log_lines(three)), rc.c.bound(120, 30))
            self.assertEqual([m for _, m in log_lines(three) if RESYNC_DETECTED.match(m)],
                             [found.group(0)])
            self.assertFalse(status(3)["resyncing"])


if __name__ == "__main__":
    unittest.main()
