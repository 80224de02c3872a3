"""Two kinds of server on loopback for the witness suites, built on the cluster fixture:

  node 1, the primary P: a cluster of one member (rf 1) with client authentication on, token
          internode authentication and a witness token of its own; the user `wuser` may read
          database sales and its registration in `witnesses`;
  nodes 2 and up, witnesses: standalone servers whose `[witness]` section points at P, run under
          Debian's libfaketime with the wall clock and every sleep sped up (x10 by default) and
          the monotonic clock left real, so a 60 s cycle pause takes 6 s.

Each witness's configuration is `witness_toml(...)`, P's `primary_toml(...)`.
Statements go over binary-protocol sessions (sql_session.py): `p(...)` as P's superuser,
`w(i, ...)` on witness i. Every wait is bounded; KVORIL_WITNESS_SCALE (default 1) multiplies the
table sizes of the suites that have them, 10 giving the full 200,000 rows.
"""

import calendar
import glob
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cluster"))

import kvcluster  # noqa: E402
from sql_session import Sessions  # noqa: E402

HOOKS = kvcluster.build_output("KVORIL_HOOKS_BINARY", "src", "kvoril", "kvoril-hooks")
PROBE = kvcluster.build_output("KVORIL_INTERNODE_PROBE", "tests", "witness",
                               "kvoril_internode_probe")
FRONT = kvcluster.build_output("KVORIL_FAKETIME_FRONT", "tests", "witness",
                               "libkvoril_faketime_front.so")

PRIMARY_PASSWORD = "Prim-Adm-4417"
WITNESS_USER = "wuser"
WITNESS_PASSWORD = "Wit-Pw-8Zq2"
MEMBER_TOKEN = "member-secret-1f3a9c"
WITNESS_TOKEN = "witness-secret-7b2e5d"
SECRETS = (WITNESS_PASSWORD, WITNESS_TOKEN, MEMBER_TOKEN, PRIMARY_PASSWORD)

PRIMARY = 1
PRIMARY_SQL = "%s:%d" % (kvcluster.node_address(PRIMARY), kvcluster.CLIENT_PORT)
PRIMARY_INTERNODE = "%s:%d" % (kvcluster.node_address(PRIMARY), kvcluster.INTERNODE_PORT)

CYCLE_OK = re.compile(r"witness: cycle ok — (\d+) tables, (\d+) rows pulled, (\d+) applied "
                      r"\((\d+) skipped as already-current\) in (\d+\.\d)s$")
CYCLE_FAILED = "witness: cycle failed: "
# The stamp a server puts at the start of each log line, of its own wall clock.
STAMP = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z ")
# Seconds of a witness's clock that a cycle's computed start may be off: its duration is logged
# to a tenth of a second, and the line is stamped a moment after the cycle ends.
CYCLE_START_SLACK_S = 1.0

PRIMARY_TOML = """
[cluster]
replication_factor = 1
%s
[auth]
superuser_password = %s
internode_auth = "token"
internode_token = %s
internode_witness_token = %s

[observability]
node_stats = false
"""


def primary_toml(cluster="", extra=""):
    """P's configuration; `cluster` goes into its [cluster] section, `extra` at the end."""
    return PRIMARY_TOML % (cluster, json.dumps(PRIMARY_PASSWORD), json.dumps(MEMBER_TOKEN),
                           json.dumps(WITNESS_TOKEN)) + extra


def scale():
    # The heavy tier (KVORIL_HEAVY=1) runs the full sizes.
    default = "10" if os.environ.get("KVORIL_HEAVY") == "1" else "1"
    try:
        return max(float(os.environ.get("KVORIL_WITNESS_SCALE", default)), 0.1)
    except ValueError:
        return 1.0


faketime_library = kvcluster.faketime_library


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return json.dumps(v)


def witness_toml(read_only=True, internode_token=WITNESS_TOKEN, extra="", **witness):
    """A witness's configuration: the [witness] keys below, overridden by `witness`."""
    keys = {
        "enabled": True,
        "primary_sql_addrs": [PRIMARY_SQL],
        "primary_internode_addrs": [PRIMARY_INTERNODE],
        "user": WITNESS_USER,
        "password": WITNESS_PASSWORD,
        "databases": ["sales"],
        "witness_id": "w1",
    }
    keys.update(witness)
    lines = ["[server]", "read_only = %s" % toml_value(read_only), "", "[auth]"]
    if internode_token is not None:
        lines += ['internode_auth = "token"', "internode_token = %s" % toml_value(internode_token)]
    lines += ["", "[observability]", "node_stats = false", "", "[witness]"]
    lines += ["%s = %s" % (k, toml_value(v)) for k, v in keys.items()]
    return "\n".join(lines) + "\n" + extra


class WitnessNode(kvcluster.Node):
    """A node whose server runs with the fast wall clock."""

    def __init__(self, cluster, index, speed):
        super().__init__(cluster, index)
        self.speed = speed

    def start(self, wait=True):
        # libfaketime speeds the clock up from the process's own start, a moment after this
        # reading: clock_at() taken from it reads ahead of the witness's clock, never behind.
        self.spawned_at = time.time()
        super().start(wait)

    def clock_at(self, t):
        """An upper bound of this witness's wall clock at real time t."""
        return self.spawned_at + self.speed * (t - self.spawned_at)

    def args(self):
        lib = faketime_library()
        return ["env", "LD_PRELOAD=%s %s" % (os.path.abspath(FRONT), lib),
                "FAKETIME=+0 x%d" % self.speed, "FAKETIME_DONT_FAKE_MONOTONIC=1",
                kvcluster.FAKETIME_QUIET_ALLOCATOR] + super().args()


class Run:
    """P as node 1 (`primary` replaces its configuration) and one witness per entry of
    `witnesses`, from node 2 on, each entry the witness's TOML text or a (TOML, extra
    command-line arguments) pair. Use as a context manager; nothing is started until
    `start_primary` / `start_witness`."""

    def __init__(self, test_name, witnesses, primary=None, speed=10, speeds=None):
        if faketime_library() is None:
            raise RuntimeError("libfaketime is missing (scripts/install-deps.sh installs faketime)")
        if not os.path.exists(FRONT):
            raise RuntimeError(kvcluster.missing_output(FRONT, "KVORIL_FAKETIME_FRONT",
                                                        "kvoril_faketime_front"))
        self.witnesses = [w if isinstance(w, tuple) else (w, []) for w in witnesses]
        self.primary_toml = primary if primary is not None else primary_toml()
        self.c = kvcluster.Cluster(1 + len(self.witnesses), binary=HOOKS, node_args=self.args,
                                   test_name=test_name)
        for i in range(2, 2 + len(self.witnesses)):
            s = (speeds or {}).get(i, speed)
            self.c.nodes[i - 1] = WitnessNode(self.c, i, s)
        self.s = Sessions(self.c)
        self._p_open = False
        self._w_open = set()
        self._counters = []

    # ---- processes

    def config_path(self, node):
        return os.path.join(self.c.work_dir, "config-n%d.toml" % node.index)

    def args(self, node):
        path = self.config_path(node)
        if node.index == PRIMARY:
            text, extra = self.primary_toml, ["--seeds", PRIMARY_INTERNODE,
                                              "--internode-port", str(kvcluster.INTERNODE_PORT)]
        else:
            text, extra = self.witnesses[node.index - 2]
        # The files hold passwords and tokens.
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        return ["--quic-port", str(kvcluster.CLIENT_PORT), "--config", path] + list(extra)

    def node(self, i):
        return self.c.node(i)

    def start_primary(self, setup=True):
        self.node(PRIMARY).start()
        self._p_open = False
        self.until("P answers SQL", lambda: self.p_try("SELECT 1")["kind"] == "rows", 60)
        # The registry-creation thread retries every second until `witnesses` exists.
        self.until("P created its witness registry",
                   lambda: self.p_try("SELECT witness_id FROM witnesses")["kind"] == "rows", 60)
        if setup:
            self.p("CREATE DATABASE IF NOT EXISTS sales")
            self.p("CREATE USER %s PASSWORD '%s'" % (WITNESS_USER, WITNESS_PASSWORD))
            self.p("GRANT SELECT ON DATABASE sales TO %s" % WITNESS_USER)
            # The grants the README names: the witness reads its row (alias, reset stamp) and
            # registers through REGISTER WITNESS; the primary writes that row itself.
            for privilege in ("SELECT", "INSERT"):
                self.p("GRANT %s ON witnesses TO %s" % (privilege, WITNESS_USER))

    def kill_primary(self):
        self.node(PRIMARY).kill()
        self._p_open = False

    def start_witness(self, i, wait=True):
        self.node(i).start(wait=wait)
        self._w_open.discard(i)

    def start_op_counter(self, address):
        """The request-counting relay (op_counter.py) on `address`:7001 in front of P's
        internode port; witnesses that should go through it list that address."""
        counter = OpCounter(self, address)
        self._counters.append(counter)
        return counter

    # ---- statements

    def p_try(self, statement, timeout=60.0):
        if not self._p_open:
            answer = self.s.connect("p", PRIMARY_SQL, "admin", PRIMARY_PASSWORD)
            if not answer.get("ok"):
                return {"kind": "driver", "error": answer.get("error")}
            self._p_open = True
        answer = self.s.sql("p", statement, timeout=timeout)
        if answer["kind"] == "driver":
            self._p_open = False
        return answer

    def p(self, statement, timeout=60.0):
        answer = self.p_try(statement, timeout)
        if answer["kind"] in ("error", "driver"):
            raise AssertionError("on P: %s: %r" % (statement[:200], answer))
        return answer

    def p_rows(self, statement):
        return self.p(statement)["rows"]

    def w_try(self, i, statement, timeout=60.0):
        name = "w%d" % i
        if i not in self._w_open:
            where = "%s:%d" % (kvcluster.node_address(i), kvcluster.CLIENT_PORT)
            answer = self.s.connect(name, where, "admin", "")
            if not answer.get("ok"):
                return {"kind": "driver", "error": answer.get("error")}
            self._w_open.add(i)
        answer = self.s.sql(name, statement, timeout=timeout)
        if answer["kind"] == "driver":
            self._w_open.discard(i)
        return answer

    def w_rows(self, i, statement):
        answer = self.w_try(i, statement)
        if answer["kind"] != "rows":
            raise AssertionError("on witness %d: %s: %r" % (i, statement, answer))
        return answer["rows"]

    def insert_rows(self, table, rows, columns, batch=1000):
        """Multi-row INSERTs on P of `rows` (tuples of Python values) into `table`."""
        for start in range(0, len(rows), batch):
            values = ", ".join("(" + ", ".join(sql_literal(v) for v in row) + ")"
                               for row in rows[start:start + batch])
            self.p("INSERT INTO %s (%s) VALUES %s" % (table, ", ".join(columns), values),
                   timeout=120.0)

    # ---- logs and status

    def log(self, i):
        try:
            with open(self.node(i).log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def lines(self, i, prefix):
        """The lines of node i's log that hold `prefix`, from it to the end of the line (the
        log writer may stamp the start of each line)."""
        out = []
        for line in self.log(i).splitlines():
            at = line.find(prefix)
            if at >= 0:
                out.append(line[at:])
        return out

    def cycles_ok(self, i):
        return [CYCLE_OK.match(line) for line in self.lines(i, "witness: cycle ok")]

    def cycle_starts(self, i):
        """When each successful cycle of witness i started, on its clock: the line's stamp less
        the duration the line gives."""
        out = []
        for raw in self.log(i).splitlines():
            at = raw.find("witness: cycle ok")
            stamp = STAMP.match(raw)
            cycle = CYCLE_OK.match(raw[at:]) if at >= 0 else None
            if stamp and cycle:
                y, mo, d, h, mi, sec, ms = (int(g) for g in stamp.groups())
                end = calendar.timegm((y, mo, d, h, mi, sec, 0, 0, 0)) + ms / 1000.0
                out.append(end - float(cycle.group(5)))
        return out

    def wait_cycles_after(self, i, t, count=2, seconds=90.0):
        """Until `count` successful cycles of witness i have started after real time t, each
        whole on the primary's state as it was at t or later."""
        since = self.node(i).clock_at(t) + CYCLE_START_SLACK_S
        self.until("witness %d logs %d successful cycles started after %.3f" % (i, count, t),
                   lambda: sum(1 for s in self.cycle_starts(i) if s > since) >= count, seconds)

    def wait_cycles(self, i, count, seconds=90.0):
        """Until witness i logged `count` cycle-ok lines in all; the parsed lines."""
        self.until("witness %d logs %d successful cycles" % (i, count),
                   lambda: len(self.cycles_ok(i)) >= count, seconds)
        return self.cycles_ok(i)

    def status(self, i):
        [(code, doc)] = self.c.gets(i, ["/status"])
        if code != 200:
            raise AssertionError("/status of node %d: %r %r" % (i, code, doc))
        return doc

    def primary_post(self, path, body, timeout=60.0):
        """POST of the JSON `body` to P's REST port as its superuser: (status, JSON)."""
        url = "http://%s:%d%s" % (kvcluster.node_address(PRIMARY), kvcluster.REST_PORT, path)
        # The credential goes on standard input, not on the command line.
        config = 'user = "admin:%s"\n' % PRIMARY_PASSWORD
        out = subprocess.run(self.c.prefix() + [
            "curl", "-s", "--config", "-", "-w", "\n%{http_code}", "-H",
            "Content-Type: application/json", "--data-binary", json.dumps(body), url],
            input=config, capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError("POST %s failed: %s" % (url, out.stderr.strip()))
        payload, _, code = out.stdout.rpartition("\n")
        return int(code), json.loads(payload or "null")

    def probe(self, token, *args):
        """One internode request to P with `token` as the secret: {"answer"} or {"transport"}."""
        out = subprocess.run(self.c.prefix() + [PROBE, PRIMARY_INTERNODE] + list(args),
                             input=token + "\n", capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("internode probe failed: %s" % out.stderr.strip())
        return json.loads(out.stdout)

    def secrets_found(self, extra_texts=(), secrets=SECRETS):
        """(file or text name, secret) for every one of `secrets` that a log of the run or one
        of `extra_texts` holds."""
        found = []
        for path in glob.glob(os.path.join(self.c.work_dir, "*.log")):
            with open(path, "rb") as f:
                data = f.read()
            found += [(os.path.basename(path), s) for s in secrets if s.encode() in data]
        for name, text in extra_texts:
            found += [(name, s) for s in secrets if s in text]
        return found

    # ---- waiting

    def until(self, what, check, seconds):
        deadline = time.monotonic() + seconds
        while True:
            got = check()
            if got:
                return got
            if time.monotonic() > deadline:
                tails = "\n".join("--- node %d:\n%s" % (n.index, n.log_tail(15))
                                  for n in self.c.nodes)
                raise AssertionError("not within %.0f s: %s\n%s" % (seconds, what, tails))
            time.sleep(0.2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.s.close()
        for counter in self._counters:
            counter.close()
        return self.c.__exit__(*exc)


class OpCounter:
    def __init__(self, run, address):
        cmd = run.c.prefix() + [sys.executable, os.path.join(HERE, "op_counter.py"), "--listen",
                                "%s:%d" % (address, kvcluster.INTERNODE_PORT),
                                "--target", PRIMARY_INTERNODE, "--target-id", PRIMARY_INTERNODE]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, start_new_session=True,
                                     env=dict(os.environ, OP_COUNTER_SECRET=WITNESS_TOKEN))
        run.c._groups.add(self.proc.pid)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("ready "):
            raise RuntimeError("the request counter did not start: %r" % line)
        self.address = "%s:%d" % (address, kvcluster.INTERNODE_PORT)

    def counts(self):
        """Requests seen so far, by opcode (an int), "compressed" for compressed ones."""
        self.proc.stdin.write("counts\n")
        self.proc.stdin.flush()
        raw = json.loads(self.proc.stdout.readline())
        return {(int(k) if k.isdigit() else k): v for k, v in raw.items()}

    def close(self):
        try:
            self.proc.stdin.close()  # the relay stops at the end of its input
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"
