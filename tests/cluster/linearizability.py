"""Linearizability checker for histories of a compare-and-set register, one register per key.

A history is a list of events (a JSON object each, one a line on disk):

  {"process": P, "type": "invoke", "f": F, "key": K, "value": V, "time": T}
  {"process": P, "type": "ok" | "fail" | "info", "f": F, "key": K, "value": V, "time": T}

F is "read" (V on completion: the value read, null for no row), "write" (V: the value written)
or "cas" (V: [expected, new]). A completion closes the process's open operation:
  ok    it took effect (a read returned V; a cas found `expected` and set `new`);
  fail  it did not take effect. A failed cas without an "error" member is the register's answer
        that its value differed from `expected`, and is checked as that observation; a failure
        carrying an "error" text (contention, a quorum not met) is dropped;
  info  its outcome is unknown: it may take effect at any time after its call, or never. A
        client that meets one goes on under a new process, so that the open operation never
        blocks that client's later ones. An invocation never completed counts as info.

The search is Wing and Gong's, with Lowe's memo of (linearized set, state) pairs; keys are
checked apart, since a history is linearizable when each key's sub-history is. When a key
fails, the report names the operation that could not be placed after the longest linearized
prefix, the state there, and the operations concurrent with it.
"""

import json
import time

INFINITY = float("inf")


class HistoryError(ValueError):
    pass


class Op:
    __slots__ = ("index", "process", "f", "key", "value", "call", "ret", "outcome", "line")

    def __init__(self, index, process, f, key, value, call, ret, outcome, line):
        self.index = index
        self.process = process
        self.f = f
        self.key = key
        self.value = value
        self.call = call
        self.ret = ret
        self.outcome = outcome  # "ok", "mismatch" (a cas that found another value) or "info"
        self.line = line

    def describe(self):
        if self.f == "cas":
            text = "cas(%s -> %s)" % (json.dumps(self.value[0]), json.dumps(self.value[1]))
        elif self.f == "read":
            text = "read() = %s" % json.dumps(self.value)
        else:
            text = "write(%s)" % json.dumps(self.value)
        tags = {"mismatch": " not applied", "info": " outcome unknown"}
        ret = "open" if self.ret == INFINITY else "%.6f" % self.ret
        return "process %s: %s%s [%.6f, %s] (event %d)" % (
            self.process, text, tags.get(self.outcome, ""), self.call, ret, self.line)


def step(state, op):
    """(allowed, next state) of op applied to the register's state."""
    if op.f == "read":
        return state == op.value, state
    if op.f == "write":
        return True, op.value
    expected, new = op.value
    if op.outcome == "mismatch":
        return state != expected, state
    return state == expected, new


def read_history(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def operations(events):
    """The history's operations, paired by process, failed ones (with an error) dropped."""
    open_ops = {}
    ops = []
    for line, e in enumerate(events):
        for field in ("process", "type", "f", "time"):
            if field not in e:
                raise HistoryError("event %d has no %r: %r" % (line, field, e))
        p, kind, f = e["process"], e["type"], e["f"]
        if f not in ("read", "write", "cas"):
            raise HistoryError("event %d: unknown function %r" % (line, f))
        if kind == "invoke":
            if p in open_ops:
                raise HistoryError("event %d: process %s invokes with an operation open"
                                   % (line, p))
            open_ops[p] = (line, e)
            continue
        if kind not in ("ok", "fail", "info"):
            raise HistoryError("event %d: unknown type %r" % (line, kind))
        if p not in open_ops:
            raise HistoryError("event %d: process %s completes nothing" % (line, p))
        start_line, start = open_ops.pop(p)
        if start["f"] != f or start.get("key") != e.get("key"):
            raise HistoryError("event %d does not match its invocation (event %d)"
                               % (line, start_line))
        value = e.get("value") if f == "read" else start.get("value")
        if f == "cas" and (not isinstance(value, list) or len(value) != 2):
            raise HistoryError("event %d: a cas value is [expected, new]" % start_line)
        if kind == "ok":
            ops.append((start_line, p, f, start.get("key"), value, start["time"], e["time"],
                        "ok"))
        elif kind == "info":
            if f != "read":  # a read of unknown outcome tells nothing
                ops.append((start_line, p, f, start.get("key"), value, start["time"],
                            INFINITY, "info"))
        elif f == "cas" and "error" not in e:
            ops.append((start_line, p, f, start.get("key"), value, start["time"], e["time"],
                        "mismatch"))
    for p, (start_line, start) in open_ops.items():
        if start["f"] != "read":
            ops.append((start_line, p, start["f"], start.get("key"), start.get("value"),
                        start["time"], INFINITY, "info"))
    return [Op(i, *fields[1:], line=fields[0]) for i, fields in enumerate(sorted(ops))]


def prune_unobserved(ops):
    """Drops unknown-outcome writes and cas whose value nothing could have depended on: never
    read, never a cas's expected value, and no failed cas after their call whose observation
    they could satisfy. Such an op can always be left out of a linearization, so dropping it
    changes no verdict and keeps the search from trying every subset of them."""
    observed = set()
    for op in ops:
        if op.f == "read" and op.outcome == "ok":
            observed.add(json.dumps(op.value))
        elif op.f == "cas":
            observed.add(json.dumps(op.value[0]))
    mismatch_rets = [op.ret for op in ops if op.outcome == "mismatch"]
    latest_mismatch = max(mismatch_rets) if mismatch_rets else -INFINITY
    kept = []
    for op in ops:
        if op.outcome == "info":
            new = op.value if op.f == "write" else op.value[1]
            if json.dumps(new) not in observed and latest_mismatch < op.call:
                continue
        kept.append(op)
    return kept


class _Entry:
    __slots__ = ("op", "is_call", "match", "prev", "next")

    def __init__(self, op, is_call):
        self.op = op
        self.is_call = is_call
        self.match = None
        self.prev = None
        self.next = None


def _entry_list(ops):
    events = []
    for op in ops:
        call = _Entry(op, True)
        events.append((op.call, 0, op.index, call))
        if op.ret != INFINITY:
            ret = _Entry(op, False)
            call.match = ret
            ret.match = call
            # A return at the same instant as a call counts as after it: concurrency, never
            # an order the history did not show.
            events.append((op.ret, 1, op.index, ret))
    events.sort(key=lambda t: t[:3])
    head = _Entry(None, False)
    prev = head
    for *_, entry in events:
        prev.next = entry
        entry.prev = prev
        prev = entry
    return head


def _lift(entry):
    entry.prev.next = entry.next
    if entry.next is not None:
        entry.next.prev = entry.prev
    ret = entry.match
    if ret is not None:
        ret.prev.next = ret.next
        if ret.next is not None:
            ret.next.prev = ret.prev


def _unlift(entry):
    ret = entry.match
    if ret is not None:
        ret.prev.next = ret
        if ret.next is not None:
            ret.next.prev = ret
    entry.prev.next = entry
    if entry.next is not None:
        entry.next.prev = entry


class KeyResult:
    def __init__(self, key, valid, ops, linearization=None, final_state=None, failure=None,
                 steps=0):
        self.key = key
        self.valid = valid  # True, False, or None when the step budget ran out
        self.ops = ops
        self.linearization = linearization or []
        self.final_state = final_state
        self.failure = failure
        self.steps = steps

    def report(self):
        if self.valid:
            return "key %s: linearizable (%d ops, final state %s)" % (
                json.dumps(self.key), len(self.ops), json.dumps(self.final_state))
        if self.valid is None:
            return "key %s: undecided after %d search steps (%d ops)" % (
                json.dumps(self.key), self.steps, len(self.ops))
        op, prefix, state = self.failure
        window = [o for o in self.ops if o is not op and o.call < op.ret and o.ret > op.call]
        lines = ["key %s: not linearizable" % json.dumps(self.key),
                 "  could not place: " + op.describe(),
                 "  after the longest linearized prefix (%d ops), in state %s:" % (
                     len(prefix), json.dumps(state))]
        lines += ["    " + o.describe() for o in prefix[-8:]]
        lines.append("  concurrent with it (%d ops):" % len(window))
        lines += ["    " + o.describe() for o in window]
        return "\n".join(lines)


def check_key(key, ops, initial=None, max_steps=20_000_000):
    """Searches for a linearization of one key's operations."""
    ops = [Op(i, o.process, o.f, o.key, o.value, o.call, o.ret, o.outcome, o.line)
           for i, o in enumerate(ops)]
    head = _entry_list(ops)
    returns_left = sum(1 for o in ops if o.ret != INFINITY)
    state = initial
    linearized = 0
    stack = []  # (call entry, state before it)
    memo = set()
    best = None  # (depth, op that could not be placed, prefix, state)
    entry = head.next
    steps = 0
    while returns_left > 0:
        steps += 1
        if steps > max_steps:
            return KeyResult(key, None, ops, steps=steps)
        if entry is None:
            raise AssertionError("ran past every return")  # a return ends every scan
        if entry.is_call:
            allowed, after = step(state, entry.op)
            if allowed:
                bits = linearized | (1 << entry.op.index)
                memo_key = (bits, json.dumps(after))
                if memo_key not in memo:
                    memo.add(memo_key)
                    stack.append((entry, state))
                    state = after
                    linearized = bits
                    if entry.match is not None:
                        returns_left -= 1
                    _lift(entry)
                    entry = head.next
                    continue
            entry = entry.next
            continue
        # A return whose operation is not linearized yet: undo the last choice.
        if best is None or len(stack) > best[0]:
            best = (len(stack), entry.op, [e.op for e, _ in stack], state)
        if not stack:
            _, op, prefix, at = best
            return KeyResult(key, False, ops, failure=(op, prefix, at), steps=steps)
        top, state = stack.pop()
        linearized &= ~(1 << top.op.index)
        if top.match is not None:
            returns_left += 1
        _unlift(top)
        entry = top.next
    return KeyResult(key, True, ops, linearization=[e.op for e, _ in stack], final_state=state,
                     steps=steps)


class Result:
    def __init__(self, keys):
        self.keys = keys  # key -> KeyResult

    @property
    def valid(self):
        return all(r.valid for r in self.keys.values())

    def final_states(self):
        return {k: r.final_state for k, r in self.keys.items() if r.valid}

    def report(self):
        return "\n".join(self.keys[k].report() for k in sorted(self.keys, key=json.dumps))


def check(events, initial=None, max_steps=20_000_000):
    """Checks a whole history, each key on its own."""
    by_key = {}
    for op in operations(events):
        by_key.setdefault(op.key, []).append(op)
    out = {}
    for key, ops in by_key.items():
        out[key] = check_key(key, prune_unobserved(ops), initial, max_steps)
    return Result(out)


class HistoryWriter:
    """Appends events to a JSON-lines file, one flushed line each, timed on the monotonic
    clock that every process on the machine shares."""

    def __init__(self, path):
        self.f = open(path, "a")

    def event(self, process, kind, f, key, value, **extra):
        e = {"process": process, "type": kind, "f": f, "key": key, "value": value,
             "time": time.monotonic()}
        e.update(extra)
        self.f.write(json.dumps(e) + "\n")
        self.f.flush()
        return e

    def close(self):
        self.f.close()


if __name__ == "__main__":
    import sys

    result = check(read_history(sys.argv[1]))
    print(result.report())
    sys.exit(0 if result.valid else 1)
