"""Start-up of the witness threads: each configuration that must not pull logs its refusal once,
exactly, starts no witness thread and leaves an ordinary server that answers SQL; a writable
witness only warns and pulls (here from a primary that is down, so both threads log their
connection failures).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import witfix  # noqa: E402
from witfix import Run, kvcluster  # noqa: E402

ON_CLUSTER = ("witness: [witness] enabled on a CLUSTER member — refusing (a witness must be "
              "standalone; it mirrors a primary, it doesn't join one)")
INCOMPLETE = ("witness: [witness] enabled but databases / primary_sql_addrs / "
              "primary_internode_addrs incomplete — refusing to start")
BAD_NAME = ("witness: [witness] databases holds a name that is not a plain identifier — refusing "
            "to start")
WRITABLE = ("witness: server.read_only is FALSE — the copy can be diverged by local writes; set "
            "server.read_only = true (pull continues anyway)")
BAD_AUTH = ("witness: internode auth config invalid: internode_auth=token requires internode_token "
            "or internode_keyfile — pull not started")
THREAD_LINES = ("witness: cycle", "witness: heartbeat")

MEMBER = "%s:%d" % (kvcluster.node_address(2), kvcluster.INTERNODE_PORT)

# (what, configuration, extra arguments, the one witness line expected)
CASES = [
    ("a cluster member", witfix.witness_toml(internode_token=None),
     ["--seeds", MEMBER, "--internode-port", str(kvcluster.INTERNODE_PORT)], ON_CLUSTER),
    ("no databases", witfix.witness_toml(databases=[]), [], INCOMPLETE),
    ("no internode addresses", witfix.witness_toml(primary_internode_addrs=[]), [], INCOMPLETE),
    ("a database name with SQL in it", witfix.witness_toml(databases=["sales", "sales; DROP"]),
     [], BAD_NAME),
    ("a token mode without a token", witfix.witness_toml(internode_token=""), [], BAD_AUTH),
]
WRITABLE_NODE = 2 + len(CASES)


class RefusalTest(unittest.TestCase):
    def test_refusals_and_the_writable_warning(self):
        witnesses = [(toml, extra) for _, toml, extra, _ in CASES]
        witnesses.append((witfix.witness_toml(read_only=False), []))
        with Run(self.id().split(".")[-1], witnesses) as r:
            for i in range(2, 2 + len(witnesses)):
                r.start_witness(i, wait=False)
            for i in range(2, 2 + len(witnesses)):
                r.node(i).wait_ready()

            # The writable witness runs both threads: with the primary down each iteration of
            # each logs its failure, and two cycles give the refused ones time to show theirs.
            r.until("the writable witness fails two cycles",
                    lambda: len(r.lines(WRITABLE_NODE, witfix.CYCLE_FAILED)) >= 2, 60.0)
            self.assertEqual(r.lines(WRITABLE_NODE, "witness: server.read_only"), [WRITABLE])
            for line in r.lines(WRITABLE_NODE, witfix.CYCLE_FAILED):
                self.assertTrue(line.startswith(witfix.CYCLE_FAILED + "primary SQL connect: "),
                                line)
            beats = r.lines(WRITABLE_NODE, "witness: heartbeat")
            self.assertTrue(beats, "no heartbeat line")
            self.assertTrue(beats[0].startswith("witness: heartbeat connect failed: primary SQL "
                                                "connect: "), beats)

            for i, (what, _, _, want) in enumerate(CASES, start=2):
                with self.subTest(case=what):
                    self.assertEqual(r.lines(i, "witness: "), [want])
                    for prefix in THREAD_LINES:
                        self.assertEqual(r.lines(i, prefix), [])
                    self.assertEqual(r.w_rows(i, "SELECT 1"), [[1]])

            texts = [("witness %d /status" % i, repr(r.status(i)))
                     for i in range(2, 2 + len(witnesses))]
            self.assertEqual(r.secrets_found(texts), [])


if __name__ == "__main__":
    unittest.main()
