"""Clients on a three-member cluster (rf 3) under partitions, kills and heals: the history of
their reads, writes and compare-and-sets at QUORUM must be linearizable, and after the final
heal a read at ALL of each key must hold the checker's final state. 60 s, times
KVORIL_CLUSTER_SCALE; the seed comes from KVORIL_NEMESIS_SEED when set, a client's time limit
per operation from KVORIL_NEMESIS_OP_TIMEOUT (seconds, default 3), and the client form from
KVORIL_NEMESIS_CLIENT (routes, the default, or sql once statements reach the cluster).

On failure the fixture keeps the work directory under the artefact directory: history.jsonl
(and each client's part), nemesis.jsonl, checker-report.txt and every member's log.

Real clock: the history's times, the faults' durations and the clients' timeouts are real time.
"""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
import nemesis  # noqa: E402
from test_replicate import TABLE, ReplicaCluster  # noqa: E402


class NemesisFaultsTest(unittest.TestCase):
    def test_partition_cuts_both_ways_kill_restarts_and_heal_restores(self):
        with ReplicaCluster(self.id().split(".")[-1], 3).start() as rc:
            c = rc.c
            nem = nemesis.Nemesis(c, random.Random(7))

            def reach(a, b):
                return c.probe_connect(a, (kvcluster.node_address(b), kvcluster.INTERNODE_PORT),
                                       1.0)

            for minority in ([1], [3]):
                e = nem.partition(minority)
                majority = e["majority"]
                self.assertEqual(sorted(minority + majority), [1, 2, 3])
                for a in minority:
                    for b in majority:
                        self.assertEqual(reach(a, b), "timeout", (a, b))
                        self.assertEqual(reach(b, a), "timeout", (b, a))
                self.assertEqual(reach(majority[0], majority[1]), "ok")
                nem.heal()
                for a, b in ((1, 2), (2, 3), (3, 1)):
                    self.assertEqual(reach(a, b), "ok", (a, b))

            # A random partition always leaves a strict majority on one side.
            for _ in range(5):
                e = nem.partition()
                self.assertGreater(len(e["majority"]), len(e["minority"]))
                nem.heal()

            before = c.node(2).proc.pid
            nem.kill(2, down_s=0.2)
            self.assertTrue(c.node(2).is_running())
            self.assertNotEqual(c.node(2).proc.pid, before)
            c.node(3).kill()
            self.assertEqual(nem.heal()["started"], [3])
            self.assertTrue(all(n.is_running() for n in c.nodes))
            self.assertEqual([e["nemesis"] for e in nem.events][-3:],
                             ["kill", "restart", "heal"])


class NemesisRunTest(unittest.TestCase):
    def test_history_is_linearizable_and_the_final_state_holds(self):
        seconds = 60.0 * kvcluster.scale()
        seed = int(os.environ.get("KVORIL_NEMESIS_SEED") or time.time())
        with ReplicaCluster(self.id().split(".")[-1], 3).start() as rc:
            run = nemesis.run(rc.c, TABLE, seconds, clients=5, keys=4, interval_s=5.0,
                              seed=seed)
            summary = "seed %d; clients %r; nemesis %r" % (
                seed, run.tallies, [e["nemesis"] for e in run.nemesis_events])
            sys.stderr.write("nemesis run: %s\n" % summary)
            acked = sum(1 for e in run.events if e["type"] == "ok")
            faults = [e for e in run.nemesis_events if e["nemesis"] in ("partition", "kill")]
            self.assertGreater(acked, 100, summary)
            self.assertGreater(len(faults), 0, summary)
            self.assertTrue(run.result.valid, "%s\n%s" % (summary, run.result.report()))
            finals = run.result.final_states()
            for key, out in sorted(run.final_reads.items()):
                self.assertEqual(out.kind, "ok", "ALL read of %s: %s" % (key, out.error))
                self.assertEqual(out.value, finals[key], key)


class SqlAdapterTest(unittest.TestCase):
    def test_statements_on_a_standalone_member_give_a_linearizable_history(self):
        """The statement form of the workload, which the cluster run switches to once SQL
        reaches the cluster, against one standalone member (one fault: a kill with restart,
        or a partition that cuts nothing)."""
        with kvcluster.Cluster(1, mode="namespace",
                               test_name=self.id().split(".")[-1]) as c:
            c.start()
            run = nemesis.run(c, "r", 6.0, clients=3, keys=2, interval_s=60.0, seed=3,
                              adapter_name="sql")
            kinds = {}
            for t in run.tallies:
                for name, n in t.items():
                    if name != "errors":
                        kinds[name] = kinds.get(name, 0) + n
            for kind in ("read ok", "write ok", "cas ok", "cas fail"):
                self.assertGreater(kinds.get(kind, 0), 0, (kind, run.tallies))
            self.assertTrue(run.result.valid, run.result.report())
            finals = run.result.final_states()
            for key, out in run.final_reads.items():
                self.assertEqual((out.kind, out.value), ("ok", finals[key]), key)


class OutcomeTextsTest(unittest.TestCase):
    def test_only_the_definite_failures_are_failures(self):
        """Errors as a member displays them: a definite failure is checked as never applied,
        every other error of a change as unknown. Read errors change nothing."""
        cases = [
            ("constraint violation: CAS contention: update could not be serialized "
             "(last: promises 1/2 of 3 replicas [peer n2 prepare transport: timed out])",
             True, "fail"),
            ("constraint violation: CAS contention: update lost to concurrent writers "
             "(not applied)", True, "fail"),
            ("cluster error: CAS outcome unknown: CAS contention: update lost to concurrent "
             "writers", True, "info"),
            ("cluster error: CAS outcome unknown: write quorum not met: 1/2 acks (the write may "
             "have been applied)", True, "info"),
            ("cluster error: CAS outcome unknown: replicas unreachable while a proposal was in "
             "flight", True, "info"),
            ("busy: engine write-locked, retry", True, "info"),
            ("cluster error: read quorum not met: 1/2 replicas responded", False, "fail"),
        ]
        for text, changes, kind in cases:
            with self.subTest(text):
                out = nemesis._written({"ok": False, "error": text}, changes)
                self.assertEqual((out.kind, out.error), (kind, text))
        self.assertIsNone(nemesis._written({"ok": True}, True))


if __name__ == "__main__":
    unittest.main()
