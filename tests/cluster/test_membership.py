"""Members joining and leaving a running cluster (namespace mode: membership changes rewrite
member addresses, so the members must sit on addresses of their own).

Three members at replication factor 2 hold a table; a fourth starts alone, as a new node does,
and joins through ALTER CLUSTER ADD NODE while two clients write at QUORUM. What each member
must hold afterwards is computed here from a ring model of our own (the members' hash and
vnodes, rebuilt in Python over every key), not asked of the members. The members run on the
fixture's fast clock: the waits of a membership change are of their clock.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from test_replicate import HOOKS, TABLE, ReplicaCluster  # noqa: E402

RF = 2
VNODES = 256
MASK = (1 << 64) - 1


# ---- the ring model

def fnv1a64(data, h=0xcbf29ce484222325):
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & MASK
    return h


def splitmix64(x):
    x ^= x >> 30
    x = (x * 0xbf58476d1ce4e5b9) & MASK
    x ^= x >> 27
    x = (x * 0x94d049bb133111eb) & MASK
    x ^= x >> 31
    return x


def text_key(k):
    """The stored primary key of a one-text-column key (texts here hold no NUL)."""
    return b"\x09\x05" + k.encode() + b"\x00\x00\x00"


class RingModel:
    def __init__(self, members):
        tokens = {}
        for m in members:
            base = fnv1a64(m.encode())
            for j in range(VNODES):
                tokens[splitmix64(fnv1a64(j.to_bytes(4, "little"), base))] = m
        self.sorted = sorted(tokens.items())
        self.count = len(set(members))

    def replicas(self, key, n=RF):
        import bisect
        pos = splitmix64(fnv1a64(key))
        start = bisect.bisect_left(self.sorted, (pos, ""))
        out = []
        for i in range(len(self.sorted)):
            owner = self.sorted[(start + i) % len(self.sorted)][1]
            if owner not in out:
                out.append(owner)
            if len(out) == min(n, self.count):
                break
        return out


def internode(i):
    return "%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)


class MembershipCluster(ReplicaCluster):
    """Members 1..3 form the cluster and hold TABLE; member 4 runs alone until it joins."""

    def __init__(self, name, duty=90):
        self.duty = duty
        super().__init__(name, 4, RF, clock_rate=kvcluster.FAST_CLOCK)

    def args(self, node):
        if not self.clustered:
            return []
        seeds = [internode(i) for i in (1, 2, 3)] if node.index <= 3 else [internode(4)]
        config = os.path.join(node.cluster.work_dir, "rf-n%d.toml" % node.index)
        with open(config, "w") as f:
            f.write("[cluster]\nreplication_factor = %d\nbootstrap_duty_pct = %d\n"
                    % (RF, self.duty))
        return ["--seeds", ",".join(seeds), "--internode-port", str(kvcluster.INTERNODE_PORT),
                "--quic-port", str(kvcluster.CLIENT_PORT), "--config", config]

    def schema(self):
        """The statements members 1..3 run alone before they form the cluster."""
        return ["CREATE TABLE %s (PRIMARY KEY (id))" % TABLE]

    def start(self):
        for i in (1, 2, 3):
            self.c.node(i).start()
            for ddl in self.schema():
                answer = self.c.sql(i, ddl)
                if answer and "error" in answer:
                    raise RuntimeError("%s on node %d: %r" % (ddl, i, answer))
            self.c.node(i).stop()
        self.clustered = True
        self.c.start()
        # Member 4 is a cluster of its own until it joins: it never sees the others.
        self.c.wait_formed(members=(1, 2, 3))
        return self

    def load(self, keys):
        for start in range(0, len(keys), 500):
            rows = [[k, "v"] for k in keys[start:start + 500]]
            outcome = self.write_batch(1 + start // 500 % 3, rows, 1)
            if outcome != "ok":
                raise RuntimeError("load: %s" % outcome)

    def log_count(self, i, needle):
        try:
            with open(self.c.node(i).log_path, "rb") as f:
                return f.read().count(needle.encode())
        except OSError:
            return 0

    def held(self, i, keys):
        """The keys of `keys` that member i holds live."""
        held = set()
        # Each chunk is one client process in the namespace, whose start costs as much as a
        # few hundred requests on its connection.
        for start in range(0, len(keys), 3000):
            part = keys[start:start + 3000]
            paths = ["/admin/test/local?table=%s&key=%s" % (TABLE, k) for k in part]
            for k, (status, body) in zip(part, self.c.gets(i, paths)):
                if status != 200:
                    raise RuntimeError("local route answered %d: %r" % (status, body))
                if body["found"] and body["value"] is not None:
                    held.add(k)
        return held

    def status(self, i):
        [[status, body, _]] = self.c.posts(i, "/admin/status", [{}])
        if status != 200:
            raise RuntimeError("status answered %d: %r" % (status, body))
        return body

    def write_topology(self, i, epoch, members, name="topology"):
        """Member i's membership file while it is stopped: what a change left there."""
        path = os.path.join(self.c.node(i).data_dir, name)
        with open(path + ".tmp", "w") as f:
            f.write("%d\n" % epoch + "".join("%s %s\n" % (internode(j), internode(j))
                                             for j in members))
            f.flush()
            os.fsync(f.fileno())
        os.replace(path + ".tmp", path)

    def topology(self, i):
        [[status, body]] = self.c.gets(i, ["/admin/test/topology"])
        if status != 200:
            raise RuntimeError("topology route answered %d: %r" % (status, body))
        return body["epoch"], [m[0] for m in body["members"]]


class Writers:
    """Two clients writing batches at QUORUM through members 1 and 2 until stopped (bounded in
    count and time); every acknowledged key is kept."""

    def __init__(self, mc, limit_s=120):
        self.mc = mc
        self.acked = set()
        self.refused = []
        self.stop_flag = threading.Event()
        self.limit_s = limit_s
        self.threads = [threading.Thread(target=self.run, args=(via,)) for via in (1, 2)]

    def run(self, via):
        deadline = time.monotonic() + self.limit_s * kvcluster.scale()
        for step in range(2000):
            if self.stop_flag.is_set() or time.monotonic() > deadline:
                return
            rows = [["w%d_%d_%d" % (via, step, j), "x"] for j in range(5)]
            try:
                outcome = self.mc.write_batch(via, rows, 1)
            except Exception as e:  # a member busy with the change may drop a connection
                outcome = str(e)
            if outcome == "ok":
                self.acked.update(k for k, _ in rows)
            else:
                self.refused.append(outcome)
            time.sleep(0.05)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        for t in self.threads:
            t.join(60)


class MembershipTest(unittest.TestCase):
    def check_placement(self, mc, keys, members, exact):
        """Each key on every replica the model gives it for `members`; with `exact`, a member
        holds nothing else of `keys`."""
        model = RingModel([internode(i) for i in members])
        for i in members:
            want = {k for k in keys if internode(i) in model.replicas(text_key(k))}
            held = mc.held(i, keys)
            self.assertEqual(want - held, set(), "member %d misses keys" % i)
            if exact:
                self.assertEqual(held - want, set(), "member %d holds keys it does not own" % i)

    def test_join_then_leave_moves_only_the_keys_whose_owners_change(self):
        with MembershipCluster(self.id().split(".")[-1]).start() as mc:
            self.assertTrue(mc.c.node(4).is_running())
            keys = ["k%d" % j for j in range(1500)]
            for start in range(0, len(keys), 250):
                rows = [[k, "v"] for k in keys[start:start + 250]]
                self.assertEqual(mc.write_batch(1 + start // 250 % 3, rows, 1), "ok")
            self.check_placement(mc, keys, (1, 2, 3), exact=True)

            with Writers(mc) as w:
                time.sleep(0.5)
                answer = mc.c.sql(1, "ALTER CLUSTER ADD NODE '%s'" % internode(4), timeout=300)
                time.sleep(0.5)
            self.assertNotIn("error", answer or {}, answer)
            self.assertGreater(len(w.acked), 0, w.refused[:5])

            for i in (1, 2, 3, 4):
                epoch, members = mc.topology(i)
                self.assertEqual(epoch, 2, "member %d" % i)
                self.assertEqual(members, [internode(j) for j in (1, 2, 3, 4)], "member %d" % i)
                left = [f for f in os.listdir(mc.c.node(i).data_dir) if f.startswith("migrate-")]
                self.assertEqual(left, [], "member %d" % i)
            # The joiner holds exactly the keys whose replica set gained it; the old members
            # still hold what they held.
            model4 = RingModel([internode(i) for i in (1, 2, 3, 4)])
            gained = {k for k in keys if internode(4) in model4.replicas(text_key(k))}
            self.assertEqual(mc.held(4, keys), gained)
            self.check_placement(mc, keys, (1, 2, 3, 4), exact=False)
            # Writes acknowledged during the change are on a replica of the new ring.
            acked = sorted(w.acked)
            on_replica = set()
            for i in (1, 2, 3, 4):
                mine = [k for k in acked if internode(i) in model4.replicas(text_key(k))]
                on_replica |= mc.held(i, mine)
            self.assertEqual(set(acked) - on_replica, set())

            # Member 2 leaves: survivors gain what the smaller ring gives them.
            with Writers(mc, limit_s=60) as w2:
                answer = mc.c.sql(1, "ALTER CLUSTER REMOVE NODE '%s'" % internode(2),
                                  timeout=300)
            self.assertNotIn("error", answer or {}, answer)
            for i in (1, 2, 3, 4):
                epoch, members = mc.topology(i)
                # Two epochs, window then survivors; the leaver learns it too.
                self.assertEqual(epoch, 4, "member %d" % i)
                self.assertEqual(members, [internode(j) for j in (1, 3, 4)], "member %d" % i)
            self.check_placement(mc, keys, (1, 3, 4), exact=False)
            model3 = RingModel([internode(i) for i in (1, 3, 4)])
            acked = sorted(w.acked | w2.acked)
            on_replica = set()
            for i in (1, 3, 4):
                mine = [k for k in acked if internode(i) in model3.replicas(text_key(k))]
                on_replica |= mc.held(i, mine)
            self.assertEqual(set(acked) - on_replica, set())

    def check_joined(self, mc, keys, epoch):
        for i in (1, 2, 3, 4):
            got_epoch, members = mc.topology(i)
            self.assertEqual(got_epoch, epoch, "member %d" % i)
            self.assertEqual(members, [internode(j) for j in (1, 2, 3, 4)], "member %d" % i)
            left = [f for f in os.listdir(mc.c.node(i).data_dir) if f.startswith("migrate-")]
            self.assertEqual(left, [], "member %d" % i)
        self.check_placement(mc, keys, (1, 2, 3, 4), exact=False)

    def test_coordinator_killed_in_mid_rebalance_resumes_on_the_repeated_add(self):
        """The coordinator is SIGKILLed once its rebalance has begun; after its restart the same
        ADD NODE finishes the movement from the checkpoint and closes the window."""
        with MembershipCluster(self.id().split(".")[-1], duty=5).start() as mc:
            keys = ["k%d" % j for j in range(12000)]
            mc.load(keys)
            add = "ALTER CLUSTER ADD NODE '%s'" % internode(4)
            line = "kvoril: rebalance to %s" % internode(4)
            epoch = [0]

            resumed = line + " resumes in"
            data1 = mc.c.node(1).data_dir

            def first_add():
                try:
                    mc.c.sql(1, add, timeout=300)
                except RuntimeError:
                    pass  # the coordinator is killed under it

            def cycle(step):
                seen = mc.log_count(1, line)
                runner = threading.Thread(target=first_add)
                runner.start()
                # Killed once its rebalance has begun and a first batch is acknowledged.
                deadline = time.monotonic() + 60 * kvcluster.scale()
                while time.monotonic() < deadline and not (
                        mc.log_count(1, line) > seen
                        and any(f.startswith("migrate-") and not f.endswith(".tmp")
                                for f in os.listdir(data1))):
                    time.sleep(0.02)
                self.assertGreater(mc.log_count(1, line), seen, "cycle %d: no rebalance" % step)
                mc.c.node(1).kill()
                runner.join(60)
                was_resumed = mc.log_count(1, resumed)
                mc.c.node(1).start()
                self.assertTrue(mc.c.wait_formed(), "cycle %d" % step)
                answer = mc.c.sql(1, add, timeout=300)
                self.assertNotIn("error", answer or {}, "cycle %d: %r" % (step, answer))
                self.assertGreater(mc.log_count(1, resumed), was_resumed, "cycle %d" % step)
                epoch[0] += 2
                self.check_joined(mc, keys, epoch[0])
                answer = mc.c.sql(1, "ALTER CLUSTER REMOVE NODE '%s'" % internode(4),
                                  timeout=300)
                self.assertNotIn("error", answer or {}, "cycle %d: %r" % (step, answer))
                epoch[0] += 2

            cycles = kvcluster.Limits(3, 400).run(cycle)
            self.assertGreater(cycles, 0)
            self.check_placement(mc, keys, (1, 2, 3), exact=False)

    def check_acked_on_a_replica(self, mc, acked):
        """Writes acknowledged during the change are on a replica of the new ring."""
        model4 = RingModel([internode(i) for i in (1, 2, 3, 4)])
        acked = sorted(acked)
        on_replica = set()
        for i in (1, 2, 3, 4):
            mine = [k for k in acked if internode(i) in model4.replicas(text_key(k))]
            on_replica |= mc.held(i, mine)
        self.assertEqual(set(acked) - on_replica, set())

    def check_one_cluster(self, mc, keys, acked):
        """After a join of member 4: one epoch and one member list everywhere, no status that
        sees a split, every key on the replicas the new ring gives it."""
        self.check_joined(mc, keys, 2)
        for i in (1, 2, 3, 4):
            st = mc.status(i)
            self.assertEqual(st["epoch"], 2, "member %d" % i)
            self.assertTrue(st["self_in_ring"], "member %d" % i)
            self.assertEqual(st["discrepancies"]["membership_disagreement"], [], "member %d" % i)
            self.assertEqual([p["reported_epoch"] for p in st["peers"]], [2, 2, 2],
                             "member %d" % i)
        # Acknowledged while the member was away: on every replica now, so QUORUM reads
        # anywhere find them.
        self.check_placement(mc, sorted(acked), (1, 2, 3, 4), exact=False)

    def test_join_with_a_member_away_is_refused_and_keeps_the_epoch(self):
        """Member 3 cut off from all others: the join is refused at once, naming it, and no
        member's epoch moves; once it is back the same join goes through."""
        with MembershipCluster(self.id().split(".")[-1]).start() as mc:
            keys = ["k%d" % j for j in range(1500)]
            mc.load(keys)
            for other in (1, 2, 4):
                mc.c.partition(3, other)
            add = "ALTER CLUSTER ADD NODE '%s'" % internode(4)
            # Bounded by the client: the old wait on the cut-off member outlasts it.
            answer = mc.c.sql(1, add, timeout=60 * kvcluster.scale()) or {}
            self.assertEqual(answer.get("error"),
                             "cluster error: member %s unreachable: a join needs every member; "
                             "retry once it is back" % internode(3))
            for i in (1, 2, 3):
                self.assertEqual(mc.topology(i), (0, [internode(j) for j in (1, 2, 3)]),
                                 "member %d" % i)
            self.assertEqual(mc.topology(4), (0, [internode(4)]))
            # Writes go on meanwhile to the keys whose replicas are both still reachable.
            model3 = RingModel([internode(i) for i in (1, 2, 3)])
            away = ["a%d" % j for j in range(600)]
            away = [k for k in away if internode(3) not in model3.replicas(text_key(k))]
            for start in range(0, len(away), 50):
                rows = [[k, "x"] for k in away[start:start + 50]]
                self.assertEqual(mc.write_batch(1 + start // 50 % 2, rows, 1), "ok")

            mc.c.heal()
            self.assertTrue(mc.c.wait_formed(members=(1, 2, 3)))
            with Writers(mc, limit_s=60) as w:
                answer = mc.c.sql(1, add, timeout=300)
            self.assertNotIn("error", answer or {}, answer)
            self.assertGreater(len(w.acked), 0, w.refused[:5])
            self.check_one_cluster(mc, keys, away)
            self.check_acked_on_a_replica(mc, w.acked)
            # Once in, the same join is answered at once and changes nothing.
            answer = mc.c.sql(1, add, timeout=60)
            self.assertNotIn("error", answer or {}, answer)
            self.assertEqual(mc.topology(3)[0], 2)

    def test_resumed_join_after_a_split_ends_at_one_epoch(self):
        """A join whose window reached members 1, 2 and the joiner but not member 3 (a member
        lost after its ping, or a join of an older version): the same join again sends member 3
        the window before any share moves, and every member ends at one epoch."""
        with MembershipCluster(self.id().split(".")[-1]).start() as mc:
            keys = ["k%d" % j for j in range(1500)]
            mc.load(keys)
            mc.c.stop()
            for i in (1, 2, 4):
                mc.write_topology(i, 1, (1, 2, 3, 4))
                mc.write_topology(i, 1, (1, 2, 3), name="topology.previous")
            mc.c.start()
            self.assertTrue(mc.c.wait_formed(members=(1, 2, 3)))
            self.assertTrue(mc.c.wait_formed(members=(1, 2, 4)))
            self.assertEqual(mc.topology(3), (0, [internode(j) for j in (1, 2, 3)]))
            self.assertEqual(mc.topology(1), (1, [internode(j) for j in (1, 2, 3, 4)]))

            with Writers(mc, limit_s=60) as w:
                answer = mc.c.sql(1, "ALTER CLUSTER ADD NODE '%s'" % internode(4), timeout=300)
            self.assertNotIn("error", answer or {}, answer)
            self.assertGreater(len(w.acked), 0, w.refused[:5])
            self.check_one_cluster(mc, keys, [])
            self.check_acked_on_a_replica(mc, w.acked)

    def test_refusals(self):
        with MembershipCluster(self.id().split(".")[-1]).start() as mc:
            cases = [
                ("ALTER CLUSTER ADD NODE '127.0.0.99:7001'", "cluster error: joiner unreachable"),
                ("ALTER TABLE %s SET (nodes = ['%s'])" % (TABLE, internode(3)), None),
                ("ALTER CLUSTER REMOVE NODE '%s'" % internode(3),
                 "cluster error: cannot remove %s: pinned by table(s) %s; re-pin first "
                 "(ALTER TABLE ... SET (nodes = [...]))" % (internode(3), TABLE)),
            ]
            for statement, want in cases:
                answer = mc.c.sql(1, statement, timeout=60) or {}
                self.assertEqual(answer.get("error"), want, statement)


if __name__ == "__main__":
    unittest.main()
