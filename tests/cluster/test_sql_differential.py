"""Whole-table SELECTs on five members at rf 3 against one standalone kvoril fed the same
statements (namespace mode, binary-protocol sessions). Among the statements: deletions that
reach one replica only, through a member cut off from the rest at ONE, so that the newest
version of those rows is a deletion held by a single replica while the others still hold the
row.
"""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import Sessions, SqlCluster  # noqa: E402

ROWS = 300
QUERIES = [
    "SELECT * FROM t",
    "SELECT id, grp, v FROM t WHERE grp = 3",
    "SELECT id FROM t WHERE v > 500",
    "SELECT COUNT(*) FROM t",
    "SELECT grp, COUNT(*) FROM t GROUP BY grp",
    "SELECT * FROM t ORDER BY id LIMIT 17",
]


def canon(answer, ordered):
    rows = [tuple(repr(v) for v in r) for r in answer["rows"]]
    return (tuple(answer["columns"]), rows if ordered else sorted(rows))


class DifferentialTest(unittest.TestCase):
    def test_full_selects_equal_a_standalone_fed_the_same_statements(self):
        rng = random.Random(11)
        script = ["CREATE TABLE t (PRIMARY KEY (id))"]
        for first in range(0, ROWS, 100):
            script.append("INSERT INTO t (id, grp, v, s) VALUES " + ", ".join(
                "(%d, %d, %d, 'r%d')" % (j, j % 7, rng.randrange(1000), j)
                for j in range(first, first + 100)))
        for j in rng.sample(range(ROWS), 40):
            script.append("UPDATE t SET v = %d, s = 'u%d' WHERE id = %d" % (rng.randrange(1000), j, j))
        for j in rng.sample(range(ROWS), 30):
            script.append("DELETE FROM t WHERE id = %d" % j)
        script.append("INSERT INTO t (id, grp, v) VALUES (5, 5, 5), (%d, 1, 2)" % (ROWS + 1))

        with SqlCluster(self.id().split(".")[-1], 5, rf=3).start() as rc:
            s, c = rc.s, rc.c
            rc.open("a", 1, "quorum")
            for statement in script:
                s.must("a", statement)

            # Member 5 cut off from the others: a deletion at ONE through it of a key it holds
            # lands on member 5 alone, newer than the row the key's other replicas keep. The
            # keys it holds are what a whole-table read at ONE finds there while it is cut off.
            for other in (1, 2, 3, 4):
                c.partition(5, other)
            rc.open("cut", 5, "one")
            held = {r[0] for r in s.rows("cut", "SELECT id FROM t", timeout=60.0)}
            alone = sorted(j for j in held if j % 9 == 4)
            self.assertGreater(len(alone), 2, held)
            for j in alone:
                statement = "DELETE FROM t WHERE id = %d" % j
                self.assertEqual(s.must("cut", statement), {"kind": "mutation", "affected": 1})
                script.append(statement)
            c.heal()
            rc.wait_formed()

            got = {}
            for i, level in ((2, "quorum"), (4, "all")):
                rc.open("q%d" % i, i, level)
                for q in QUERIES:
                    got[(i, q)] = canon(s.must("q%d" % i, q, "rows"), "ORDER BY" in q)

        with kvcluster.Cluster(1, mode="namespace", test_name="standalone") as solo:
            solo.start()
            with Sessions(solo) as ss:
                ss.open("a", 1)
                for statement in script:
                    ss.must("a", statement)
                want = {q: canon(ss.must("a", q, "rows"), "ORDER BY" in q) for q in QUERIES}
        for (i, q), answer in sorted(got.items()):
            with self.subTest(member=i, query=q):
                if i == 2 and "WHERE" in q:
                    # A WHERE at QUORUM fetches the keys the members name by point reads from
                    # two of their three replicas: a deletion written at ONE to the third alone
                    # may not be among them. Only those rows may be left over.
                    # Every other row, duplicates included, is as the standalone has it.
                    self.assertEqual(answer[0], want[q][0])
                    left = [r for r in answer[1] if r not in want[q][1] and int(r[0]) in alone]
                    self.assertEqual([r for r in answer[1] if r not in left], want[q][1])
                    self.assertEqual(len({r[0] for r in left}), len(left), left)
                else:
                    self.assertEqual(answer, want[q])


if __name__ == "__main__":
    unittest.main()
