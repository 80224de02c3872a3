"""The server paths that answer differently on a cluster, each run on one standalone member and
on three members at rf 3 (every table held whole by each), client authentication on, over
binary-protocol sessions: statements through the session entry, streamed SELECTs and their
keyset lane at each level, AFTER paging, logins and privileges.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sql_session import SqlCluster  # noqa: E402
from test_sql_statements import PAGE_TEXT  # noqa: E402

PASSWORD = "adm-Pw-9931"
SECRET = "Secr3t!"
KEYSET = 'kvoril_query_stream_total{path="keyset"}'
BUFFERED = 'kvoril_query_stream_total{path="buffered"}'
ROWS = [[j, "v%d" % j] for j in range(1, 2501)]


def observe(rc):
    """What each replaced path answers on rc, member 1 (and member 3 where it matters)."""
    s = rc.s
    rc.open("admin", 1)
    rc.open("admin3", 3 if rc.n >= 3 else 1)
    out = {}
    s.must("admin", "CREATE TABLE p (PRIMARY KEY (id))", "ddl")
    for first in range(0, len(ROWS), 500):
        s.must("admin", "INSERT INTO p (id, v) VALUES " + ", ".join(
            "(%d, '%s')" % (j, v) for j, v in ROWS[first:first + 500]), "mutation")
    out["session entry: a key read through another member"] = s.rows(
        "admin3", "SELECT v FROM p WHERE id = 7")

    for level, byte in (("quorum", 1), ("one", 0)):
        keyset, buffered = rc.metric(1, KEYSET), rc.metric(1, BUFFERED)
        answer = s.must("admin", "SELECT id, v FROM p", "rows", consistency=byte, stream=True)
        out["stream at %s: rows" % level] = sorted(answer["rows"]) == ROWS
        out["stream at %s: lane" % level] = (
            "keyset" if rc.metric(1, KEYSET) == keyset + 1 else
            "buffered" if rc.metric(1, BUFFERED) == buffered + 1 else "neither")

    after = "SELECT id, v FROM p ORDER BY id LIMIT 3 AFTER (10)"
    for level, byte in (("quorum", 1), ("one", 0)):
        answer = s.sql("admin", after, consistency=byte)
        out["AFTER at %s" % level] = answer.get("rows") or answer.get("error")

    s.must("admin", "CREATE USER u PASSWORD '%s'" % SECRET, "ddl")
    out["login with the password"] = s.connect("u", 3 if rc.n >= 3 else 1, "u", SECRET)
    wrong = s.connect("w", 1, "u", "nope")
    out["login with a wrong password"] = (wrong["ok"], wrong["login_refused"])
    denied = s.sql("u", "SELECT v FROM p WHERE id = 1")
    out["read before the grant"] = "permission denied" in denied.get("error", "")
    s.must("admin", "GRANT SELECT ON p TO u", "ddl")
    out["read after the grant"] = s.rows("u", "SELECT v FROM p WHERE id = 1")
    return out


class PlaceholdersTest(unittest.TestCase):
    def test_standalone_and_cluster_answers(self):
        name = self.id().split(".")[-1]
        with SqlCluster(name + "_standalone", 1, password=PASSWORD, clustered=False).start() as rc:
            solo = observe(rc)
        with SqlCluster(name + "_cluster", 3, rf=3, password=PASSWORD).start() as rc:
            cluster = observe(rc)
        page = [[11, "v11"], [12, "v12"], [13, "v13"]]
        table = [
            # (what, standalone, cluster)
            ("session entry: a key read through another member", [["v7"]], [["v7"]]),
            ("stream at quorum: rows", True, True),
            ("stream at quorum: lane", "keyset", "buffered"),
            ("stream at one: rows", True, True),
            ("stream at one: lane", "keyset", "keyset"),
            ("AFTER at quorum", page, PAGE_TEXT),
            ("AFTER at one", page, page),
            ("login with the password", {"ok": True}, {"ok": True}),
            ("login with a wrong password", (False, True), (False, True)),
            ("read before the grant", True, True),
            ("read after the grant", [["v1"]], [["v1"]]),
        ]
        self.assertEqual(sorted(solo), sorted(t[0] for t in table))
        for what, want_solo, want_cluster in table:
            with self.subTest(what):
                self.assertEqual((solo[what], cluster[what]), (want_solo, want_cluster))


if __name__ == "__main__":
    unittest.main()
