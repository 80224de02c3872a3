"""Faults over a kvcluster.Cluster in namespace mode, and the register workload they run against.

Nemesis: a majority/minority partition (nftables drops between the two sides, inside the
cluster's namespace), a SIGKILL of one member followed by its restart, and heal (every rule
dropped, every stopped member started). `Nemesis.run` alternates them on a fixed interval and
stops by itself at its count or time limit.

Workload: clients, each a process inside the namespace (`nemesis.py client JSON`), run reads,
writes and compare-and-sets on a few keys through a random member at QUORUM, and append each
invocation and completion to their own JSON-lines history. The operations reach the members
through an adapter: `routes` (the test routes POST /admin/test/cas and GET
/admin/test/point_get) or `sql` (UPDATE and SELECT over binary-protocol sessions at the
operation's level, chosen with KVORIL_NEMESIS_CLIENT=sql). A client meeting an unknown
outcome goes on as a new process. Every client stops at its count or time limit.
"""

import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kvcluster  # noqa: E402
import linearizability  # noqa: E402
import sql_session  # noqa: E402

QUORUM = 1
ALL = 2
# Shorter than a partition, so that clients give up on members cut off and the cluster may
# finish what they started after they went on: unknown outcomes the checker must place.
OP_TIMEOUT_S = float(os.environ.get("KVORIL_NEMESIS_OP_TIMEOUT", "3"))


class Nemesis:
    """Partitions, kills with restart and heals on `cluster`; what it did goes to `log_path`
    as JSON lines, timed on the clock the histories use."""

    def __init__(self, cluster, rng, log_path=None):
        cluster.require_namespace()
        self.cluster = cluster
        self.rng = rng
        self.log = open(log_path, "a") if log_path else None
        self.events = []

    def _note(self, what, **detail):
        e = {"time": time.monotonic(), "nemesis": what}
        e.update(detail)
        self.events.append(e)
        if self.log:
            self.log.write(json.dumps(e) + "\n")
            self.log.flush()
        return e

    def partition(self, minority=None):
        """Cuts a random minority (or the given members) off from the rest, both ways."""
        members = [n.index for n in self.cluster.nodes]
        if minority is None:
            size = self.rng.randint(1, max(1, (len(members) - 1) // 2))
            minority = sorted(self.rng.sample(members, size))
        majority = [m for m in members if m not in minority]
        for a in minority:
            for b in majority:
                self.cluster.partition(a, b)
        return self._note("partition", minority=list(minority), majority=majority)

    def kill(self, victim=None, down_s=None):
        """SIGKILL of one member, which is restarted after `down_s` (random below 2 s)."""
        victim = victim or self.rng.choice([n.index for n in self.cluster.nodes])
        node = self.cluster.node(victim)
        node.kill()
        self._note("kill", node=victim)
        time.sleep(self.rng.uniform(0.0, 2.0) if down_s is None else down_s)
        node.start()
        return self._note("restart", node=victim)

    def heal(self):
        self.cluster.heal()
        started = []
        for node in self.cluster.nodes:
            if not node.is_running():
                node.start()
                started.append(node.index)
        return self._note("heal", started=started)

    def run(self, stop, interval_s=5.0, count=1000, seconds=60.0):
        """Every `interval_s`: a random fault (a partition or a kill with restart), then heal,
        in turn; ends healed, at `count` actions, `seconds`, or when `stop` is set."""
        deadline = time.monotonic() + seconds
        done = 0
        while done < count and time.monotonic() < deadline and not stop.is_set():
            if done % 2 == 1:
                self.heal()
            elif self.rng.random() < 0.5:
                self.partition()
            else:
                self.kill()
            done += 1
            stop.wait(max(0.0, min(interval_s, deadline - time.monotonic())))
        self.heal()
        return done

    def close(self):
        if self.log:
            self.log.close()


# ---- adapters: how a client reaches the register


class Outcome:
    """ok (with the value a read returned), fail (error None: a cas that found another value;
    else a definite failure's text), or info (unknown; the text)."""

    def __init__(self, kind, value=None, error=None):
        self.kind = kind
        self.value = value
        self.error = error


DEFINITE_FAILURES = ("CAS contention: update could not be serialized",
                     "CAS contention: update lost to concurrent writers (not applied)")
# A member displays a constraint error behind this prefix.
CONSTRAINT_PREFIX = "constraint violation: "


def _exchange(address, method, path, body, timeout):
    """(status, decoded JSON) of one request on a fresh connection; a refused connection
    raises ConnectionRefusedError before anything was sent."""
    s = socket.create_connection(address, timeout=timeout)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = json.dumps(body).encode() if body is not None else b""
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
        if body is not None:
            head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(data)
        s.sendall(head.encode() + b"\r\n" + data)
        status, payload = kvcluster._read_http(s)
        return int(status.split()[1]), json.loads(payload or b"null")
    finally:
        s.close()


def _call(fn, changes):
    """Runs one request; maps transport faults to outcomes. A read's faults are failures: a
    read that did not answer changed nothing."""
    try:
        return fn()
    except ConnectionRefusedError as e:
        return Outcome("fail", error="connection refused: %s" % e)
    except (OSError, ValueError) as e:  # timeouts, resets, a torn answer
        return Outcome("info" if changes else "fail", error="%s: %s" % (type(e).__name__, e))


def _written(body, changes):
    if body.get("ok"):
        return None
    text = body.get("error", "no error text")
    bare = text[len(CONSTRAINT_PREFIX):] if text.startswith(CONSTRAINT_PREFIX) else text
    if not changes or any(bare.startswith(d) for d in DEFINITE_FAILURES):
        return Outcome("fail", error=text)
    # "CAS outcome unknown: ..." and any text not known to be definite.
    return Outcome("info", error=text)


class RouteAdapter:
    name = "routes"

    def __init__(self, table):
        self.table = table

    def prepare(self, cluster, keys):
        pass  # the table exists; rows are made by the workload's first writes

    def read(self, address, key, level):
        def go():
            query = urllib.parse.urlencode({"table": self.table, "key": key, "level": level})
            status, body = _exchange(address, "GET", "/admin/test/point_get?" + query, None,
                                     OP_TIMEOUT_S)
            if status != 200:
                return Outcome("fail", error="status %d: %r" % (status, body))
            bad = _written(body, False)
            return bad or Outcome("ok", body["value"] if body.get("found") else None)
        return _call(go, False)

    def _cas(self, address, body):
        def go():
            status, answer = _exchange(address, "POST", "/admin/test/cas", body, OP_TIMEOUT_S)
            if status != 200:
                return Outcome("fail", error="status %d: %r" % (status, answer))
            bad = _written(answer, True)
            if bad:
                return bad
            return Outcome("ok") if answer.get("applied") else Outcome("fail")
        return _call(go, True)

    def write(self, address, key, value, level):
        out = self._cas(address, {"table": self.table, "key": key, "new": value,
                                  "level": level})
        if out.kind == "fail" and out.error is None:
            return Outcome("info", error="a write without a condition answered not applied")
        return out

    def cas(self, address, key, expected, new, level):
        return self._cas(address, {"table": self.table, "key": key, "expected": expected,
                                   "new": new, "level": level})


def _sql_text(value):
    return "'" + value.replace("'", "''") + "'"


class SqlAdapter:
    """The statements of the register on the table `r (k, v)` over binary-protocol sessions
    (sql_session.py: the client library's), one per member, each at the operation's level by
    SET CONSISTENCY. An answer late by more than the time limit ends the session process; the
    next operation connects again."""

    name = "sql"

    def __init__(self, table="r", prefix=None):
        self.table = table
        self.sessions = sql_session.Sessions(prefix=prefix or [])
        self.levels = {}  # session name -> the level set on it

    def prepare(self, cluster, keys):
        # An UPDATE of a missing row changes nothing: every key gets its row first.
        with sql_session.Sessions(cluster) as s:
            if len(cluster.nodes) > 1:
                sql_session.wait_formed(cluster, s)
            s.open("prepare", 1)
            s.must("prepare", "CREATE TABLE %s (PRIMARY KEY (k))" % self.table, "ddl")
            missing = [n.index for n in cluster.nodes
                       if "t:" + self.table not in sql_session.catalog(n)["schema_versions"]]
            if missing:
                raise RuntimeError("CREATE TABLE %s did not reach members %r"
                                   % (self.table, missing))
            for k in keys:
                s.must("prepare", "INSERT INTO %s (k, v) VALUES (%s, NULL)"
                       % (self.table, _sql_text(k)), "mutation")

    def _session(self, address, level):
        """The session on the member at `address` set to `level`; None and the failure (the
        statement was not sent) when it could not be opened."""
        name = address[0]
        if self.sessions.proc is None:
            self.levels.clear()
        if name not in self.levels:
            answer = self.sessions.connect(name, "%s:%d" % (address[0], kvcluster.CLIENT_PORT),
                                           timeout=OP_TIMEOUT_S)
            if not answer.get("ok"):
                return None, "connect: %s" % answer.get("error")
            self.levels[name] = None
        if self.levels[name] != level:
            text = {0: "one", 1: "quorum", 2: "all"}[level]
            answer = self.sessions.sql(name, "SET CONSISTENCY " + text, timeout=OP_TIMEOUT_S)
            if answer["kind"] != "ddl":
                self.levels.pop(name, None)
                return None, "SET CONSISTENCY %s: %r" % (text, answer)
            self.levels[name] = level
        return name, None

    def _query(self, address, statement, level, changes):
        try:
            name, failed = self._session(address, level)
            if failed:
                return Outcome("fail", error=failed)
        except (sql_session.Timeout, RuntimeError) as e:
            return Outcome("fail", error="session: %s" % e)
        try:
            answer = self.sessions.sql(name, statement, timeout=OP_TIMEOUT_S)
        except (sql_session.Timeout, RuntimeError) as e:
            return Outcome("info" if changes else "fail", error="%s: %s" % (type(e).__name__, e))
        if answer["kind"] == "driver":
            # The connection broke: a change may have been applied; the session is redone.
            self.levels.pop(name, None)
            return Outcome("info" if changes else "fail", error=answer["error"])
        if answer["kind"] == "error":
            return _written({"ok": False, "error": answer["error"]}, changes)
        return Outcome("ok", answer)

    def read(self, address, key, level):
        out = self._query(address, "SELECT v FROM %s WHERE k = %s"
                          % (self.table, _sql_text(key)), level, False)
        if out.kind == "ok":
            rows = out.value.get("rows") or []
            out.value = rows[0][0] if rows else None
        return out

    def _update(self, address, statement, level):
        out = self._query(address, statement, level, True)
        if out.kind == "ok":
            return Outcome("ok") if out.value.get("affected") == 1 else Outcome("fail")
        return out

    def write(self, address, key, value, level):
        return self._update(address, "UPDATE %s SET v = %s WHERE k = %s"
                            % (self.table, _sql_text(value), _sql_text(key)), level)

    def cas(self, address, key, expected, new, level):
        if expected is None:
            cond = "v IS NULL"
        else:
            cond = "v = %s" % _sql_text(expected)
        return self._update(address, "UPDATE %s SET v = %s WHERE k = %s AND %s"
                            % (self.table, _sql_text(new), _sql_text(key), cond), level)

    def close(self):
        self.sessions.close()


def adapter(name, table):
    if name == "routes":
        return RouteAdapter(table)
    if name == "sql":
        return SqlAdapter()
    raise ValueError("unknown client adapter %r (routes or sql)" % name)


# ---- one client


def apply(adapter_, history, process, f, key, value, address, level):
    """One operation, recorded as its invocation and completion; returns the outcome."""
    history.event(process, "invoke", f, key, value)
    if f == "read":
        out = adapter_.read(address, key, level)
    elif f == "write":
        out = adapter_.write(address, key, value, level)
    else:
        out = adapter_.cas(address, key, value[0], value[1], level)
    extra = {"node": address[0]}
    if out.error is not None:
        extra["error"] = out.error
    history.event(process, out.kind, f, key, out.value if f == "read" else value, **extra)
    return out


def client_main(cfg):
    """Runs one client until its count or time limit; prints how its operations ended."""
    rng = random.Random(cfg["seed"])
    ad = adapter(cfg["adapter"], cfg["table"])
    history = linearizability.HistoryWriter(cfg["history"])
    index, stride = cfg["index"], cfg["clients"]
    process = index
    addresses = [tuple(a) for a in cfg["addresses"]]
    deadline = time.monotonic() + cfg["seconds"]
    known = {}  # key -> the value this client last saw or wrote
    tally = {}
    n = 0
    while n < cfg["count"] and time.monotonic() < deadline:
        n += 1
        key = rng.choice(cfg["keys"])
        address = rng.choice(addresses)
        roll = rng.random()
        fresh = "c%d-%d" % (index, n)
        if roll < 0.4:
            f, value = "read", None
        elif roll < 0.7:
            f, value = "write", fresh
        else:
            f, value = "cas", [known.get(key), fresh]
        level = cfg["read_level"] if f == "read" else cfg["level"]
        out = apply(ad, history, process, f, key, value, address, level)
        tally[f + " " + out.kind] = tally.get(f + " " + out.kind, 0) + 1
        if out.kind == "ok":
            known[key] = out.value if f == "read" else fresh
        elif out.kind == "info":
            process += stride  # the open operation must not order this client's next ones
            known.pop(key, None)
        elif out.error:
            errors = tally.setdefault("errors", {})
            text = out.error[:80]
            errors[text] = errors.get(text, 0) + 1
    history.close()
    getattr(ad, "close", lambda: None)()
    print(json.dumps(tally), flush=True)


def final_main(cfg):
    """Reads every key at ALL, each retried until it answers or the time limit; prints
    key -> [kind, value, error]."""
    ad = adapter(cfg["adapter"], cfg["table"])
    history = linearizability.HistoryWriter(cfg["history"])
    address = tuple(cfg["address"])
    deadline = time.monotonic() + cfg["seconds"]
    reads = {}
    for k in cfg["keys"]:
        attempt = 0
        while True:
            attempt += 1
            out = apply(ad, history, "final-%s-%d" % (k, attempt), "read", k, None, address, ALL)
            if out.kind == "ok" or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        reads[k] = [out.kind, out.value, out.error]
    history.close()
    getattr(ad, "close", lambda: None)()
    print(json.dumps(reads), flush=True)


# ---- the whole run


class RunResult:
    def __init__(self, history_path, events, result, final_reads, tallies, nemesis_events):
        self.history_path = history_path
        self.events = events
        self.result = result
        self.final_reads = final_reads
        self.tallies = tallies
        self.nemesis_events = nemesis_events


def merge_histories(paths, out_path):
    events = []
    for path in paths:
        if os.path.exists(path):
            events += linearizability.read_history(path)
    events.sort(key=lambda e: e["time"])
    with open(out_path, "w") as f:
        for e in events:
            f.write(json.dumps(e) + "\n")
    return events


def run(cluster, table, seconds, clients=5, keys=4, interval_s=5.0, seed=None,
        adapter_name=None, level=QUORUM, read_level=None, max_ops_per_client=100000):
    """Clients against `cluster` under the nemesis for `seconds`; then heal, read every key at
    ALL through member 1 once the cluster settles, and check the whole history. Histories,
    the nemesis log and the checker's report are written into the cluster's work directory,
    which the fixture keeps when the test fails."""
    seed = seed if seed is not None else int(time.time())
    rng = random.Random(seed)
    adapter_name = adapter_name or os.environ.get("KVORIL_NEMESIS_CLIENT", "routes")
    ad = adapter(adapter_name, table)
    key_names = ["k%d" % j for j in range(keys)]
    ad.prepare(cluster, key_names)
    work = cluster.work_dir
    addresses = [list(n.rest) for n in cluster.nodes]
    procs, paths = [], []
    for i in range(clients):
        path = os.path.join(work, "history-client%d.jsonl" % i)
        paths.append(path)
        cfg = {"index": i, "clients": clients, "seed": seed * 100 + i, "adapter": adapter_name,
               "table": table, "addresses": addresses, "keys": key_names, "level": level,
               "read_level": level if read_level is None else read_level,
               "seconds": seconds, "count": max_ops_per_client, "history": path}
        cmd = cluster.prefix() + [sys.executable, os.path.abspath(__file__), "client",
                                  json.dumps(cfg)]
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, start_new_session=True))
    nemesis = Nemesis(cluster, rng, os.path.join(work, "nemesis.jsonl"))
    stop = threading.Event()
    try:
        nemesis.run(stop, interval_s=interval_s, seconds=seconds)
    finally:
        tallies = []
        for p in procs:
            try:
                out, err = p.communicate(timeout=OP_TIMEOUT_S * 3)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                out, err = p.communicate()
            tallies.append(json.loads(out) if out.strip() else {"stderr": err[-2000:]})
        nemesis.heal()
        nemesis.close()

    # The final reads: at ALL, once every member answers, so that every acknowledged write
    # must show. They join the history as the last operations.
    final_path = os.path.join(work, "history-final.jsonl")
    paths.append(final_path)
    cfg = {"adapter": adapter_name, "table": table, "address": list(cluster.node(1).rest),
           "keys": key_names, "history": final_path, "seconds": 60}
    out = subprocess.run(cluster.prefix() + [sys.executable, os.path.abspath(__file__), "final",
                                             json.dumps(cfg)],
                         capture_output=True, text=True, timeout=cfg["seconds"] + 60)
    if out.returncode != 0:
        raise RuntimeError("final reads failed: %s" % out.stderr[-2000:])
    final_reads = {k: Outcome(*v) for k, v in json.loads(out.stdout).items()}
    events = merge_histories(paths, os.path.join(work, "history.jsonl"))
    result = linearizability.check(events)
    with open(os.path.join(work, "checker-report.txt"), "w") as f:
        f.write("seed %d, adapter %s\n%s\n" % (seed, adapter_name, result.report()))
    return RunResult(os.path.join(work, "history.jsonl"), events, result, final_reads, tallies,
                     nemesis.events)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "client":
        client_main(json.loads(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "final":
        final_main(json.loads(sys.argv[2]))
    else:
        sys.exit("usage: nemesis.py client|final JSON")
