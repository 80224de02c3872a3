"""Full-text, sorted, aggregation and vector queries on three members at rf 2 against one
standalone kvoril fed the same statements, at ONE and at QUORUM (namespace mode, binary-protocol
sessions). Queries whose answer depends on relevance scores are left out: each member scores
against its own index's statistics. Also: a row written through one member is found by MATCH
through another within a few refresh intervals, and a SIGTERM leaves the vector graphs saved.
At QUORUM a member that missed an update still finds the row by its old text; the row read back
is the new one, which is not returned when it no longer matches.
"""

import glob
import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvcluster  # noqa: E402
from sql_session import Sessions, SqlCluster  # noqa: E402

ROWS = 120
WORDS = ["fox", "dog", "cat", "owl", "elk"]
SETUP = [
    "CREATE TABLE docs (PRIMARY KEY (id))",
    "CREATE SEARCH INDEX s ON docs (body, g, n) WITH (g.type = 'keyword', n.type = 'long')",
    "CREATE VECTOR INDEX v ON docs (emb) DIM 2 USING l2",
]
# (query, whether its rows come in a defined order)
QUERIES = [
    ("SELECT id FROM docs WHERE MATCH(body, 'fox')", False),
    ("SELECT id, g FROM docs WHERE MATCH(body, 'dog') AND n > 40", False),
    ("SELECT id FROM docs WHERE MATCH(body, 'cat owl')", False),
    ("SELECT COUNT(*) FROM docs WHERE MATCH(body, 'fox')", True),
    ("SELECT id, n FROM docs WHERE MATCH(body, 'fox') ORDER BY n LIMIT 7", True),
    ("SELECT id, n FROM docs WHERE MATCH(body, 'dog') ORDER BY n DESC LIMIT 5", True),
    ("SELECT id FROM docs WHERE MATCH(body, 'elk') ORDER BY n, id LIMIT 9", True),
    ("SELECT g, COUNT(*) FROM docs WHERE MATCH(body, 'fox') GROUP BY g", False),
    ("SELECT g, SUM(n), MIN(n), MAX(n) FROM docs WHERE MATCH(body, 'dog') GROUP BY g", False),
    ("SELECT g, AVG(n) FROM docs WHERE MATCH(body, 'cat') GROUP BY g", False),
    ("SELECT COUNT(*), AVG(n) FROM docs WHERE MATCH(body, 'owl')", True),
    ("SELECT g, COUNT(DISTINCT n) FROM docs WHERE MATCH(body, 'fox') GROUP BY g", False),
    ("SELECT id FROM docs NEAREST (emb, [3.3, 4.1], 5)", True),
    ("SELECT id FROM docs NEAREST (emb, [50.2, 10.3], 3)", True),
    ("SELECT id FROM docs NEAREST (emb, [0.4, 0.7], 4) WHERE g = 'g1'", True),
    ("SELECT id, n FROM docs ORDER BY n, id LIMIT 6", True),
    ("SELECT id FROM docs WHERE n > 100 ORDER BY n DESC, id LIMIT 4", True),
    ("SELECT id FROM docs WHERE MATCH(body, 'fox') AND MATCH(body, 'dog')", False),
    ("SELECT id FROM docs WHERE MATCH(body, 'zebra')", False),
    ("SELECT COUNT(*) FROM docs WHERE MATCH(body, 'elk') AND g = 'g2'", True),
]


def canon(answer, ordered):
    rows = [tuple(repr(v) for v in r) for r in answer["rows"]]
    return (tuple(answer["columns"]), rows if ordered else sorted(rows))


def script():
    rng = random.Random(7)
    out = list(SETUP)
    values = []
    for j in range(ROWS):
        body = " ".join(rng.sample(WORDS, 2))
        # n is distinct per row and the NEAREST query points have no two rows at the same
        # distance: every ordered query has one answer only.
        values.append("(%d, '%s', 'g%d', %d, [%d, %d])" % (j, body, j % 3, (j * 37) % 151, j,
                                                          (j * 7) % 13))
    for first in range(0, ROWS, 40):
        out.append("INSERT INTO docs (id, body, g, n, emb) VALUES " +
                   ", ".join(values[first:first + 40]))
    for j in rng.sample(range(ROWS), 10):
        out.append("DELETE FROM docs WHERE id = %d" % j)
    return out


def live_bodies(statements):
    """id -> body of the rows the statements leave in docs."""
    rows = {}
    for statement in statements:
        if statement.startswith("INSERT"):
            rows.update((int(i), body) for i, body in re.findall(r"\((\d+), '([^']*)'", statement))
        elif statement.startswith("DELETE"):
            rows.pop(int(statement.rsplit("=", 1)[1]), None)
    return rows


def until(read, ok, seconds):
    """read() until ok(value) or the time is up; the last value."""
    deadline = time.monotonic() + seconds
    while True:
        got = read()
        if ok(got) or time.monotonic() > deadline:
            return got
        time.sleep(0.25)


# Writes reach a member's index at its next refresh (1 s by default): the bound of a wait for
# them, with room for a loaded machine.
REFRESHED_S = 30.0


class SearchDifferentialTest(unittest.TestCase):
    def test_searches_equal_a_standalone_fed_the_same_statements(self):
        statements = script()
        bodies = live_bodies(statements)
        # Per word: the live rows that hold it, and how many.
        want_words = {w: {i for i, b in bodies.items() if w in b.split()} for w in WORDS}
        with kvcluster.Cluster(1, mode="namespace", test_name="standalone") as solo:
            solo.start()
            with Sessions(solo) as ss:
                ss.open("a", 1)
                for statement in statements:
                    ss.must("a", statement)

                # The standalone's index has refreshed once each word finds exactly the live
                # rows that hold it, and counts no more: the matching rows are checked against
                # the table, but a count is the index's own, deleted rows included until the
                # refresh after their deletion.
                def matched():
                    return {w: (sorted(r[0] for r in ss.rows(
                                    "a", "SELECT id FROM docs WHERE MATCH(body, '%s')" % w)),
                                ss.rows("a", "SELECT COUNT(*) FROM docs WHERE MATCH(body, '%s')"
                                        % w)[0][0])
                            for w in WORDS}
                refreshed = {w: (sorted(ids), len(ids)) for w, ids in want_words.items()}
                self.assertEqual(until(matched, lambda m: m == refreshed, REFRESHED_S), refreshed)
                want = {q: canon(ss.must("a", q, "rows"), ordered) for q, ordered in QUERIES}

        with SqlCluster(self.id().split(".")[-1], 3, rf=2).start() as rc:
            s = rc.s
            rc.open("a", 1, "quorum")
            for statement in statements:
                s.must("a", statement)
            # Each member searches its own index and the coordinator merges: the answers settle
            # once every member's index has refreshed.
            got = {}
            for i, level in ((2, "one"), (3, "quorum")):
                rc.open("q%d" % i, i, level)

                def answers(i=i):
                    return {q: canon(s.must("q%d" % i, q, "rows"), ordered)
                            for q, ordered in QUERIES}
                for q, answer in until(answers, lambda a: a == want, REFRESHED_S).items():
                    got[(level, q)] = answer

            # A row written through member 1 is found through member 3 within a few refreshes.
            s.must("a", "INSERT INTO docs (id, body, g, n, emb) VALUES (999, 'quokka', 'g0', 1, [1, 1])")
            deadline = time.monotonic() + 15.0
            found = []
            for _ in range(60):
                found = s.rows("q3", "SELECT id FROM docs WHERE MATCH(body, 'quokka')")
                if found or time.monotonic() > deadline:
                    break
                time.sleep(0.25)
            self.assertEqual([tuple(r) for r in found], [(999,)])

            # A SIGTERM saves the vector graphs the writes changed since their last snapshot:
            # the graph files differ from what they held before the writes.
            member = rc.c.node(2)

            def graphs():
                out = {}
                for p in glob.glob(os.path.join(member.data_dir, "vector", "*.hnsw")):
                    with open(p, "rb") as g:
                        out[p] = g.read()
                return out
            before = graphs()
            s.must("a", "INSERT INTO docs (id, body, g, n, emb) VALUES " + ", ".join(
                "(%d, 'late', 'g0', %d, [%d, 2])" % (j, j, j) for j in range(1000, 1030)))
            self.assertEqual(member.stop(), 0, member.log_tail())
            after = graphs()
            self.assertTrue(after, member.log_tail())
            self.assertNotEqual(after, before, "no vector graph saved since the writes")

        for (level, q), answer in sorted(got.items()):
            with self.subTest(level=level, query=q):
                self.assertEqual(answer, want[q])


class StaleMemberTest(unittest.TestCase):
    def test_a_row_that_a_lagging_member_found_by_its_old_text_is_not_returned(self):
        # Member 3 must stay behind for the whole test: no anti-entropy pass after start-up.
        toml = "[cluster]\nreplication_factor = 3\nanti_entropy_interval_secs = 86400\n"
        with SqlCluster(self.id().split(".")[-1], 3, toml=toml,
                        clock_rate=kvcluster.FAST_CLOCK).start() as rc:
            s = rc.s
            rc.open("w", 1, "all")
            s.must("w", "CREATE TABLE st (PRIMARY KEY (id))")
            s.must("w", "CREATE SEARCH INDEX st_s ON st (body) WITH (refresh_ms = '3000')")
            # At ALL every member holds the first texts.
            s.must("w", "INSERT INTO st (id, body) VALUES (1, 'alpha'), (2, 'gamma'), "
                        "(3, 'delta')", "mutation")
            rc.c.partition(1, 3)
            s.must("w", "SET CONSISTENCY quorum", "ddl")
            s.must("w", "UPDATE st SET body = 'beta' WHERE id IN (1, 2)", "mutation")
            # Member 3 missed the update: read alone, it still holds the old texts.
            rc.open("lag", 3, "one")
            self.assertEqual(sorted(tuple(r) for r in s.rows(
                "lag", "SELECT id, body FROM st WHERE id IN (1, 2)")),
                [(1, "alpha"), (2, "gamma")])
            rc.open("q", 2, "quorum")
            # One row per case, so that the read repair of one case leaves the next one's row
            # behind on member 3.
            cases = [
                ("SELECT id, body FROM st WHERE MATCH(body, 'alpha') ORDER BY score() DESC "
                 "LIMIT 5", []),
                ("SELECT id, body FROM st WHERE MATCH(body, 'gamma')", []),
                ("SELECT id, body FROM st WHERE MATCH(body, 'beta') ORDER BY id", [(1, "beta"),
                                                                                   (2, "beta")]),
                ("SELECT id, body FROM st WHERE MATCH(body, 'delta')", [(3, "delta")]),
            ]
            for statement, want in cases:
                with self.subTest(statement=statement):
                    self.assertEqual([tuple(r) for r in s.rows("q", statement)], want)


if __name__ == "__main__":
    unittest.main()
