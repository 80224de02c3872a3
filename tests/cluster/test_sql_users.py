"""Schema changes, users and privileges on a three-member cluster (namespace mode, rf 3) with
client authentication on, over binary-protocol sessions: DDL reaches every member under one
stamp, a password never lands in a data directory or a log, every member stores the same
verifier, and a login or a grant made through one member holds on the others.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sql_session import SqlCluster, catalog  # noqa: E402

ADMIN_PASSWORD = "adm-Pw-4417"
SECRET = "Secr3t!"


class UsersAndSchemaTest(unittest.TestCase):
    def test_ddl_stamp_secrets_logins_and_grants(self):
        # Every statement goes to each member's log with its literals, so the grep below sees
        # any text a statement carried there.
        toml = "\n[observability]\nquery_log_masked = false\n"
        with SqlCluster(self.id().split(".")[-1], 3, rf=3, toml=toml,
                        password=ADMIN_PASSWORD).start() as rc:
            s, nodes = rc.s, rc.c.nodes
            for i in (1, 2, 3):
                rc.open("admin%d" % i, i)

            # One CREATE TABLE through member 1: the table is on every member under one stamp.
            s.must("admin1", "CREATE TABLE t (PRIMARY KEY (id))", "ddl")
            stamps = [catalog(n)["schema_versions"].get("t:t") for n in nodes]
            self.assertIsNotNone(stamps[0])
            self.assertFalse(stamps[0]["dropped"])
            self.assertEqual(stamps, [stamps[0]] * 3)
            for i in (2, 3):
                tables = [r[0] for r in s.rows("admin%d" % i, "SHOW TABLES")]
                self.assertIn("t", tables, i)
            s.must("admin1", "INSERT INTO t (id, v) VALUES (1, 'one')", "mutation")

            # The user's password travels and is stored only as a verifier.
            s.must("admin1", "CREATE USER u PASSWORD '%s'" % SECRET, "ddl")
            users = [catalog(n)["users"].get("u") for n in nodes]
            self.assertIsNotNone(users[0])
            self.assertEqual(users, [users[0]] * 3)
            self.assertNotIn(SECRET, json.dumps(users[0]))
            self.assertTrue(users[0]["credential"].startswith("15000:"), users[0])

            # Through each member u logs in; a wrong password is refused everywhere.
            for i in (1, 2, 3):
                self.assertEqual(s.connect("u%d" % i, i, "u", SECRET), {"ok": True}, i)
                wrong = s.connect("bad%d" % i, i, "u", "secr3t!")
                self.assertFalse(wrong["ok"], wrong)
                self.assertTrue(wrong["login_refused"], wrong)

            # u may not read t until a grant made through member 1, which then holds on 3.
            read = "SELECT v FROM t WHERE id = 1"
            denied = s.error("u3", read)
            self.assertIn("permission denied", denied)
            s.must("admin1", "GRANT SELECT ON t TO u", "ddl")
            # The broadcast waits for every member, so the grant holds on 3 as soon as it returns.
            self.assertEqual(s.rows("u3", read), [["one"]])
            self.assertEqual(s.rows("u2", read), [["one"]])
            self.assertIn("permission denied",
                          s.error("u3", "INSERT INTO t (id, v) VALUES (2, 'two')"))

            # No data directory file and no log holds the password's text, though the log
            # holds the literals of other statements.
            s.must("admin1", "EXPLAIN CREATE USER v PASSWORD '%s'" % SECRET, "rows")
            # The query log's writer sends a line within a few milliseconds of its statement.
            logged, deadline = b"", time.monotonic() + 10
            for _ in range(500):
                with open(nodes[0].log_path, "rb") as f:
                    logged = f.read()
                if b"VALUES (1, 'one')" in logged or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            self.assertIn(b"VALUES (1, 'one')", logged)
            found = []
            for root, _, files in os.walk(rc.c.work_dir):
                for name in files:
                    path = os.path.join(root, name)
                    try:
                        with open(path, "rb") as f:
                            if SECRET.encode() in f.read():
                                found.append(path)
                    except OSError:
                        pass
            self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
