"""Multi-node test fixture: real kvoril processes on loopback, with faults.

Node i (from 1) listens on 127.0.0.(10+i) with its client, internode, REST and metrics ports; the
fault proxy in front of node i, when there is one, listens on 127.0.0.(100+i). Nothing else is
addressed, and no interface outside the fixture's own network namespace is created or changed.

Two modes:
  namespace  (root, `ip netns` works, `nft` present): one namespace kvt-<pid> whose only
             interface is lo, so the whole loopback range is local there. Nodes, proxies and
             clients run inside it. Partitions and packet loss are nftables rules in the table
             `inet kvt` of that namespace, matching the link's source and destination address.
  loopback   (otherwise): the same addresses in the host's namespace; faults only through the
             proxies (black hole or reset for partitions, delay for latency). A test that needs
             kernel drops calls `require_namespace()` and is skipped with a message naming the
             namespace mode.

Delay and jitter always come from faultproxy.py: this kernel has no netem. With proxies, the
fixture writes each node's `topology` file before the first start: epoch 1, every member's id
its real internode address, its address the proxy in front of it.

The fast clock (`Cluster(..., clock_rate=N)`): every server runs under Debian's libfaketime,
preloaded behind the witness suites' front library, with its wall clock, its monotonic clocks,
its sleeps and its timed waits N times as fast, so a product interval of 90 s takes 90/N s. The
wall clocks of all members read E + N * (t - E) at real time t, E the fixture's creation,
whenever each member started; `product_time()` is that reading, `bound(p, r)` the real time that
p seconds of it and r seconds of real work take. KVORIL_CLUSTER_CLOCK_RATE=1 runs such a suite on
the real clock.
Timeouts set on sockets stay real, and so does everything the test process does.

Every loop takes a count limit and a time limit and stops at whichever comes first; the
environment variable KVORIL_CLUSTER_SCALE (default 1) multiplies both.

Clean-up, in `close` (and `atexit`): every process group the fixture started is killed by its
pid, then the namespace is deleted, which drops its nftables table. At construction the fixture
deletes stale kvt-<pid> namespaces whose pid is dead, and only those. When a test fails, data
directories and logs are kept under KVORIL_TEST_ARTEFACTS (default: the build's artefact
directory or the system temporary directory).
"""

import atexit
import fcntl
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NS_PREFIX = "kvt-"
NFT_TABLE = "kvt"
CLIENT_PORT = 7000
INTERNODE_PORT = 7001
REST_PORT = 8080
METRICS_PORT = 9090
READY_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 10.0
# The rate of the suites whose waits are the members' own intervals.
FAST_CLOCK = 5


def build_output(variable, *parts):
    """The build output CTest names in `variable`. Run by hand without it, the build/ folder
    beside the sources stands in; `missing_output` then says which variable to set."""
    return os.environ.get(variable) or os.path.join(HERE, "..", "..", "build", *parts)


def missing_output(path, variable, target):
    text = "no %s (build the %s target" % (path, target)
    if not os.environ.get(variable):
        text += ", or set %s to its path in your build folder" % variable
    return text + ")"


FAKETIME_FRONT = build_output("KVORIL_FAKETIME_FRONT", "tests", "witness",
                              "libkvoril_faketime_front.so")

# Set for every server under libfaketime. The server turns on jemalloc's background thread, which
# jemalloc starts inside the process's first allocation, before libfaketime's constructor has run;
# that thread's first timed wait enters libfaketime's initialisation while the main thread runs
# it too, and the process may then keep a start time of 0: its wall clock reads 1970 and every
# peer refuses it for clock offset. Nothing a test checks depends on the thread.
FAKETIME_QUIET_ALLOCATOR = "MALLOC_CONF=background_thread:false"


def scale():
    # The heavy tier (KVORIL_HEAVY=1) runs five times the loops.
    default = "5" if os.environ.get("KVORIL_HEAVY") == "1" else "1"
    try:
        return max(float(os.environ.get("KVORIL_CLUSTER_SCALE", default)), 0.0)
    except ValueError:
        return 1.0


def node_address(i):
    if not 1 <= i <= 80:
        raise ValueError("node index %d outside 1..80" % i)
    return "127.0.0.%d" % (10 + i)


def proxy_address(i):
    if not 1 <= i <= 80:
        raise ValueError("node index %d outside 1..80" % i)
    return "127.0.0.%d" % (100 + i)


class Limits:
    """A count limit and a time limit, both scaled; `run` stops at the first one reached."""

    def __init__(self, count, seconds):
        self.count = max(int(count * scale()), 1)
        self.seconds = seconds * scale()
        self.stopped_by = None
        self.done = 0

    def run(self, step):
        """Calls step(i) until either limit; returns the number of calls."""
        deadline = time.monotonic() + self.seconds
        self.done = 0
        while True:
            if self.done >= self.count:
                self.stopped_by = "count"
                break
            if time.monotonic() >= deadline:
                self.stopped_by = "time"
                break
            step(self.done)
            self.done += 1
        return self.done


def _run(cmd, check=True, timeout=20):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def list_namespaces():
    try:
        out = _run(["ip", "netns", "list"], check=False).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def remove_stale_namespaces():
    """Deletes kvt-<pid> namespaces whose process is gone; returns their names."""
    removed = []
    for name in list_namespaces():
        m = re.fullmatch(re.escape(NS_PREFIX) + r"(\d+)", name)
        if m and not _pid_alive(int(m.group(1))):
            _run(["ip", "netns", "del", name], check=False)
            removed.append(name)
    return removed


def probe_namespace_mode():
    """(True, "") when namespace mode works here, else (False, the reason)."""
    if os.geteuid() != 0:
        return False, "not root"
    if shutil.which("ip") is None:
        return False, "no ip command"
    if shutil.which("nft") is None:
        return False, "no nft command"
    name = "%sprobe%d" % (NS_PREFIX, os.getpid())
    try:
        _run(["ip", "netns", "add", name])
        try:
            _run(["ip", "netns", "exec", name, "nft", "add", "table", "inet", NFT_TABLE])
        finally:
            _run(["ip", "netns", "del", name], check=False)
    except (OSError, subprocess.SubprocessError) as e:
        detail = getattr(e, "stderr", "") or str(e)
        return False, "namespace probe failed: %s" % detail.strip()
    return True, ""


def faketime_library():
    """Debian's libfaketime (package libfaketime, pulled in by faketime), or None."""
    for path in sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")) + [
            "/usr/lib/faketime/libfaketime.so.1"]:
        if os.path.exists(path):
            return path
    return None


def resolve_clock_rate(wanted):
    """The rate a suite that wants a fast clock gets: `wanted`, unless KVORIL_CLUSTER_CLOCK_RATE
    says otherwise; 1 for a suite that keeps real time. A RuntimeError when the libraries the
    fast clock needs are missing."""
    if wanted <= 1:
        return 1.0
    try:
        rate = float(os.environ.get("KVORIL_CLUSTER_CLOCK_RATE", wanted))
    except ValueError:
        rate = float(wanted)
    if rate <= 1:
        return 1.0
    if faketime_library() is None:
        raise RuntimeError("libfaketime is missing (scripts/install-deps.sh installs faketime)")
    if not os.path.exists(FAKETIME_FRONT):
        raise RuntimeError(missing_output(FAKETIME_FRONT, "KVORIL_FAKETIME_FRONT",
                                          "kvoril_faketime_front"))
    return rate


_LIVE = set()

# Loopback mode binds the same fixed addresses in the host's namespace whichever build folder or
# checkout runs: two test runs on one machine would start members on each other's ports. CTest's
# resource lock covers one run; this file lock covers them all. Held while any loopback cluster
# of this process is open (clusters may nest within one test).
_LOOPBACK_LOCK_PATH = os.path.join(tempfile.gettempdir(), "kvcluster-loopback.lock")
_loopback_holders = 0
_loopback_fd = None
_loopback_mutex = threading.Lock()


def _hold_loopback():
    global _loopback_holders, _loopback_fd
    with _loopback_mutex:
        if _loopback_holders == 0:
            fd = os.open(_LOOPBACK_LOCK_PATH, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            fcntl.flock(fd, fcntl.LOCK_EX)
            _loopback_fd = fd
        _loopback_holders += 1


def _release_loopback():
    global _loopback_holders, _loopback_fd
    with _loopback_mutex:
        _loopback_holders -= 1
        if _loopback_holders == 0 and _loopback_fd is not None:
            os.close(_loopback_fd)  # closing the descriptor drops the lock
            _loopback_fd = None


@atexit.register
def _close_all():
    for cluster in list(_LIVE):
        cluster.close(keep_artefacts=True)


class Node:
    def __init__(self, cluster, index):
        self.cluster = cluster
        self.index = index
        self.address = node_address(index)
        self.data_dir = os.path.join(cluster.work_dir, "n%d" % index)
        self.log_path = os.path.join(cluster.work_dir, "n%d.log" % index)
        self.proc = None
        self.starts = 0
        # Seconds this member's wall clock reads ahead of the others (negative: behind), set
        # before it starts; through libfaketime, on the fast clock or the real one.
        self.clock_skew_s = 0.0

    @property
    def client(self):
        return (self.address, CLIENT_PORT)

    @property
    def rest(self):
        return (self.address, REST_PORT)

    @property
    def internode(self):
        return "%s:%d" % (self.address, INTERNODE_PORT)

    def clock_env(self):
        """The environment that starts this node on the cluster's fast clock, or []."""
        c = self.cluster
        if c.clock_rate <= 1 and not self.clock_skew_s:
            return []
        if c.clock_rate <= 1:
            if faketime_library() is None or not os.path.exists(FAKETIME_FRONT):
                raise RuntimeError("a skewed clock needs libfaketime and %s" % FAKETIME_FRONT)
            return ["env", "LD_PRELOAD=%s %s" % (os.path.abspath(FAKETIME_FRONT),
                                                 faketime_library()),
                    "FAKETIME=%+.3f" % self.clock_skew_s, "FAKETIME_DONT_FAKE_MONOTONIC=1",
                    FAKETIME_QUIET_ALLOCATOR]
        # libfaketime speeds the wall clock up from the process's start, so an offset brings a
        # member started later onto the reading the others have reached. The front library
        # works it out from the epoch as the process starts: one worked out here would be off
        # by (rate - 1) times the launch's own time, tens of ms per member on a busy machine.
        offset = (c.clock_rate - 1) * (time.time() - c.clock_epoch) + self.clock_skew_s
        return ["env", "LD_PRELOAD=%s %s" % (os.path.abspath(FAKETIME_FRONT), faketime_library()),
                "FAKETIME=%+.3f x%g" % (offset, c.clock_rate), "FAKETIME_DONT_FAKE_MONOTONIC=1",
                FAKETIME_QUIET_ALLOCATOR,
                "KVORIL_FAKETIME_EPOCH=%.6f" % c.clock_epoch,
                "KVORIL_FAKETIME_SKEW=%+.6f" % self.clock_skew_s,
                "KVORIL_FAKETIME_MONOTONIC_RATE=%g" % c.clock_rate]

    def args(self):
        return self.clock_env() + [
            self.cluster.binary,
            "--data-dir", self.data_dir,
            "--bind-addr", self.address,
            "--rest-port", str(REST_PORT),
            "--prometheus-port", str(METRICS_PORT),
        ] + list(self.cluster.node_args(self))

    def start(self, wait=True):
        if self.is_running():
            raise RuntimeError("node %d is already running" % self.index)
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        cmd = self.cluster.prefix(cores=self.cluster.cores_of(self.index)) + self.args()
        log = open(self.log_path, "ab")
        log.write(("--- start %d: %s\n" % (self.starts + 1, " ".join(cmd))).encode())
        log.flush()
        # Its own session, hence its own process group, which clean-up kills as a whole.
        self.proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        self.cluster._groups.add(self.proc.pid)
        self.starts += 1
        if wait:
            self.wait_ready()

    def wait_ready(self, timeout=READY_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("node %d exited with %s during start; log %s:\n%s" % (
                    self.index, self.proc.returncode, self.log_path, self.log_tail()))
            # The suites talk to both at once, and a server opens its REST listener after its
            # client one: a probe that answers in a few milliseconds finds the gap.
            if (self.cluster.probe_connect(None, self.client, 0.5) == "ok"
                    and self.cluster.probe_connect(None, self.rest, 0.5) == "ok"):
                return
            time.sleep(0.05)
        raise RuntimeError("node %d not ready after %.0f s; log:\n%s" % (
            self.index, timeout, self.log_tail()))

    def is_running(self):
        return self.proc is not None and self.proc.poll() is None

    def _signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self, timeout=STOP_TIMEOUT_S):
        """SIGTERM, then SIGKILL after `timeout`; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self._signal_group(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                self.proc.wait(timeout)
        self._signal_group(signal.SIGKILL)  # anything the node left in its group
        self.cluster._groups.discard(self.proc.pid)
        return self.proc.returncode

    def kill(self):
        """SIGKILL to the node's process group; the data directory stays for a restart."""
        if self.proc is None:
            return None
        self._signal_group(signal.SIGKILL)
        self.proc.wait(STOP_TIMEOUT_S)
        self.cluster._groups.discard(self.proc.pid)
        return self.proc.returncode

    def restart(self, wait=True):
        if self.is_running():
            self.stop()
        self.start(wait=wait)

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""


class ProxyProcess:
    """faultproxy.py as a process in front of one node's port, driven over its stdin."""

    def __init__(self, cluster, index, port):
        self.index = index
        self.listen = (proxy_address(index), port)
        self.target = (node_address(index), port)
        cmd = cluster.prefix() + [
            sys.executable, os.path.join(HERE, "faultproxy.py"),
            "--listen", "%s:%d" % self.listen, "--target", "%s:%d" % self.target,
            "--seed", str(index)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, start_new_session=True)
        cluster._groups.add(self.proc.pid)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("ready "):
            raise RuntimeError("fault proxy for node %d did not start: %r" % (index, line))

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError("fault proxy: %s -> %s" % (line, answer))

    def set(self, direction, mode, delay_ms=None, jitter_ms=None, source=None):
        words = ["set", direction, mode]
        if mode == "delay":
            words += [str(delay_ms), str(jitter_ms or 0)]
        if source:
            words += ["from", source]
        self.command(" ".join(words))


class _ProbeServers:
    """netprobe.py processes serving client probes inside the namespace, kept up between
    requests: starting one there costs more than most probes take (about 150 ms of Python start
    and `ip netns exec`, paid on every poll of a wait). One request at a time per process; a
    thread that finds none idle starts another, so concurrent clients stay concurrent."""

    def __init__(self, cluster):
        self.cluster = cluster
        self.lock = threading.Lock()
        self.idle = []
        self.procs = []

    def _start(self):
        cmd = self.cluster.prefix() + [sys.executable, os.path.join(HERE, "netprobe.py"),
                                       "--serve"]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        with self.lock:
            self.procs.append(proc)
            self.cluster._groups.add(proc.pid)
        return proc

    def _retire(self, proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        for f in (proc.stdin, proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        with self.lock:
            if proc in self.procs:
                self.procs.remove(proc)
            self.cluster._groups.discard(proc.pid)

    def run(self, name, args, timeout):
        with self.lock:
            proc = self.idle.pop() if self.idle else None
        if proc is None or proc.poll() is not None:
            proc = self._start()
        try:
            proc.stdin.write((json.dumps({"name": name, "args": args}) + "\n").encode())
            proc.stdin.flush()
            ready, _, _ = select.select([proc.stdout], [], [], timeout)
            line = proc.stdout.readline() if ready else b""
        except OSError as e:
            self._retire(proc)
            raise RuntimeError("netprobe %s failed: %s" % (name, e))
        if not ready:
            self._retire(proc)
            raise subprocess.TimeoutExpired(["netprobe.py", name], timeout)
        if not line:
            self._retire(proc)
            raise RuntimeError("netprobe %s failed: the probe process ended" % name)
        with self.lock:
            self.idle.append(proc)
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError("netprobe %s failed: %s" % (name, answer["error"]))
        return answer["result"]

    def close(self):
        for proc in list(self.procs):
            self._retire(proc)
        self.idle = []


class Cluster:
    """n kvoril nodes; use as a context manager, or call close() in a finally."""

    def __init__(self, n, binary=None, mode="auto", proxies=False, proxy_port=CLIENT_PORT,
                 cores=None, node_args=None, test_name=None, clock_rate=1):
        self.binary = binary or build_output("KVORIL_BINARY", "src", "kvoril", "kvoril")
        if not os.access(self.binary, os.X_OK):
            variable = "KVORIL_HOOKS_BINARY" if binary else "KVORIL_BINARY"
            raise unittest.SkipTest(missing_output(self.binary, variable,
                                                   os.path.basename(self.binary)))
        self._groups = set()
        self._closed = False
        self.clock_rate = resolve_clock_rate(clock_rate)
        self.clock_epoch = time.time()
        self.test_name = test_name or "cluster"
        self.work_dir = tempfile.mkdtemp(prefix="kvcluster-")
        self.netns = None
        self.mode_reason = ""
        self._node_args = node_args or (lambda node: [])
        self._cores = cores
        self.proxy_port = proxy_port
        self._topology_written = False
        self._probes = _ProbeServers(self)
        _LIVE.add(self)
        if mode in ("auto", "namespace"):
            ok, why = probe_namespace_mode()
            if ok:
                remove_stale_namespaces()
                self.netns = "%s%d" % (NS_PREFIX, os.getpid())
                self._make_namespace()
            elif mode == "namespace":
                self.close()
                raise unittest.SkipTest("needs namespace mode (%s)" % why)
            else:
                self.mode_reason = why
        self.mode = "namespace" if self.netns else "loopback"
        self._holds_loopback = self.mode == "loopback"
        if self._holds_loopback:
            _hold_loopback()
        self.nodes = [Node(self, i) for i in range(1, n + 1)]
        self.proxies = {}
        if proxies:
            for node in self.nodes:
                self.proxies[node.index] = ProxyProcess(self, node.index, proxy_port)

    # ---- processes

    def node(self, i):
        return self.nodes[i - 1]

    # ---- the members' clock

    def product_time(self, t=None):
        """The members' wall clock (seconds since the epoch) at real time `t` (now)."""
        t = time.time() if t is None else t
        return self.clock_epoch + self.clock_rate * (t - self.clock_epoch)

    def bound(self, product_seconds, real_seconds=0.0):
        """A wait's bound in real seconds: `product_seconds` of the members' intervals, which
        the fast clock shortens, plus `real_seconds` of work, which it does not."""
        return product_seconds / self.clock_rate + real_seconds

    def until_product_time(self, t):
        """Returns once the members' wall clock reads `t` or later."""
        while True:
            left = (t - self.product_time()) / self.clock_rate
            if left <= 0:
                return
            time.sleep(min(left, 0.5))

    def node_args(self, node):
        return self._node_args(node)

    def cores_of(self, index):
        if not self._cores:
            return None
        return self._cores[(index - 1) % len(self._cores)]

    def prefix(self, cores=None):
        """The command prefix that runs a program where the nodes run."""
        cmd = []
        if self.netns:
            cmd += ["ip", "netns", "exec", self.netns]
        if cores is not None:
            cmd += ["taskset", "-c", str(cores)]
        return cmd

    def start(self):
        # Proxies on the internode port stand between the members: the members must know to
        # dial them before they first start.
        if self.proxies and self.proxy_port == INTERNODE_PORT and not self._topology_written:
            self.write_topology()
        for node in self.nodes:
            node.start(wait=False)
        for node in self.nodes:
            node.wait_ready()
        return self

    def wait_formed(self, seconds=20.0, members=None):
        """Until every running member of `members` (default: all) sees each of the others
        reachable. A member's own background writes (the node statistics loop) to peers still
        starting open their circuit breakers for a while; the reachability probe of SHOW CLUSTER
        succeeds once they are up, which closes the breakers again. False when the deadline
        passed first."""
        running = [n.index for n in self.nodes if n.is_running()
                   and (members is None or n.index in members)]
        deadline = time.monotonic() + seconds * scale()
        for i in running:
            while True:
                answer = self.sql(i, "SHOW CLUSTER") or {}
                rows = dict((r[0], r[1]) for r in answer.get("rows", []))
                reach = [v for k, v in rows.items() if k.endswith(".reachable")]
                if len(reach) >= len(running) - 1 and all(v == "true" for v in reach):
                    break
                if time.monotonic() > deadline:
                    sys.stderr.write("kvcluster: members %r not formed within %.0f s: member %d "
                                     "sees %r\n" % (running, seconds * scale(), i, rows))
                    return False
                time.sleep(0.2)
        return True

    def stop(self):
        for node in self.nodes:
            node.stop()

    def write_topology(self, epoch=1):
        """Each node's `topology` file: ids the real addresses, addresses the proxies'."""
        lines = ["%d\n" % epoch]
        for node in self.nodes:
            via = "%s:%d" % (proxy_address(node.index), INTERNODE_PORT)
            lines.append("%s %s\n" % (node.internode, via))
        text = "".join(lines)
        self._topology_written = True
        for node in self.nodes:
            os.makedirs(node.data_dir, mode=0o700, exist_ok=True)
            tmp = os.path.join(node.data_dir, "topology.tmp")
            with open(tmp, "w") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, os.path.join(node.data_dir, "topology"))
        return text

    # ---- clients, run where the nodes run

    def client(self, name, *args):
        """Runs the client probe `name` of netprobe.py (connect, request, rtts) with `args`,
        inside the namespace in namespace mode, in this process otherwise."""
        if not self.netns:
            return PROBES[name](*args)
        return self._probes.run(name, list(args), timeout=120)

    def probe_connect(self, src_index, dst, timeout):
        """"ok", "timeout" or "refused" for a TCP connect from node src_index's address (any
        address when None) to dst = (host, port)."""
        src = node_address(src_index) if src_index else ""
        return self.client("connect", src, list(dst), timeout)

    def gets(self, i, paths, timeout=10.0):
        """GETs of `paths` on node i's REST port over one connection: [status, JSON] each."""
        return self.client("gets", "", list(self.node(i).rest), list(paths), timeout)

    def posts(self, i, path, bodies, timeout=30.0):
        """POSTs of JSON `bodies` to `path` on node i's REST port over one connection:
        [status, JSON, milliseconds] each."""
        return self.client("posts", "", list(self.node(i).rest), path, list(bodies), timeout)

    def raw(self, i, method, path, headers=None, body=b"", timeout=30.0):
        """One request with `headers` and a byte `body` on node i's REST port:
        [status, body text]."""
        return self.client("raw", "", list(self.node(i).rest), method, path, headers or {},
                           body.hex(), timeout)

    def sql(self, i, statement, timeout=10.0):
        """Runs one statement on node i through its REST endpoint; the JSON answer."""
        return self.client("sql", "", list(self.node(i).rest), statement, timeout)

    # ---- faults

    def require_namespace(self):
        if not self.netns:
            raise unittest.SkipTest("needs namespace mode (kernel drops through nftables): %s"
                                    % self.mode_reason)

    def _make_namespace(self):
        _run(["ip", "netns", "add", self.netns])
        _run(["ip", "-n", self.netns, "link", "set", "lo", "up"])
        self._nft_ready = False

    def _nft(self, script):
        proc = subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"],
                              input=script, capture_output=True, text=True, timeout=20)
        if proc.returncode != 0:
            raise RuntimeError("nft failed: %s\n%s" % (proc.stderr.strip(), script))

    def _ensure_table(self):
        if self._nft_ready:
            return
        self._nft("table inet %s {\n chain out {\n  type filter hook output priority 0;"
                  " policy accept;\n }\n}\n" % NFT_TABLE)
        self._nft_ready = True

    def _drop(self, a, b, percent=None):
        self._ensure_table()
        rule = "ip saddr %s ip daddr %s" % (node_address(a), node_address(b))
        if percent is not None and percent < 100:
            rule += " numgen random mod 100 < %d" % percent
        self._nft("add rule inet %s out %s drop\n" % (NFT_TABLE, rule))

    def partition(self, a, b, two_sided=True):
        """Drops the link a->b (and b->a when two-sided)."""
        if self.netns:
            self._drop(a, b)
            if two_sided:
                self._drop(b, a)
            return
        self._proxy_fault(a, b, "blackhole")
        if two_sided:
            self._proxy_fault(b, a, "blackhole")

    def reset_link(self, a, b):
        """Connections from a to b's proxy are reset (loopback mode's hard partition)."""
        self._proxy_fault(a, b, "reset")

    def loss(self, a, b, percent, two_sided=True):
        self.require_namespace()
        if not 0 <= percent <= 100:
            raise ValueError("loss percent outside 0..100")
        if percent == 0:
            return
        self._drop(a, b, percent)
        if two_sided:
            self._drop(b, a, percent)

    def delay(self, a, b, delay_ms, jitter_ms=0, direction="c2s"):
        """Delays what a sends to b through b's proxy (direction s2c: b's answers to a)."""
        self._proxy_of(b).set(direction, "delay", delay_ms, jitter_ms,
                              source=node_address(a) if a else None)

    def _proxy_of(self, b):
        if b not in self.proxies:
            raise RuntimeError("node %d has no fault proxy (Cluster(..., proxies=True))" % b)
        return self.proxies[b]

    def _proxy_fault(self, a, b, mode):
        self._proxy_of(b).set("both", mode, source=node_address(a) if a else None)

    def heal(self):
        if self.netns and self._nft_ready:
            self._nft("flush chain inet %s out\n" % NFT_TABLE)
        for proxy in self.proxies.values():
            proxy.set("both", "pass")

    def nft_rules(self):
        if not self.netns:
            return ""
        return _run(["ip", "netns", "exec", self.netns, "nft", "list", "ruleset"]).stdout

    # ---- clean-up

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.close(keep_artefacts=kind is not None and not issubclass(kind, unittest.SkipTest))
        return False

    def close(self, keep_artefacts=False):
        if self._closed:
            return
        self._closed = True
        for node in getattr(self, "nodes", []):
            if node.proc is not None and node.proc.poll() is None:
                node._signal_group(signal.SIGKILL)
        for proxy in getattr(self, "proxies", {}).values():
            try:
                proxy.proc.stdin.close()
            except OSError:
                pass
        self._probes.close()
        for pid in list(self._groups):
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for node in getattr(self, "nodes", []):
            if node.proc is not None:
                node.proc.wait(STOP_TIMEOUT_S)
        for proxy in getattr(self, "proxies", {}).values():
            proxy.proc.wait(STOP_TIMEOUT_S)
        self._groups.clear()
        if self.netns:
            _run(["ip", "netns", "del", self.netns], check=False)
        if keep_artefacts:
            self.artefact_dir = self._keep_artefacts()
        else:
            shutil.rmtree(self.work_dir, ignore_errors=True)
        _LIVE.discard(self)
        if getattr(self, "_holds_loopback", False):
            self._holds_loopback = False
            _release_loopback()

    def _keep_artefacts(self):
        root = os.environ.get("KVORIL_TEST_ARTEFACTS") or os.path.join(
            tempfile.gettempdir(), "kvoril-artefacts")
        dest = os.path.join(root, "%s-%d-%d" % (self.test_name, os.getpid(), int(time.time())))
        os.makedirs(root, exist_ok=True)
        shutil.move(self.work_dir, dest)
        sys.stderr.write("kvcluster: kept data directories and logs under %s\n" % dest)
        return dest


def _socket_from(src, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if src:
        s.bind((src, 0))
    return s


_HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def _read_http(s):
    """Reads one HTTP response (Content-Length or chunked body): (status line, body)."""
    data = b""

    def more():
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionResetError("closed inside the response")
        return chunk

    while b"\r\n\r\n" not in data:
        data += more()
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0].decode()
    if re.search(rb"(?i)transfer-encoding:\s*chunked", head):
        out = b""
        while True:
            while b"\r\n" not in body:
                body += more()
            size_line, _, body = body.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(body) < size + 2:
                body += more()
            if size == 0:
                return status, out
            out += body[:size]
            body = body[size + 2:]
    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        body += more()
    return status, body[:length]


def _outcome(src, dst, timeout, exchange=None):
    """Connects from src to dst and runs exchange(socket) when given: "ok", "timeout",
    "refused", "reset" or "error: ..."."""
    try:
        s = _socket_from(src, timeout)
    except OSError as e:
        return "error: %s" % e
    try:
        s.connect(tuple(dst))
        return exchange(s) if exchange else "ok"
    except socket.timeout:
        return "timeout"
    except ConnectionRefusedError:
        return "refused"
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    except OSError as e:
        return "error: %s" % e
    finally:
        s.close()


def _request(src, dst, timeout):
    """One GET /health."""
    def exchange(s):
        s.sendall(_HEALTH)
        status, _ = _read_http(s)
        return "ok" if " 200 " in status + " " else "status: " + status
    return _outcome(src, dst, timeout, exchange)


def _rtts(src, dst, count, timeout):
    """Round-trip times in milliseconds of `count` GET /health on one kept-alive connection."""
    s = _socket_from(src, timeout)
    try:
        s.connect(tuple(dst))
        out = []
        for _ in range(count):
            t0 = time.monotonic()
            s.sendall(_HEALTH)
            _read_http(s)
            out.append((time.monotonic() - t0) * 1000.0)
        return out
    finally:
        s.close()


def _sql(src, dst, sql, timeout):
    """One statement through the REST endpoint; the decoded JSON answer."""
    body = json.dumps({"sql": sql}).encode()
    s = _socket_from(src, timeout)
    try:
        s.connect(tuple(dst))
        s.sendall(b"POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        _, payload = _read_http(s)
    finally:
        s.close()
    return json.loads(payload or b"null")


def _gets(src, dst, paths, timeout):
    """GET of each path in turn on one kept-alive connection: [status code, decoded JSON]."""
    s = _socket_from(src, timeout)
    out = []
    try:
        s.connect(tuple(dst))
        for path in paths:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
            status, body = _read_http(s)
            out.append([int(status.split()[1]), json.loads(body or b"null")])
    finally:
        s.close()
    return out


def _posts(src, dst, path, bodies, timeout):
    """POST of each JSON body to `path` in turn on one kept-alive connection:
    [status code, decoded JSON, milliseconds] each."""
    s = _socket_from(src, timeout)
    out = []
    try:
        s.connect(tuple(dst))
        for body in bodies:
            data = json.dumps(body).encode()
            t0 = time.monotonic()
            s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                      % (path.encode(), len(data), data))
            status, payload = _read_http(s)
            ms = (time.monotonic() - t0) * 1000.0
            out.append([int(status.split()[1]), json.loads(payload or b"null"), ms])
    finally:
        s.close()
    return out


def _connect(src, dst, timeout):
    return _outcome(src, dst, timeout)


def _connects(src, dst, timeout, count):
    return [_connect(src, dst, timeout) for _ in range(count)]


def _relay(listen, members, count, timeout):
    """An outsider without the internode token on the address `listen` of a member that is
    down: for each of the first `count` dials a member makes to it, it logs in to a member by
    handing that member's challenge to the dialer and the dialer's answer back, the dialer's own
    member first and then another of `members`. Each: [dialer ip, victim, "refused" or what the
    victim answered to a CREATE USER]."""
    def frame(b):
        return struct.pack(">I", len(b)) + b

    def read_frame(s):
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk:
                raise ConnectionResetError("closed")
            head += chunk
        n, body = struct.unpack(">I", head)[0], b""
        while len(body) < n:
            chunk = s.recv(n - len(body))
            if not chunk:
                raise ConnectionResetError("closed")
            body += chunk
        return body

    def text(b):
        return struct.pack("<I", len(b)) + b

    out = []
    srv = socket.create_server(tuple(listen))
    srv.settimeout(timeout)
    try:
        for i in range(count):
            dial, peer = srv.accept()
            dial.settimeout(timeout)
            own = [m for m in members if m[0] == peer[0]]
            others = [m for m in members if m[0] != peer[0]]
            victim = own[0] if i == 0 and own else others[i % len(others)]
            s = socket.create_connection(tuple(victim), timeout)
            try:
                ns = read_frame(s)
                dial.sendall(frame(ns))
                mac, nc = read_frame(dial), read_frame(dial)
                s.sendall(frame(mac) + frame(nc))
                try:
                    read_frame(s)
                except (ConnectionResetError, socket.timeout):
                    out.append([peer[0], victim, "refused"])
                    continue
                stamp = struct.pack(">QI", int(time.time() * 1000) << 16, 0)
                s.sendall(frame(b"\x00\x04" + text(b"default") +
                                text(b"CREATE USER relayed PASSWORD 'relayed-pw'") + stamp))
                out.append([peer[0], victim, repr(read_frame(s))])
            finally:
                s.close()
                dial.close()
    finally:
        srv.close()
    return out


def _raw(src, dst, method, path, headers, body_hex, timeout):
    """One request with the given headers and body (hex): [status code, body text]."""
    body = bytes.fromhex(body_hex)
    head = "".join("%s: %s\r\n" % (k, v) for k, v in headers.items())
    s = _socket_from(src, timeout)
    try:
        s.connect(tuple(dst))
        s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n"
                   % (method, path, head, len(body))).encode() + body)
        status, answer = _read_http(s)
        return [int(status.split()[1]), answer.decode(errors="replace")]
    finally:
        s.close()


PROBES = {"connect": _connect, "connects": _connects, "request": _request, "rtts": _rtts, "sql": _sql,
          "gets": _gets, "posts": _posts, "relay": _relay, "raw": _raw}
