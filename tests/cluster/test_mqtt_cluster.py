"""Three members with their MQTT brokers, joined by a shared internode token, and mosquitto
clients: a publish on member 1 reaches subscribers on members 2 and 3; with member 3 stopped every
forwarded event costs one failure; with member 2 paused the 4096-event forwarding queue fills and
drops events while member 1 goes on serving its own clients.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from kvcluster import Cluster  # noqa: E402

MQTT_PORT = 1883
FAILED = "kvoril_mqtt_cluster_forward_failed_total"
DROPPED = "kvoril_mqtt_cluster_forward_dropped_total"


def seeds(n):
    return ["%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
            for i in range(1, n + 1)]


def member_args(node):
    config = os.path.join(node.cluster.work_dir, "n%d.toml" % node.index)
    with open(config, "w") as f:
        f.write('[auth]\ninternode_auth = "token"\ninternode_token = "mqtt-cluster-test-token"\n'
                "[mqtt]\nenabled = true\nport = %d\nconnect_rate_limit = 0\n" % MQTT_PORT)
    return ["--seeds", ",".join(seeds(3)), "--internode-port", str(kvcluster.INTERNODE_PORT),
            "--quic-port", str(kvcluster.CLIENT_PORT), "--config", config]


class MqttClusterTest(unittest.TestCase):
    def run_in(self, c, cmd, timeout=30, stdin=None):
        return subprocess.run(c.prefix() + cmd, input=stdin, capture_output=True, text=True,
                              timeout=timeout)

    def spawn(self, c, cmd):
        return subprocess.Popen(c.prefix() + cmd, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def mqtt(self, tool, i, *args):
        # A user name and no login: the superuser, as on every loopback-only server.
        return [tool, "-h", kvcluster.node_address(i), "-p", str(MQTT_PORT), "-u", "admin"] + \
            list(args)

    def metric(self, c, i, name):
        host, port = c.node(i).rest
        out = self.run_in(c, ["curl", "-sS", "-m", "10", "http://%s:%d/metrics" % (host, port)])
        m = re.search(r"^%s (\d+)$" % re.escape(name), out.stdout, re.M)
        return int(m.group(1)) if m else 0

    def until(self, what, check, seconds=20.0):
        deadline = time.monotonic() + seconds * kvcluster.scale()
        while True:
            got = check()
            if got or time.monotonic() > deadline:
                self.assertTrue(got, what)
                return got
            time.sleep(0.2)

    def test_forwarding_between_three_members(self):
        if shutil.which("mosquitto_sub") is None or shutil.which("mosquitto_pub") is None:
            self.skipTest("mosquitto clients not installed")
        with Cluster(3, node_args=member_args, test_name="mqtt_cluster") as c:
            c.start()
            self.assertTrue(c.wait_formed(), "the members never saw each other")
            # A member opens its MQTT listener after its client and REST ones.
            for i in (1, 2, 3):
                self.until("member %d's MQTT port listens" % i, lambda i=i: c.probe_connect(
                    None, (kvcluster.node_address(i), MQTT_PORT), 0.5) == "ok")

            # A publish on member 1 reaches the subscribers on members 2 and 3. The publish is
            # repeated (bounded) until both subscriptions are in place.
            subs = [self.spawn(c, self.mqtt("mosquitto_sub", i, "-t", "fan/#", "-C", "1",
                                            "-W", "30"))
                    for i in (2, 3)]
            try:
                def publish(_):
                    if all(s.poll() is not None for s in subs):
                        return
                    self.run_in(c, self.mqtt("mosquitto_pub", 1, "-t", "fan/1", "-m", "hello"))
                    time.sleep(0.5)
                kvcluster.Limits(60, 30).run(publish)
                outs = [s.communicate(timeout=30)[0] for s in subs]
            finally:
                for s in subs:
                    if s.poll() is None:
                        s.kill()
                        s.wait()
            self.assertEqual(outs, ["hello\n", "hello\n"])

            # Member 3 stopped: one failure for each event of one client that connects and
            # publishes three messages (its Connected event and the three publishes).
            c.node(3).stop()
            before = self.metric(c, 1, FAILED)
            pub = self.run_in(c, self.mqtt("mosquitto_pub", 1, "-t", "gone/x", "-l"),
                              stdin="a\nb\nc\n")
            self.assertEqual(pub.returncode, 0, pub.stdout + pub.stderr)
            self.until("four failed forwards", lambda: self.metric(c, 1, FAILED) - before >= 4, 60)
            # No fifth failure follows.
            settle = time.monotonic() + 1.5
            while time.monotonic() < settle and self.metric(c, 1, FAILED) - before == 4:
                time.sleep(0.2)
            self.assertEqual(self.metric(c, 1, FAILED) - before, 4)
            self.assertEqual(self.metric(c, 1, DROPPED), 0)

            # Member 2 paused: every forward to it waits its 500 ms, so a burst of publishes
            # fills the queue; the broker keeps serving its own clients meanwhile. The clients
            # connect before the pause: with a member paused, the connected-driver row that a
            # connection writes waits for its write quorum.
            connack = 'kvoril_mqtt_packets_total{type="connack",dir="out"}'
            suback = 'kvoril_mqtt_packets_total{type="suback",dir="out"}'
            acked = self.metric(c, 1, connack)
            subscribed = self.metric(c, 1, suback)
            local = self.spawn(c, self.mqtt("mosquitto_sub", 1, "-t", "local/#", "-C", "1",
                                            "-W", "120"))
            burst = subprocess.Popen(c.prefix() + self.mqtt("mosquitto_pub", 1, "-t", "burst/x",
                                                            "-l"),
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, text=True)
            still = subprocess.Popen(c.prefix() + self.mqtt("mosquitto_pub", 1, "-t", "local/1",
                                                            "-l"),
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, text=True)
            paused = False
            try:
                self.until("three clients connected",
                           lambda: self.metric(c, 1, connack) - acked >= 3, 60)
                self.until("the local subscription",
                           lambda: self.metric(c, 1, suback) - subscribed >= 1, 60)
                c.node(2)._signal_group(signal.SIGSTOP)
                paused = True
                burst.stdin.write("".join("m%d\n" % k for k in range(6000)))
                burst.stdin.close()
                self.until("dropped forwards", lambda: self.metric(c, 1, DROPPED) > 0, 60)
                still.stdin.write("still\n")
                still.stdin.close()
                got = local.communicate(timeout=60)[0]
                self.assertEqual(got, "still\n")
                self.assertGreater(self.metric(c, 1, FAILED), 0)
            finally:
                for p in (local, burst, still):
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                if paused:
                    c.node(2)._signal_group(signal.SIGCONT)


if __name__ == "__main__":
    unittest.main()
