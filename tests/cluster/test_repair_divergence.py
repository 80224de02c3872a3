"""Divergence loop on three members (namespace mode, rf 3, anti-entropy every 5 s): each cycle
cuts one member off or kills it, writes and deletes keys at ONE through the members still up,
heals (a killed member restarts), and then waits until the members hold identical versions;
every key must then hold the newest acknowledged write made to it, deletions included. Writes
whose outcome is unknown are only required to agree across members.

KVORIL_CLUSTER_SCALE multiplies the cycles (5 by default) and the waits. Every cycle is limited
in writes and time. The members run on the fixture's fast clock (AeCluster).
"""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from nemesis import Nemesis  # noqa: E402
from test_anti_entropy import (AeCluster, BUSY_PEER_PAUSE_S, BUSY_PEER_SWEEPS, TABLE,  # noqa: E402
                               wait_for)

ONE = 0
KEYS = 200
WRITES_PER_CYCLE = 120
INTERVAL_S = 5


def passes_of(rc, i):
    return sum(rc.passes(i, o) for o in ("reconciled", "converged", "failed"))


class Model:
    """Per key: the newest acknowledged write ((physical, logical), live, value), and whether a
    write to it ended with an unknown outcome."""

    def __init__(self):
        self.newest = {}
        self.uncertain = set()

    def note(self, key, answer, value):
        if not answer.get("ok"):
            self.uncertain.add(key)
            return
        stamp = tuple(answer["hlc"])
        entry = (stamp, value is not None, value)
        old = self.newest.get(key)
        if old is None or stamp > old[0]:
            self.newest[key] = entry
        elif stamp == old[0] and entry != old:
            # Two writes under one stamp: the order between them is the store's to pick.
            self.uncertain.add(key)


class DivergenceTest(unittest.TestCase):
    def test_partitions_kills_and_one_writes_converge_on_the_newest_acknowledged_version(self):
        scale = kvcluster.scale()
        cycles = max(1, int(round(5 * scale)))
        seed = int(os.environ.get("KVORIL_DIVERGENCE_SEED", str(int(time.time()))))
        rng = random.Random(seed)
        toml = ("[cluster]\nreplication_factor = 3\nanti_entropy_interval_secs = %d\n"
                % INTERVAL_S)
        with AeCluster(self.id().split(".")[-1], 3, toml).start() as rc:
            rc.open("a", 1)
            rc.s.must("a", "CREATE TABLE %s (PRIMARY KEY (id))" % TABLE, "ddl")
            nemesis = Nemesis(rc.c, rng)
            model = Model()
            keys = ["k%03d" % i for i in range(KEYS)]
            diverged = 0

            def identical():
                scans = [rc.versions(i) for i in (1, 2, 3)]
                return scans if scans[0] == scans[1] == scans[2] else None

            for cycle in range(cycles):
                with self.subTest(cycle=cycle, seed=seed):
                    if rng.random() < 0.5:
                        fault = nemesis.partition()
                        up = [n.index for n in rc.c.nodes]
                    else:
                        victim = rng.choice([1, 2, 3])
                        rc.c.node(victim).kill()
                        fault = {"nemesis": "kill", "node": victim}
                        up = [i for i in (1, 2, 3) if i != victim]
                    bodies = {i: [] for i in up}
                    for j in range(WRITES_PER_CYCLE):
                        key = rng.choice(keys)
                        value = None if rng.random() < 0.3 else "c%d-%d" % (cycle, j)
                        body = {"table": TABLE, "key": key, "level": ONE}
                        if value is None:
                            body["delete"] = True
                        else:
                            body["value"] = value
                        bodies[rng.choice(up)].append((key, value, body))
                    # One member's writes go out in order over one connection; members in turn.
                    for i, items in bodies.items():
                        if not items:
                            continue
                        answers = rc.c.posts(i, "/admin/test/replicate",
                                             [b for _, _, b in items], timeout=120)
                        for (key, value, _), (status, answer, _) in zip(items, answers):
                            self.assertEqual(status, 200, answer)
                            model.note(key, answer, value)
                    # The members that were up disagree with the one that was not.
                    views = [rc.versions(i) for i in up]
                    if fault["nemesis"] == "kill" or any(v != views[0] for v in views):
                        diverged += 1
                    else:
                        diverged += 1 if views[0] != rc.versions(fault["minority"][0]) else 0
                    nemesis.heal()
                    rc.wait_formed(seconds=60 * scale)
                    # Two passes on every member after the heal (a restarted member counts from
                    # zero again). A member that finds a peer mid-pass holds its pass back, up to
                    # the product's limit of sweeps; on the fast clock a pass's own work counts
                    # several times over on the members' clock, so finding one mid-pass is as
                    # many times likelier.
                    done = [passes_of(rc, i) for i in (1, 2, 3)]
                    wait_for("two passes on every member after %r" % fault, lambda: all(
                        passes_of(rc, i) >= 2 + (0 if passes_of(rc, i) < done[i - 1]
                                                 else done[i - 1]) for i in (1, 2, 3)),
                        rc.c.bound(4 * INTERVAL_S + BUSY_PEER_SWEEPS * BUSY_PEER_PAUSE_S, 30))
                    wait_for("identical versions after %r" % fault, identical,
                             rc.c.bound(2 * INTERVAL_S + BUSY_PEER_PAUSE_S, 60))
                    paths = ["/admin/test/local?table=%s&key=%s" % (TABLE, k) for k in keys]
                    got = dict(zip(keys, rc.c.gets(1, paths, timeout=60)))
                    wrong = []
                    for key, (stamp, live, value) in sorted(model.newest.items()):
                        if key in model.uncertain:
                            continue
                        status, body = got[key]
                        held = (tuple(body["hlc"]), body["live"],
                                body["value"] if body["live"] else None) if body["found"] \
                            else None
                        if held != (stamp, live, value):
                            wrong.append((key, (stamp, live, value), held))
                    self.assertEqual(wrong[:5], [], "%d keys off after %r" % (len(wrong), fault))
            # The loop proves something only if the faults made the members differ, and most
            # keys have a known newest write.
            self.assertGreater(diverged, 0)
            self.assertGreater(len(model.newest) - len(model.uncertain), KEYS // 2)


if __name__ == "__main__":
    unittest.main()
