"""Three kvoril-hooks processes with identical seed lists form a static cluster at epoch 0.

Every member builds the same ring from the seeds, so the test route /admin/test/ring answers the
same replicas on all of them; pin lists resolve against the real members; a `topology` file that
cannot be read leaves a member on its seeds at epoch 0, and a sound one is taken as written.
"""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
KEYS = 10000
BATCH = 1000  # paths per probe: each batch travels as one command-line argument


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


def cluster_args(node):
    return ["--seeds", ",".join(seeds(3)), "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT)]


class ClusterStartTest(unittest.TestCase):
    def cluster(self):
        return Cluster(3, binary=HOOKS, node_args=cluster_args,
                       test_name=self.id().split(".")[-1])

    def topology(self, c, i):
        [[status, body]] = c.gets(i, ["/admin/test/topology"])
        self.assertEqual(status, 200, body)
        return body["epoch"], [tuple(m) for m in body["members"]]

    def test_static_cluster_agrees_on_the_ring(self):
        members = [(s, s) for s in seeds(3)]
        with self.cluster() as c:
            c.start()
            for n in c.nodes:
                with open(n.log_path) as f:
                    log = f.read()
                self.assertIn("kvoril mode: cluster", log)
                self.assertNotIn("kvoril mode: standalone", log)
                self.assertEqual(self.topology(c, n.index), (0, members))

            rng = random.Random(104)
            keys = ["%016x" % rng.getrandbits(64) for _ in range(KEYS)]
            answers = {}
            for n in c.nodes:
                got = []
                for start in range(0, KEYS, BATCH):
                    paths = ["/admin/test/ring?key=" + k for k in keys[start:start + BATCH]]
                    got += c.gets(n.index, paths, timeout=30.0)
                self.assertEqual(len(got), KEYS)
                answers[n.index] = [tuple(body["replicas"]) for status, body in got
                                    if status == 200]
                self.assertEqual(len(answers[n.index]), KEYS)
            self.assertEqual(answers[1], answers[2])
            self.assertEqual(answers[1], answers[3])
            # Replication factor 3 on three members: every member, each once, primaries spread.
            for replicas in answers[1]:
                self.assertEqual(sorted(replicas), sorted(seeds(3)))
            primaries = {r[0] for r in answers[1]}
            self.assertEqual(primaries, set(seeds(3)))

            # Pin lists name real members; a statement whose references resolve runs.
            member = seeds(3)[1]
            refused = c.sql(1, "CREATE TABLE pinned_t (PRIMARY KEY (id)) WITH (nodes = "
                               "['nobody'])")
            self.assertIn("cannot pin 'nobody': not a current member (members: %s)"
                          % ", ".join(seeds(3)), str(refused))
            resolved = c.sql(1, "CREATE TABLE pinned_t (PRIMARY KEY (id)) WITH (nodes = "
                                "['%s'])" % member)
            self.assertFalse(isinstance(resolved, dict) and "error" in resolved, resolved)

            # A damaged topology file: the member starts from its seeds at epoch 0.
            n1 = c.node(1)
            for damaged in [b"5\n" + seeds(3)[0].encode() + b"\n",
                            b"-5\n%s %s\n" % (member.encode(), member.encode()),
                            b"4\na:1 \xff\n"]:  # not UTF-8
                n1.stop()
                with open(os.path.join(n1.data_dir, "topology"), "wb") as f:
                    f.write(damaged)
                n1.start()
                self.assertEqual(self.topology(c, 1), (0, members), repr(damaged))
            # A sound one is taken as written.
            n1.stop()
            with open(os.path.join(n1.data_dir, "topology"), "w") as f:
                f.write("3\n" + "".join("%s %s\n" % m for m in members))
            n1.start()
            self.assertEqual(self.topology(c, 1), (3, members))


if __name__ == "__main__":
    unittest.main()
