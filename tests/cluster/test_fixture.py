"""Self-test of the multi-node fixture, in namespace mode and in loopback mode.

The cluster mode of the server is not needed: the nodes are standalone kvoril processes, which
is enough to show that processes, namespaces, nftables rules and proxies come and go as the
fixture says.
"""

import datetime
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faultproxy  # noqa: E402
import kvcluster  # noqa: E402
from kvcluster import Cluster, Limits  # noqa: E402


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes; its parent (this process) has not reaped it yet.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except OSError:
        return False


def parse_now(value):
    """A timestamp as the REST answer gives it (milliseconds or ISO 8601 text): seconds."""
    if isinstance(value, (int, float)):
        return value / 1000.0
    return datetime.datetime.fromisoformat(value.replace(" ", "T")).replace(
        tzinfo=datetime.timezone.utc).timestamp()


def node_now(c, i):
    """Member i's wall clock, as SELECT now() reads it: seconds since the epoch."""
    answer = c.sql(i, "SELECT now()")
    [[value]] = answer["rows"]
    return parse_now(value)


def uptime(c, i):
    """Member i's kvoril_uptime_seconds."""
    out = subprocess.run(c.prefix() + ["curl", "-sf", "http://%s:%d/metrics" % (
        kvcluster.node_address(i), kvcluster.METRICS_PORT)], capture_output=True, text=True,
        timeout=30)
    for line in out.stdout.splitlines():
        if line.startswith("kvoril_uptime_seconds "):
            return float(line.split()[1])
    raise AssertionError("no uptime on member %d: %r" % (i, out.stdout[:200]))


class ModeTests:
    MODE = None

    def cluster(self, n, **kw):
        kw.setdefault("test_name", self.id().split(".")[-1])
        return Cluster(n, mode=self.MODE, **kw)

    def test_three_nodes_start_and_stop_leaving_nothing_behind(self):
        with self.cluster(3, proxies=True, proxy_port=kvcluster.REST_PORT) as c:
            self.assertEqual(c.mode, self.MODE)
            c.start()
            pids = {n.proc.pid for n in c.nodes} | {p.proc.pid for p in c.proxies.values()}
            self.assertEqual(len(pids), 6)
            for i in (1, 2, 3):
                self.assertEqual(c.probe_connect(None, c.node(i).client, 2.0), "ok")
                via = [kvcluster.proxy_address(i), kvcluster.REST_PORT]
                self.assertEqual(c.client("request", "", via, 2.0), "ok")
            c.stop()
            for n in c.nodes:
                self.assertFalse(n.is_running())
            netns = c.netns
            work_dir = c.work_dir
        for pid in pids:
            self.assertFalse(alive(pid), "pid %d survived the fixture" % pid)
            with self.assertRaises(ProcessLookupError):
                os.killpg(pid, 0)
        if netns:
            self.assertNotIn(netns, kvcluster.list_namespaces())
        self.assertFalse(os.path.exists(work_dir), "a passing test keeps no artefacts")

    def test_killed_node_restarts_on_its_data_directory(self):
        with self.cluster(1) as c:
            c.start()
            answer = c.sql(1, "CREATE TABLE fixture_probe (PRIMARY KEY (id))")
            self.assertNotIn("error", answer or {}, answer)
            node = c.node(1)
            first = node.proc.pid
            self.assertEqual(node.kill(), -9)
            self.assertFalse(alive(first))
            node.restart()
            self.assertNotEqual(node.proc.pid, first)
            tables = [row[0] for row in c.sql(1, "SHOW TABLES")["rows"]]
            self.assertIn("fixture_probe", tables)
            with open(os.path.join(node.data_dir, "runtime", "starts")) as f:
                self.assertEqual(int(f.read().strip()), 2)
            self.assertIn("--- start 2:", open(node.log_path).read())

    def test_partition_cuts_one_link_and_heal_restores_it(self):
        port = kvcluster.REST_PORT
        with self.cluster(3, proxies=True, proxy_port=port) as c:
            c.start()
            if c.netns:
                # Kernel drops: a connect from node 1's address to node 2 times out.
                to = lambda a, b: c.probe_connect(a, (kvcluster.node_address(b), port), 1.0)
            else:
                # Proxies: node 1's requests into node 2's proxy are swallowed.
                to = lambda a, b: c.client("request", kvcluster.node_address(a),
                                           [kvcluster.proxy_address(b), port], 1.0)
            self.assertEqual(to(1, 2), "ok")
            c.partition(1, 2)
            self.assertEqual(to(1, 2), "timeout")
            self.assertEqual(to(2, 1), "timeout")
            self.assertEqual(to(3, 2), "ok")
            self.assertEqual(to(3, 1), "ok")
            self.assertEqual(to(1, 3), "ok")
            c.heal()
            self.assertEqual(to(1, 2), "ok")
            self.assertEqual(to(2, 1), "ok")
            if c.netns:
                self.assertNotIn("drop", c.nft_rules())

    def test_proxy_reset_closes_the_connection(self):
        port = kvcluster.REST_PORT
        with self.cluster(2, proxies=True, proxy_port=port) as c:
            c.start()
            c.reset_link(1, 2)
            via = [kvcluster.proxy_address(2), port]
            self.assertEqual(c.client("request", kvcluster.node_address(1), via, 2.0), "reset")
            self.assertEqual(c.client("request", kvcluster.node_address(2), via, 2.0), "ok")

    def test_proxy_adds_its_delay_to_a_ping_pong(self):
        port = kvcluster.REST_PORT
        with self.cluster(1, proxies=True, proxy_port=port) as c:
            c.start()
            direct = c.client("rtts", "", list(c.node(1).rest), 10, 5.0)
            via = [kvcluster.proxy_address(1), port]
            passing = c.client("rtts", "", via, 10, 5.0)
            self.assertLess(statistics.median(passing), 20.0, passing)
            c.delay(None, 1, 50, 10)
            delayed = c.client("rtts", "", via, 20, 5.0)
            base = statistics.median(direct)
            added = [d - base for d in delayed]
            # 50 +/- 10 ms. A single sample may run late on a busy machine (one scheduling
            # delay); the median below is what shows the delay is applied once, not twice.
            for a in added:
                self.assertGreaterEqual(a, 39.0, added)
                self.assertLessEqual(a, 95.0, added)
            self.assertTrue(44.0 <= statistics.median(added) <= 60.0, added)
            self.assertGreater(max(added) - min(added), 2.0, "jitter is applied")
            c.heal()
            self.assertLess(statistics.median(c.client("rtts", "", via, 10, 5.0)), 20.0)


class NamespaceMode(ModeTests, unittest.TestCase):
    MODE = "namespace"

    def test_packet_loss_rule_drops_the_link(self):
        with self.cluster(2) as c:
            c.start()
            dst = [kvcluster.node_address(2), kvcluster.CLIENT_PORT]
            src = kvcluster.node_address(1)
            c.loss(1, 2, 50)
            self.assertIn("numgen random mod 100 < 50", c.nft_rules())
            # A connect needs its SYN and its SYN-ACK through: one in four, before the first
            # retransmission at one second. 40 tries all alike has odds of 1 in 100,000.
            outcomes = c.client("connects", src, dst, 0.2, 40)
            self.assertIn("ok", outcomes)
            self.assertIn("timeout", outcomes)
            c.heal()
            c.loss(1, 2, 100)
            self.assertEqual(c.client("connects", src, dst, 0.5, 3), ["timeout"] * 3)
            c.heal()
            self.assertEqual(
                c.probe_connect(1, (kvcluster.node_address(2), kvcluster.CLIENT_PORT), 1.0), "ok")

    def test_only_stale_namespaces_are_removed(self):
        ok, why = kvcluster.probe_namespace_mode()
        if not ok:
            self.skipTest("needs namespace mode (%s)" % why)
        gone = subprocess.Popen(["true"])
        gone.wait()
        stale = "kvt-%d" % gone.pid
        live = "kvt-%d" % os.getppid()
        for name in (stale, live):
            subprocess.run(["ip", "netns", "add", name], check=True)
        try:
            removed = kvcluster.remove_stale_namespaces()
            names = kvcluster.list_namespaces()
            self.assertIn(stale, removed)
            self.assertNotIn(stale, names)
            self.assertIn(live, names)
        finally:
            for name in (stale, live):
                subprocess.run(["ip", "netns", "del", name], capture_output=True)


class LoopbackMode(ModeTests, unittest.TestCase):
    MODE = "loopback"

    def test_kernel_faults_skip_naming_namespace_mode(self):
        with self.cluster(2) as c:
            with self.assertRaises(unittest.SkipTest) as raised:
                c.loss(1, 2, 10)
            self.assertIn("namespace mode", str(raised.exception))


class Pieces(unittest.TestCase):
    def test_loop_ends_at_its_count_limit(self):
        limits = Limits(100, 5)
        t0 = time.monotonic()
        calls = []
        self.assertEqual(limits.run(calls.append), limits.count)
        self.assertEqual(limits.stopped_by, "count")
        self.assertEqual(calls, list(range(limits.count)))
        self.assertLess(time.monotonic() - t0, limits.seconds)

    def test_loop_ends_at_its_time_limit(self):
        limits = Limits(100, 0.5)
        t0 = time.monotonic()
        done = limits.run(lambda i: time.sleep(0.02))
        elapsed = time.monotonic() - t0
        self.assertEqual(limits.stopped_by, "time")
        self.assertLess(done, limits.count)
        self.assertGreaterEqual(elapsed, limits.seconds)
        self.assertLess(elapsed, limits.seconds + 0.2)

    def test_nodes_run_on_the_cores_given(self):
        # The first two cores this run may use: a run pinned elsewhere (taskset) tests the same.
        own = sorted(os.sched_getaffinity(0))
        if len(own) < 2:
            self.skipTest("needs two cores")
        a, b = own[0], own[1]
        pair = "%d-%d" % (a, b) if b == a + 1 else "%d,%d" % (a, b)
        with Cluster(2, mode="loopback", cores=[str(a), pair]) as c:
            c.start()
            for node, want in ((c.node(1), str(a)), (c.node(2), pair)):
                self.assertIn("taskset -c %s " % want, open(node.log_path).read())
                with open("/proc/%d/status" % node.proc.pid) as f:
                    allowed = [l for l in f if l.startswith("Cpus_allowed_list:")][0]
                self.assertEqual(allowed.split()[1], want)

    def test_a_loopback_cluster_keeps_other_runs_off_its_addresses(self):
        # Another run on this machine (another build folder) would bind the same addresses: it
        # waits for the lock a loopback cluster holds while open, nested ones included.
        probe = [sys.executable, "-c",
                 "import fcntl, os, sys\n"
                 "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
                 "try:\n    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                 "except BlockingIOError:\n    sys.exit(3)\n",
                 kvcluster._LOOPBACK_LOCK_PATH]
        with Cluster(1, mode="loopback"):
            with Cluster(1, mode="loopback"):
                pass
            self.assertEqual(subprocess.run(probe).returncode, 3)
        self.assertEqual(subprocess.run(probe).returncode, 0)

    def test_topology_names_real_addresses_and_routes_through_proxies(self):
        with Cluster(3, mode="loopback", proxies=True, proxy_port=kvcluster.INTERNODE_PORT) as c:
            c.start()
            text = ("1\n"
                    "127.0.0.11:7001 127.0.0.101:7001\n"
                    "127.0.0.12:7001 127.0.0.102:7001\n"
                    "127.0.0.13:7001 127.0.0.103:7001\n")
            for n in c.nodes:
                with open(os.path.join(n.data_dir, "topology")) as f:
                    self.assertEqual(f.read(), text)
                self.assertFalse(os.path.exists(os.path.join(n.data_dir, "topology.tmp")))

    def test_fast_clock_gives_every_member_one_fast_reading(self):
        """At rate 10 a member's wall clock reads the fixture's product time, for a member
        started later and one restarted too, and its uptime (the monotonic clock) grows ten
        times as fast as real time."""
        with Cluster(2, clock_rate=10, test_name="fast_clock") as c:
            c.node(1).start()
            c.until_product_time(c.product_time() + 20)
            c.node(2).start()
            c.node(1).kill()
            c.node(1).start()
            for i in (1, 2):
                before = c.product_time()
                got = node_now(c, i)
                after = c.product_time()
                self.assertGreaterEqual(got, before - 1.0, "member %d" % i)
                self.assertLessEqual(got, after + 1.0, "member %d" % i)
            self.assertGreater(c.product_time() - time.time(), 15.0)
            start, up = time.monotonic(), uptime(c, 2)
            time.sleep(1.0)
            rate = (uptime(c, 2) - up) / (time.monotonic() - start)
            self.assertGreater(rate, 7.0)
            self.assertLess(rate, 13.0)

    def test_fast_clock_reading_does_not_depend_on_how_long_a_launch_takes(self):
        """A member whose launch takes half a second of real time (a busy machine stretches
        ip, taskset, env and the loader) still reads the fixture's product time: the launch
        would otherwise put it (rate - 1) * 0.5 s behind."""
        with Cluster(1, clock_rate=10, test_name="slow_launch") as c:
            node = c.node(1)
            env = node.clock_env
            node.clock_env = lambda: ["sh", "-c", 'sleep 0.5; exec "$@"', "sh"] + env()
            node.start()
            before = c.product_time()
            got = node_now(c, 1)
            after = c.product_time()
            self.assertGreaterEqual(got, before - 0.05)
            self.assertLessEqual(got, after + 0.05)

    def test_failing_test_keeps_its_artefacts(self):
        root = os.path.join(kvcluster.tempfile.gettempdir(), "kvt-artefacts-test-%d" % os.getpid())
        os.environ["KVORIL_TEST_ARTEFACTS"] = root
        try:
            with self.assertRaises(ZeroDivisionError):
                with Cluster(1, mode="loopback", test_name="doomed") as c:
                    os.makedirs(c.node(1).data_dir)
                    open(os.path.join(c.node(1).data_dir, "marker"), "w").close()
                    1 / 0
            kept = c.artefact_dir
            self.assertTrue(kept.startswith(root))
            self.assertTrue(os.path.exists(os.path.join(kept, "n1", "marker")))
        finally:
            del os.environ["KVORIL_TEST_ARTEFACTS"]
            kvcluster.shutil.rmtree(root, ignore_errors=True)

    def test_a_relay_whose_socket_was_closed_under_it_ends_quietly(self):
        # The proxy's close, or a reset by the other direction, closes a relay's sockets while its
        # thread may be between two reads: the thread must end as on any closed connection.
        proxy = faultproxy.FaultProxy(("127.0.0.1", 0), ("127.0.0.1", 9))
        try:
            for closed in ("source", "both"):
                with self.subTest(closed=closed):
                    src, dst = socket.socketpair()
                    src.close()
                    if closed == "both":
                        dst.close()
                    proxy._pump(src, dst, "c2s", None, threading.Event())
                    dst.close()
        finally:
            proxy.close()


if __name__ == "__main__":
    unittest.main()
