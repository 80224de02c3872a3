"""The checker against small histories whose verdict is known, and against a brute-force
search over every order of small random histories."""

import itertools
import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import linearizability as lz  # noqa: E402


def h(*ops):
    """Events from (process, f, key, value at call, call time, outcome, value at return,
    return time) tuples; outcome None leaves the invocation open."""
    events = []
    for p, f, key, value, t0, outcome, result, t1 in ops:
        events.append({"process": p, "type": "invoke", "f": f, "key": key, "value": value,
                       "time": t0})
        if outcome is None:
            continue
        e = {"process": p, "type": outcome, "f": f, "key": key, "value": result, "time": t1}
        if outcome == "fail-error":
            e["type"] = "fail"
            e["error"] = "cluster error: read quorum not met"
        events.append(e)
    events.sort(key=lambda e: e["time"])
    return events


def w(p, v, t0, t1, outcome="ok", key="k"):
    return (p, "write", key, v, t0, outcome, v, t1)


def r(p, v, t0, t1, outcome="ok", key="k"):
    return (p, "read", key, None, t0, outcome, v, t1)


def cas(p, old, new, t0, t1, outcome="ok", key="k"):
    return (p, "cas", key, [old, new], t0, outcome, [old, new], t1)


# (name, history, linearizable)
CASES = [
    ("empty", h(), True),
    ("write then read it", h(w(0, "a", 0, 1), r(1, "a", 2, 3)), True),
    ("read of the initial absent row", h(r(0, None, 0, 1), w(0, "a", 2, 3)), True),
    ("stale read after an acknowledged write",
     h(w(0, "a", 0, 1), w(0, "b", 2, 3), r(1, "a", 4, 5)), False),
    ("read concurrent with a write sees either",
     h(w(0, "a", 0, 1), w(0, "b", 2, 6), r(1, "a", 3, 4), r(2, "b", 3, 5)), True),
    ("two reads inside one write cannot see new then old",
     h(w(0, "a", 0, 1), w(0, "b", 2, 9), r(1, "b", 3, 4), r(2, "a", 5, 6)), False),
    # A majority takes b while a minority member still answers a after b was acknowledged.
    ("stale read after a partition",
     h(w(0, "a", 0, 1), r(1, "a", 2, 3), w(0, "b", 4, 5), r(1, "a", 6, 7), r(2, "b", 8, 9)),
     False),
    ("stale read while the write that hides it is unknown",
     h(w(0, "a", 0, 1), w(0, "b", 2, 3, "info"), r(1, "a", 6, 7)), True),
    ("an unknown write taking effect long after its call",
     h(w(0, "a", 0, 1), w(0, "b", 2, 3, "info"), r(1, "a", 10, 11), r(1, "b", 20, 21)), True),
    ("an unknown write never seen again after it was seen",
     h(w(0, "a", 0, 1), w(0, "b", 2, 3, "info"), r(1, "b", 4, 5), r(1, "a", 6, 7)), False),
    ("an unknown write cannot act before its call",
     h(w(0, "a", 0, 1), r(1, "b", 2, 3), w(2, "b", 4, 5, "info")), False),
    ("a never completed write counts as unknown",
     h(w(0, "a", 0, 1), w(0, "b", 2, None, None), r(1, "b", 4, 5)), True),
    ("a failed write with an error never took effect",
     h(w(0, "a", 0, 1), w(0, "b", 2, 3, "fail-error"), r(1, "b", 4, 5)), False),
    ("a read of unknown outcome tells nothing",
     h(w(0, "a", 0, 1), r(1, "zzz", 2, 3, "info"), r(1, "a", 4, 5)), True),
    ("cas chain", h(w(0, "a", 0, 1), cas(1, "a", "b", 2, 3), cas(2, "b", "c", 4, 5),
                    r(0, "c", 6, 7)), True),
    ("cas applied against another value",
     h(w(0, "a", 0, 1), cas(1, "x", "b", 2, 3), r(0, "b", 4, 5)), False),
    ("two cas from the same value cannot both apply",
     h(w(0, "a", 0, 1), cas(1, "a", "b", 2, 5), cas(2, "a", "c", 2, 5)), False),
    ("a not applied cas while the value was the expected one",
     h(w(0, "a", 0, 1), cas(1, "a", "b", 2, 3, "fail")), False),
    ("a not applied cas concurrent with a write that moved the value",
     h(w(0, "a", 0, 1), cas(1, "a", "b", 2, 5, "fail"), w(2, "c", 3, 4)), True),
    ("a not applied cas explained by an unknown write",
     h(w(0, "a", 0, 1), w(2, "c", 2, 3, "info"), cas(1, "a", "b", 4, 5, "fail")), True),
    ("a cas of unknown outcome whose value is read later",
     h(w(0, "a", 0, 1), cas(1, "a", "b", 2, 3, "info"), r(2, "b", 4, 5)), True),
    ("an unknown cas cannot apply from the wrong value",
     h(w(0, "a", 0, 1), cas(1, "x", "b", 2, 3, "info"), r(2, "b", 4, 5)), False),
    ("an unknown cas needing an unknown write first",
     h(w(0, "a", 0, 1), w(1, "x", 2, 3, "info"), cas(2, "x", "b", 4, 5, "info"),
       r(3, "b", 6, 7)), True),
    ("a return at the instant of a call is concurrent with it",
     h(w(0, "a", 0, 1), w(1, "b", 2, 4), r(2, "a", 4, 5)), True),
]


class KnownHistoriesTest(unittest.TestCase):
    def test_table(self):
        for name, events, expected in CASES:
            with self.subTest(name):
                result = lz.check(events)
                self.assertEqual(result.valid, expected, result.report())

    def test_keys_are_checked_apart_and_the_report_names_the_op(self):
        events = h(w(0, "a", 0, 1, key="x"), w(1, "1", 0, 1, key="y"),
                   w(0, "b", 2, 3, key="x"), r(1, "1", 4, 5, key="y"),
                   w(2, "c", 5, 8, key="x"), r(3, "a", 6, 7, key="x"))
        result = lz.check(events)
        self.assertFalse(result.valid)
        self.assertTrue(result.keys["y"].valid)
        self.assertEqual(result.keys["y"].final_state, "1")
        report = result.keys["x"].report()
        self.assertIn('could not place: process 3: read() = "a"', report)
        self.assertIn('in state "c"', report)
        # Its window: the write of c overlaps it, the earlier writes do not.
        window = report.split("concurrent with it")[1]
        self.assertIn('write("c")', window)
        self.assertNotIn('write("b")', window)

    def test_final_state_follows_the_linearization(self):
        events = h(w(0, "a", 0, 1), cas(1, "a", "b", 2, 3, "info"), r(2, "b", 4, 5),
                   w(3, "z", 6, None, None))
        result = lz.check(events)
        self.assertTrue(result.valid, result.report())
        # The open write of z was never observed: it is left out.
        self.assertEqual(result.final_states(), {"k": "b"})

    def test_malformed_histories(self):
        cases = [
            ("invoke with an op open", [
                {"process": 0, "type": "invoke", "f": "read", "key": "k", "time": 0},
                {"process": 0, "type": "invoke", "f": "read", "key": "k", "time": 1}]),
            ("completion without invoke", [
                {"process": 0, "type": "ok", "f": "read", "key": "k", "time": 0}]),
            ("unknown function", [
                {"process": 0, "type": "invoke", "f": "incr", "key": "k", "time": 0}]),
            ("completion of another key", [
                {"process": 0, "type": "invoke", "f": "read", "key": "k", "time": 0},
                {"process": 0, "type": "ok", "f": "read", "key": "j", "time": 1}]),
            ("cas without a pair", [
                {"process": 0, "type": "invoke", "f": "cas", "key": "k", "value": "a",
                 "time": 0},
                {"process": 0, "type": "ok", "f": "cas", "key": "k", "value": "a", "time": 1}]),
        ]
        for name, events in cases:
            with self.subTest(name):
                with self.assertRaises(lz.HistoryError):
                    lz.check(events)

    def test_many_concurrent_unknown_writes_stay_bounded(self):
        # Fourteen unknown writes, each read in turn later, then a read of a value never
        # written: before every read any subset of the other writes may have landed, and the
        # memo must keep the refusal quick.
        ops = [w(0, "a", 0, 1)]
        for i in range(14):
            ops.append(w(10 + i, "v%d" % i, 2, 3, "info"))
            ops.append(r(100, "v%d" % i, 10 + 2 * i, 11 + 2 * i))
        ops.append(r(99, "never", 50, 51))
        t0 = time.monotonic()
        result = lz.check(h(*ops))
        self.assertIs(result.keys["k"].valid, False)
        self.assertLess(time.monotonic() - t0, 30)


def brute_force(events):
    """Linearizable by trying every order of every admissible subset of the operations."""
    ops = lz.operations(events)
    must = [o for o in ops if o.outcome != "info"]
    maybe = [o for o in ops if o.outcome == "info"]
    for n in range(len(maybe) + 1):
        for chosen in itertools.combinations(maybe, n):
            subset = must + list(chosen)
            for order in itertools.permutations(subset):
                if any(b.ret < a.call for i, a in enumerate(order) for b in order[i + 1:]):
                    continue
                state, good = None, True
                for o in order:
                    good, state = lz.step(state, o)
                    if not good:
                        break
                if good:
                    return True
    return False


class DifferentialTest(unittest.TestCase):
    def test_against_brute_force(self):
        rng = random.Random(20261219)
        values = ["a", "b", "c"]
        seen = {True: 0, False: 0}
        for trial in range(400):
            ops = []
            for i in range(rng.randint(1, 6)):
                t0 = rng.randint(0, 10)
                t1 = t0 + rng.randint(0, 4)
                outcome = rng.choice(["ok", "ok", "ok", "info", "fail", "fail-error"])
                f = rng.choice(["read", "write", "cas"])
                if f == "read":
                    ops.append(r(i, rng.choice(values + [None]), t0, t1, outcome))
                elif f == "write":
                    ops.append(w(i, rng.choice(values), t0, t1, outcome))
                else:
                    ops.append(cas(i, rng.choice(values + [None]), rng.choice(values), t0, t1,
                                   outcome))
            events = h(*ops)
            expected = brute_force(events)
            seen[expected] += 1
            with self.subTest(trial=trial):
                self.assertEqual(lz.check(events).valid, expected, events)
        # Both verdicts must have been exercised for the comparison to mean anything.
        self.assertGreater(seen[True], 50)
        self.assertGreater(seen[False], 50)


if __name__ == "__main__":
    unittest.main()
