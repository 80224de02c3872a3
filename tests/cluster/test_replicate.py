"""Replicated writes at ONE, QUORUM and ALL on a three-member cluster (namespace mode, rf 3).

Tables are created while the members run standalone (cluster statements are not served yet),
then the same data directories start as a cluster. The test routes drive the coordinator:
POST /admin/test/replicate writes one key through a member, GET /admin/test/local reads the
version that member stores.
"""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
TABLE = "kv"
HINTS_BUILT = os.path.exists(os.path.join(
    kvcluster.HERE, "..", "..", "src", "kvoril_cluster", "replication", "hints.h"))
QUORUM_TEXT = ("cluster error: write quorum not met: %d/%d acks "
               "(the write may have been applied)")


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


class ReplicaCluster:
    """n members that first run standalone to create TABLE, then as a cluster."""

    def __init__(self, name, n, replication_factor=None, clock_rate=1):
        self.n = n
        self.rf = replication_factor
        self.clustered = False
        self.c = Cluster(n, binary=HOOKS, mode="namespace", node_args=self.args,
                         test_name=name, clock_rate=clock_rate)

    def args(self, node):
        if not self.clustered:
            return []
        out = ["--seeds", ",".join(seeds(self.n)),
               "--internode-port", str(kvcluster.INTERNODE_PORT),
               "--quic-port", str(kvcluster.CLIENT_PORT)]
        if self.rf is not None:
            config = os.path.join(node.cluster.work_dir, "rf-n%d.toml" % node.index)
            with open(config, "w") as f:
                f.write("[cluster]\nreplication_factor = %d\n" % self.rf)
            out += ["--config", config]
        return out

    def start(self):
        self.c.start()
        for i in range(1, self.n + 1):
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

    # The outcome text of each write: "ok" or the error text.
    def write(self, i, keys_values, level):
        return [text for text, _ in self.write_stamped(i, keys_values, level)]

    # (outcome text, stamp as a tuple) of each write.
    def write_stamped(self, i, keys_values, level):
        bodies = [{"table": TABLE, "key": k, "value": v, "level": level}
                  for k, v in keys_values]
        out = []
        for status, body, _ in self.c.posts(i, "/admin/test/replicate", bodies):
            if status != 200:
                raise RuntimeError("replicate route answered %d: %r" % (status, body))
            out.append(("ok" if body["ok"] else body["error"], tuple(body["hlc"])))
        return out

    # The outcome text of one batch of [key, value] rows.
    def write_batch(self, i, rows, level):
        [[status, body, _]] = self.c.posts(i, "/admin/test/replicate",
                                           [{"table": TABLE, "rows": rows, "level": level}])
        if status != 200:
            raise RuntimeError("replicate route answered %d: %r" % (status, body))
        return "ok" if body["ok"] else body["error"]

    # key -> stored value (None for a deletion marker) at member i, absent keys left out.
    def local(self, i, keys):
        return {k: v for k, (v, _) in self.local_stamped(i, keys).items()}

    # key -> (stored value, stamp as a tuple) at member i.
    def local_stamped(self, i, keys):
        paths = ["/admin/test/local?table=%s&key=%s" % (TABLE, k) for k in keys]
        out = {}
        for k, (status, body) in zip(keys, self.c.gets(i, paths)):
            if status != 200:
                raise RuntimeError("local route answered %d: %r" % (status, body))
            if body["found"]:
                out[k] = (body["value"], tuple(body["hlc"]))
        return out


class ReplicateLevelsTest(unittest.TestCase):
    def test_levels_with_members_down(self):
        with ReplicaCluster(self.id().split(".")[-1], 3).start() as rc:
            rc.c.node(3).kill()
            # QUORUM through either survivor: all acknowledged and on both survivors.
            written = {}
            for via in (1, 2):
                pairs = [("q%d_%d" % (via, j), "v%d" % j) for j in range(20)]
                self.assertEqual(rc.write(via, pairs, 1), ["ok"] * len(pairs), via)
                written.update(pairs)
            for i in (1, 2):
                self.assertEqual(rc.local(i, list(written)), written, "member %d" % i)

            # A batch groups its rows by replica list; each group reaches its quorum.
            rows = [["b%d" % j, "bv%d" % j] for j in range(30)]
            self.assertEqual(rc.write_batch(2, rows, 1), "ok")
            for i in (1, 2):
                self.assertEqual(rc.local(i, [k for k, _ in rows]), dict(rows), "member %d" % i)

            # ALL misses the dead member; the row stays on the live two.
            self.assertEqual(rc.write(1, [("all1", "x")], 2), [QUORUM_TEXT % (2, 3)])
            for i in (1, 2):
                self.assertEqual(rc.local(i, ["all1"]), {"all1": "x"}, "member %d" % i)

            # Two down: QUORUM has only the coordinator's own copy.
            rc.c.node(2).kill()
            self.assertEqual(rc.write(1, [("two_down", "y")], 1), [QUORUM_TEXT % (1, 2)])
            self.assertEqual(rc.local(1, ["two_down"]), {"two_down": "y"})
            # ONE is met by the coordinator alone.
            self.assertEqual(rc.write(1, [("one", "z")], 0), ["ok"])
            self.assertEqual(rc.write_batch(1, [["bb", "w"]], 1), QUORUM_TEXT % (1, 2))

    def kill_loop(self, rc, count, seconds):
        """Each cycle kills one member, writes at QUORUM through a survivor, restarts it and
        checks every acknowledged write against a model: a quorum of members holds it, or a
        newer write of the same key (an unacknowledged attempt may have been applied).
        Returns the model, key -> (value, stamp) of the newest acknowledged write."""
        rng = random.Random(108)
        keys = ["k%d" % j for j in range(8)]
        loop = kvcluster.Limits(count, seconds)  # both scaled by KVORIL_CLUSTER_SCALE
        model = {}
        acked, refused = [0], []

        def cycle(step):
            victim = rng.randint(1, 3)
            via = rng.choice([i for i in (1, 2, 3) if i != victim])
            rc.c.node(victim).kill()
            pairs = [(k, "c%d" % step) for k in rng.sample(keys, 4)]
            for (k, v), (outcome, stamp) in zip(pairs, rc.write_stamped(via, pairs, 1)):
                if outcome == "ok":
                    model[k] = (v, stamp)
                    acked[0] += 1
                else:
                    # The other survivor is still suspended by the coordinator's circuit
                    # breaker when it was down itself less than 10 s ago.
                    self.assertEqual(outcome, QUORUM_TEXT % (1, 2))
                    refused.append((step, victim, via, k))
            rc.c.node(victim).start()
            held = [rc.local_stamped(i, list(model)) for i in (1, 2, 3)]
            for k, (v, stamp) in model.items():
                copies = sum(1 for h in held
                             if h.get(k) and (h[k][1] > stamp or h[k] == (v, stamp)))
                self.assertGreaterEqual(copies, 2, "cycle %d: %s=%s %r on %d members %r"
                                        % (step, k, v, stamp, copies, held))

        cycles = loop.run(cycle)
        self.assertGreater(cycles, 0)
        self.assertGreater(acked[0], 0, refused)
        sys.stderr.write("kill loop: %d cycles, %d acknowledged writes, %d refused\n"
                         % (cycles, acked[0], len(refused)))
        return model

    def test_kill_loop_loses_no_acknowledged_write(self):
        with ReplicaCluster(self.id().split(".")[-1], 3).start() as rc:
            self.kill_loop(rc, 20, 240)

    @unittest.skipUnless(HINTS_BUILT, "needs the hint queues (replication/hints.h)")
    def test_kill_loop_converges_after_heal(self):
        """After the last restart and the hint drain, all three members hold the same newest
        version of every key, at or above its acknowledged write."""
        with ReplicaCluster(self.id().split(".")[-1], 3).start() as rc:
            model = self.kill_loop(rc, 10, 120)
            keys = sorted(model)
            deadline = time.monotonic() + 90 * kvcluster.scale()
            while True:
                held = [rc.local_stamped(i, keys) for i in (1, 2, 3)]
                same = all(held[0].get(k) is not None and held[0].get(k) == h.get(k)
                           for h in held for k in keys)
                if same or time.monotonic() > deadline:
                    break
                # A write on each member queues a hint flush there while hints wait.
                for i in (1, 2, 3):
                    rc.write(i, [("nudge", "n")], 0)
                time.sleep(1)
            self.assertTrue(same, held)
            for k, (v, stamp) in model.items():
                self.assertTrue(held[0][k][1] > stamp or held[0][k] == (v, stamp), (k, held[0]))


if __name__ == "__main__":
    unittest.main()
