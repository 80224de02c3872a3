"""Reclaim after a join (namespace mode, like test_membership: membership changes rewrite member
addresses).

Three members at replication factor 2 hold a table with a secondary index; a fourth joins. The
copies each old member no longer owns are computed here from the ring model of test_membership,
not asked of the members, and compared with what reclaim drops; the index of the reclaiming
member is checked against its rows (POST /admin/test/verify) before and after a SIGKILL.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sql_session import Sessions  # noqa: E402
from test_membership import MembershipCluster, RingModel, internode, text_key  # noqa: E402
from test_replicate import TABLE  # noqa: E402

INDEX = "kv_v"


class ReclaimCluster(MembershipCluster):
    """MembershipCluster whose table also has a secondary index on its value."""

    def schema(self):
        return ["CREATE TABLE %s (PRIMARY KEY (id))" % TABLE,
                "CREATE INDEX %s ON %s (v)" % (INDEX, TABLE)]

    def load_varied(self, keys):
        for start in range(0, len(keys), 500):
            rows = [[k, "v%d" % (int(k[1:]) % 7)] for k in keys[start:start + 500]]
            outcome = self.write_batch(1 + start // 500 % 3, rows, 1)
            if outcome != "ok":
                raise RuntimeError("load: %s" % outcome)

    def logged_drops(self, i, call):
        """call()'s answer, and the rows member i's log says it dropped per table meanwhile."""
        with open(self.c.node(i).log_path, "rb") as f:
            seen = len(f.read())
        answer = call()
        with open(self.c.node(i).log_path, "rb") as f:
            text = f.read()[seen:].decode(errors="replace")
        return answer, {t: int(n) for n, t in
                        re.findall(r"kvoril: reclaim: (\d+) rows of (\S+) dropped", text)}

    def reclaim(self, i):
        """POST /admin/reclaim on member i: (status, JSON answer, rows dropped per table)."""
        [[status, body, _]], dropped = self.logged_drops(
            i, lambda: self.c.posts(i, "/admin/reclaim", [{}], 300.0))
        return status, body, dropped

    def index_check(self, i, keys):
        """The verify route's view of member i's index: (entries, missing, extra) summed over
        the key chunks' answers (they all describe the whole index; the last is kept)."""
        [[status, answer, _]] = self.c.posts(i, "/admin/test/verify",
                                             [{"table": TABLE, "keys": keys[:50]}], 60.0)
        if status != 200:
            raise RuntimeError("verify route answered %d: %r" % (status, answer))
        [ix] = [x for x in answer["indexes"] if x["name"] == INDEX]
        return ix["entries"], ix["missing"], ix["extra"]

    def stamps(self, i, keys):
        """key -> stamp of the live version member i holds."""
        out = {}
        for start in range(0, len(keys), 200):
            out.update({k: s for k, (v, s) in self.local_stamped(i, keys[start:start + 200])
                        .items() if v is not None})
        return out


def owned(model, i, keys):
    return {k for k in keys if internode(i) in model.replicas(text_key(k))}


class ReclaimTest(unittest.TestCase):
    def join(self, mc):
        keys = ["k%d" % j for j in range(1500)]
        mc.load_varied(keys)
        answer = mc.c.sql(1, "ALTER CLUSTER ADD NODE '%s'" % internode(4), timeout=300)
        self.assertNotIn("error", answer or {}, answer)
        return keys

    def test_reclaim_drops_confirmed_copies_keeps_unconfirmable_ones_and_survives_a_kill(self):
        with ReclaimCluster(self.id().split(".")[-1]).start() as mc:
            keys = self.join(mc)
            model = RingModel([internode(i) for i in (1, 2, 3, 4)])
            before = mc.held(1, keys)
            lost = before - owned(model, 1, keys)
            self.assertGreater(len(lost), 0)
            # Members 2 and 4 down: the copies whose owners are exactly those two stay.
            unconfirmable = {k for k in lost
                             if set(model.replicas(text_key(k))) == {internode(2), internode(4)}}
            self.assertGreater(len(unconfirmable), 0)
            mc.c.node(2).kill()
            mc.c.node(4).kill()
            status, body, dropped = mc.reclaim(1)
            self.assertEqual(status, 200, body)
            # Internal tables (the members' statistics rows) move with the ring too: the count
            # covers them, and this table's share is what the model gives.
            self.assertEqual(dropped.get(TABLE), len(lost - unconfirmable), dropped)
            self.assertEqual(body, {"ok": True, "reclaimed": sum(dropped.values())})
            after = mc.held(1, keys)
            self.assertEqual(after, before - (lost - unconfirmable))
            self.assertEqual(mc.index_check(1, keys), (len(after), 0, 0))

            # SIGKILL right after: neither the rows nor their index entries come back.
            mc.c.node(1).kill()
            mc.c.node(1).start()
            self.assertEqual(mc.held(1, keys), after)
            self.assertEqual(mc.index_check(1, keys), (len(after), 0, 0))

            # With every owner back the rest goes, and every member ends holding exactly what
            # it owns: no copy is lost.
            mc.c.node(2).start()
            mc.c.node(4).start()
            self.assertTrue(mc.c.wait_formed())
            answer, dropped = mc.logged_drops(1, lambda: mc.c.sql(1, "RECLAIM", timeout=300))
            rows = dict((r[0], r[1]) for r in (answer or {}).get("rows", []))
            self.assertEqual(dropped.get(TABLE), len(unconfirmable), dropped)
            self.assertEqual(rows, {"ok": "true", "reclaimed": str(sum(dropped.values()))},
                             answer)
            for i in (1, 2, 3, 4):
                self.assertEqual(mc.held(i, keys), owned(model, i, keys), "member %d" % i)
                self.assertEqual(mc.index_check(i, keys)[1:], (0, 0), "member %d" % i)

    def test_a_member_removed_reclaimed_and_added_back_gets_its_rows_at_their_stamps(self):
        with ReclaimCluster(self.id().split(".")[-1]).start() as mc:
            keys = self.join(mc)
            original = mc.stamps(2, keys)
            original.update(mc.stamps(3, keys))
            original.update(mc.stamps(4, keys))
            answer = mc.c.sql(2, "ALTER CLUSTER REMOVE NODE '%s'" % internode(1), timeout=300)
            self.assertNotIn("error", answer or {}, answer)
            # The leaver owns nothing now: once the others confirm, it drops every row.
            held = mc.held(1, keys)
            status, body, dropped = mc.reclaim(1)
            self.assertEqual(status, 200, body)
            self.assertEqual(dropped.get(TABLE), len(held), dropped)
            self.assertEqual(body, {"ok": True, "reclaimed": sum(dropped.values())})
            self.assertEqual(mc.held(1, keys), set())

            answer = mc.c.sql(2, "ALTER CLUSTER ADD NODE '%s'" % internode(1), timeout=300)
            self.assertNotIn("error", answer or {}, answer)
            self.assertEqual(mc.topology(1)[1], [internode(j) for j in (2, 3, 4, 1)])
            model = RingModel([internode(i) for i in (2, 3, 4, 1)])
            mine = sorted(owned(model, 1, keys))
            back = mc.stamps(1, mine)
            self.assertEqual(back, {k: original[k] for k in mine})
            # The rows came back at stamps a purge of this member dropped: a restart keeps them.
            mc.c.node(1).kill()
            mc.c.node(1).start()
            self.assertTrue(mc.c.wait_formed())
            self.assertEqual(mc.stamps(1, mine), back)
            self.assertEqual(mc.index_check(1, keys), (len(mine), 0, 0))
            answer = mc.c.sql(1, "SELECT COUNT(*) FROM %s" % TABLE, timeout=60) or {}
            self.assertEqual(answer.get("rows"), [[len(keys)]], answer)
            sample = mine[:20]
            answer = mc.c.sql(1, "SELECT id FROM %s WHERE id IN (%s)"
                              % (TABLE, ", ".join("'%s'" % k for k in sample)), timeout=60) or {}
            self.assertEqual(sorted(r[0] for r in answer.get("rows", [])), sorted(sample), answer)
            # At QUORUM (both replicas at factor 2) every key member 1 owns again is read live,
            # its copy among the answers.
            with Sessions(mc.c) as ss:
                ss.open("q", 1, level="quorum")
                got = []
                for start in range(0, len(mine), 200):
                    got += ss.rows("q", "SELECT id FROM %s WHERE id IN (%s)" % (
                        TABLE, ", ".join("'%s'" % k for k in mine[start:start + 200])))
                self.assertEqual(sorted(r[0] for r in got), mine)


if __name__ == "__main__":
    unittest.main()
