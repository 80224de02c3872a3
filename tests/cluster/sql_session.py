"""SQL over the binary protocol for the cluster tests: the client library's sessions, held by
one `kvoril_sql_session` process that runs where the nodes run (inside the fixture's namespace).

    s = Sessions(cluster)
    s.connect("a", 1)                         # member 1, user admin
    s.sql("a", "SET CONSISTENCY quorum")
    s.rows("a", "SELECT * FROM t")            # the rows, or AssertionError with the answer

An answer is a dict: {"kind": "rows", "columns", "rows"}, {"kind": "mutation", "affected"},
{"kind": "ddl"}, {"kind": "error", "error"} (the server's text) or {"kind": "driver", "error"}
(the connection failed). A request that takes longer than its timeout ends the process; the
next request starts a new one (sessions then need connecting again).
"""

import json
import os
import select
import signal
import subprocess
import sys
import time

import kvcluster

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = kvcluster.build_output("KVORIL_SQL_SESSION", "tests", "cluster", "kvoril_sql_session")

LEVELS = {"one": 0, "quorum": 1, "all": 2}


class Timeout(Exception):
    pass


def tool_path():
    if not os.access(TOOL, os.X_OK):
        raise RuntimeError(kvcluster.missing_output(TOOL, "KVORIL_SQL_SESSION",
                                                    "kvoril_sql_session"))
    return TOOL


class Sessions:
    def __init__(self, cluster=None, prefix=None):
        self.prefix = prefix if prefix is not None else (cluster.prefix() if cluster else [])
        self.proc = None

    def _start(self):
        self.proc = subprocess.Popen(self.prefix + [tool_path()], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self._buf = b""

    def close(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def request(self, body, timeout=30.0):
        if self.proc is None or self.proc.poll() is not None:
            self._start()
        self.proc.stdin.write((json.dumps(body) + "\n").encode())
        self.proc.stdin.flush()
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                self.close()
                raise Timeout("no answer in %.1f s to %r" % (timeout, body))
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                self.close()
                raise RuntimeError("session tool ended while answering %r" % body)
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return json.loads(line)

    def connect(self, name, where, user="admin", password="", timeout=30.0):
        """Opens session `name` on member `where` (an index) or at a "host:port" text."""
        addr = where if isinstance(where, str) else "%s:%d" % (
            kvcluster.node_address(where), kvcluster.CLIENT_PORT)
        return self.request({"op": "connect", "name": name, "addr": addr, "user": user,
                             "password": password}, timeout)

    def open(self, name, where, user="admin", password="", level=None):
        """connect, which must succeed, then SET CONSISTENCY `level` when given."""
        answer = self.connect(name, where, user, password)
        if not answer.get("ok"):
            raise AssertionError("login of %s at %r: %r" % (user, where, answer))
        if level:
            self.must(name, "SET CONSISTENCY %s" % level, "ddl")
        return self

    def sql(self, name, statement, consistency=None, stream=False, timeout=30.0):
        body = {"op": "sql", "name": name, "sql": statement, "stream": stream}
        if consistency is not None:
            body["consistency"] = consistency
        return self.request(body, timeout)

    def must(self, name, statement, kind=None, **kw):
        """The answer, which must not be an error (and must be of `kind` when given)."""
        answer = self.sql(name, statement, **kw)
        if answer["kind"] in ("error", "driver") or (kind and answer["kind"] != kind):
            raise AssertionError("%s: %r" % (statement, answer))
        return answer

    def rows(self, name, statement, **kw):
        return self.must(name, statement, "rows", **kw)["rows"]

    def error(self, name, statement, **kw):
        """The server's error text for a statement that must fail."""
        answer = self.sql(name, statement, **kw)
        if answer["kind"] != "error":
            raise AssertionError("%s should fail: %r" % (statement, answer))
        return answer["error"]


def settled(read, want, seconds=10.0):
    """read() until it equals want or the time is up; the last value read."""
    deadline = time.monotonic() + seconds
    while True:
        got = read()
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


def catalog(node):
    """A member's catalog file, as JSON."""
    with open(os.path.join(node.data_dir, "catalog.json")) as f:
        return json.load(f)


def seeds(n):
    return ",".join("%s:%d" % (kvcluster.node_address(i), kvcluster.INTERNODE_PORT)
                    for i in range(1, n + 1))


def wait_formed(cluster, sessions, password="", seconds=30.0):
    """Until every running member of `cluster` reports each of its peers reachable: a schema
    change made before that may miss a member still starting (its peers' circuit breakers
    may be open), and only repair would bring it there."""
    running = [n.index for n in cluster.nodes if n.is_running()]
    deadline = time.monotonic() + seconds
    for i in running:
        name = "formed-%d" % i
        sessions.open(name, i, "admin", password)
        while True:
            rows = dict((r[0], r[1]) for r in sessions.rows(name, "SHOW CLUSTER"))
            reach = [v for k, v in rows.items() if k.endswith(".reachable")]
            if len(reach) == len(running) - 1 and all(v == "true" for v in reach):
                break
            if time.monotonic() > deadline:
                raise AssertionError("member %d: peers not all reachable: %r" % (i, rows))
            time.sleep(0.2)
        sessions.request({"op": "close", "name": name})


class SqlCluster:
    """n members started as a cluster from the first start (rf `rf`, or the default), with the
    TOML text `toml` added to each member's configuration, and one Sessions on it. With
    `password` the superuser needs it, which switches client authentication on."""

    def __init__(self, name, n, rf=None, toml="", password=None, proxies=False,
                 proxy_port=kvcluster.INTERNODE_PORT, binary=None, clustered=True,
                 clock_rate=1):
        self.n = n
        self.clustered = clustered
        self.rf = rf
        self.toml = toml
        self.password = password
        self.c = kvcluster.Cluster(n, binary=binary, mode="namespace", node_args=self.args,
                                   proxies=proxies, proxy_port=proxy_port, test_name=name,
                                   clock_rate=clock_rate)
        self.s = Sessions(self.c)

    def args(self, node):
        text = self.toml
        if self.rf is not None:
            text = "[cluster]\nreplication_factor = %d\n" % self.rf + text
        if self.password is not None:
            # Members that make clients log in must prove themselves to one another as well.
            text += ("\n[auth]\nsuperuser_password = %s\ninternode_auth = \"token\"\n"
                     "internode_token = \"sql-cluster-internode-token\"\n"
                     % json.dumps(self.password))
        config = os.path.join(node.cluster.work_dir, "config-n%d.toml" % node.index)
        with open(config, "w") as f:
            f.write(text)
        if not self.clustered:
            return ["--quic-port", str(kvcluster.CLIENT_PORT), "--config", config]
        return ["--seeds", seeds(self.n), "--internode-port", str(kvcluster.INTERNODE_PORT),
                "--quic-port", str(kvcluster.CLIENT_PORT), "--config", config]

    def start(self):
        self.c.start()
        if self.clustered:
            self.wait_formed()
        return self

    def metric(self, i, line_start):
        """The value of the first line of member i's /metrics that starts with `line_start`
        (0 when there is none)."""
        url = "http://%s:%d/metrics" % (kvcluster.node_address(i), kvcluster.METRICS_PORT)
        out = subprocess.run(self.c.prefix() + ["curl", "-sf", url], capture_output=True,
                             text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError("GET %s failed: %s" % (url, out.stderr))
        for line in out.stdout.splitlines():
            if line.startswith(line_start + " "):
                return float(line.split()[-1])
        return 0.0

    def wait_formed(self, seconds=30.0):
        wait_formed(self.c, self.s, self.password or "", seconds)

    def open(self, name, i, level=None, user="admin", password=None):
        pw = (self.password or "") if password is None else password
        return self.s.open(name, i, user, pw, level)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.s.close()
        return self.c.__exit__(*exc)


_EXECUTE_PROBE = r"""
import json, socket, struct, sys
host, port, database, sql, physical, logical = json.loads(sys.argv[1])
def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b
body = bytes([4]) + text(database) + text(sql) + struct.pack(">QI", physical, logical)
s = socket.create_connection((host, port), timeout=10)
s.sendall(struct.pack(">I", len(body) + 1) + bytes([0]) + body)
def take(n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise SystemExit("closed")
        out += chunk
    return out
length = struct.unpack(">I", take(4))[0]
frame = take(length)
if frame[0] != 0:
    raise SystemExit("compressed answer")
op = frame[1]
if op == 0:
    print(json.dumps({"ack": True}))
elif op == 2:
    n = struct.unpack("<I", frame[2:6])[0]
    print(json.dumps({"err": frame[6:6 + n].decode()}))
else:
    print(json.dumps({"op": op}))
"""


def internode_execute(cluster, i, sql, database="default", stamp=(1, 0)):
    """Sends member i one internode Execute (as a peer would, with no internode
    authentication), from where the nodes run; {"ack": true}, {"err": text} or {"op": n}."""
    args = [kvcluster.node_address(i), kvcluster.INTERNODE_PORT, database, sql, stamp[0],
            stamp[1]]
    out = subprocess.run(cluster.prefix() + [sys.executable, "-c", _EXECUTE_PROBE,
                                             json.dumps(args)],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError("internode Execute failed: %s" % out.stderr.strip())
    return json.loads(out.stdout)
