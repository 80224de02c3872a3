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

HOOKS = os.environ.get("KVORIL_HOOKS_BINARY") or os.path.join(
    kvcluster.HERE, "..", "..", "build", "src", "kvoril", "kvoril-hooks")
TABLE = "kv"
QUORUM_TEXT = ("cluster error: write quorum not met: %d/%d acks "
               "(the write may have been applied)")


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


class ReplicaCluster:
    """n members that first run standalone to create TABLE, then as a cluster."""

    def __init__(self, test, n, replication_factor=None):
        self.n = n
        self.rf = replication_factor
        self.clustered = False
        self.c = Cluster(n, binary=HOOKS, mode="namespace", node_args=self.args,
                         test_name=test.id().split(".")[-1])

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
        with ReplicaCluster(self, 3).start() as rc:
            rc.c.node(3).kill()
            # QUORUM through either survivor: all acknowledged and on both survivors.
            written = {}
            for via in (1, 2):
                pairs = [("q%d_%d" % (via, j), "v%d" % j) for j in range(20)]
                self.assertEqual(rc.write(via, pairs, 1), ["ok"] * len(pairs), via)
                written.update(pairs)
            for i in (1, 2):
                self.assertEqual(rc.local(i, list(written)), written, "member %d" % i)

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

    def test_kill_loop_loses_no_acknowledged_write(self):
        """Each cycle kills one member, writes at QUORUM through a survivor, restarts it and
        checks every acknowledged write against a model: a quorum of members holds it, or a
        newer write of the same key (an unacknowledged attempt may have been applied)."""
        rng = random.Random(108)
        keys = ["k%d" % j for j in range(8)]
        loop = kvcluster.Limits(20, 240)  # both scaled by KVORIL_CLUSTER_SCALE
        model = {}  # key -> (value, stamp) of the newest acknowledged write
        acked, failures = [0], []
        with ReplicaCluster(self, 3).start() as rc:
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
                        # Suspended peers: a member restarted within the pool's breaker window.
                        self.assertEqual(outcome, QUORUM_TEXT % (1, 2))
                        failures.append((step, victim, via, k))
                rc.c.node(victim).start()
                held = [rc.local_stamped(i, list(model)) for i in (1, 2, 3)]
                for k, (v, stamp) in model.items():
                    copies = 0
                    for h in held:
                        got = h.get(k)
                        if got and (got[1] > stamp or got == (v, stamp)):
                            copies += 1
                    self.assertGreaterEqual(copies, 2, "cycle %d: %s=%s %r on %d members %r"
                                            % (step, k, v, stamp, copies, held))
            cycles = loop.run(cycle)
        self.assertGreater(cycles, 0)
        self.assertGreater(acked[0], 0, failures)
        sys.stderr.write("kill loop: %d cycles, %d acknowledged writes, %d refused\n"
                         % (cycles, acked[0], len(failures)))


if __name__ == "__main__":
    unittest.main()
