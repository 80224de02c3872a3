"""Members joined by an internode token: clusters of two (also behind relays) and three form,
and an outsider without the token that takes over the address of a member that is down cannot
log in by relaying a member's own dial, neither to that member nor to another.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402


def cluster_args(n):
    seeds = ",".join("%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
                     for i in range(1, n + 1))

    def args(node):
        config = os.path.join(node.cluster.work_dir, "n%d.toml" % node.index)
        with open(config, "w") as f:
            f.write('[auth]\ninternode_auth = "token"\ninternode_token = "relay-test-token"\n')
        return ["--seeds", seeds, "--internode-port", str(kvcluster.INTERNODE_PORT),
                "--quic-port", str(kvcluster.CLIENT_PORT), "--config", config]
    return args


class InternodeTokenTest(unittest.TestCase):
    def test_two_members_form(self):
        # Behind relays each member dials its peer's relay, yet proves the peer's member id.
        for proxies in (False, True):
            with self.subTest(proxies=proxies), \
                    Cluster(2, node_args=cluster_args(2), proxies=proxies,
                            proxy_port=kvcluster.INTERNODE_PORT,
                            test_name="token_two_proxied" if proxies else "token_two") as c:
                c.start()
                self.assertTrue(c.wait_formed(), "two token members never saw each other")

    def test_a_relayed_dial_logs_nobody_in(self):
        with Cluster(3, node_args=cluster_args(3), test_name="token_relay") as c:
            c.start()
            self.assertTrue(c.wait_formed(), "three token members never saw each other")
            c.node(2).stop()
            members = [[kvcluster.node_address(i), kvcluster.INTERNODE_PORT] for i in (1, 3)]
            # The members dial the stopped one on their own (statistics, repair, hints); the
            # probe waits for two such dials, each bounded.
            got = c.client("relay", [kvcluster.node_address(2), kvcluster.INTERNODE_PORT],
                           members, 2, 30.0 * kvcluster.scale())
            self.assertEqual(len(got), 2, got)
            for dialer, victim, outcome in got:
                self.assertEqual(outcome, "refused", (dialer, victim))
            self.assertEqual(got[0][0], got[0][1][0], "the first relay goes to the dialer's own")
            self.assertNotEqual(got[1][0], got[1][1][0], "the second goes to another member")


if __name__ == "__main__":
    unittest.main()
