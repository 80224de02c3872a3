#!/usr/bin/env python3
"""Runs every ```sql block of docs/QUERY_SYNTAX.md, in order, on one fresh server as the superuser,
over REST POST /query, and fails naming the block and statement of the first answer that differs
from the document.

The document's contract:
  - a statement ends with ";" at the end of a line; a BEGIN ... END body counts as one statement;
  - "-- => JSON" after a statement is the `rows` its answer must hold, with the same JSON types;
    the statement is sent again until it answers so, for up to 5 s (search indexes refresh
    behind the writes, triggers run behind them), so such statements should only read;
  - "-- error: TEXT" before a statement means it must fail with TEXT in its error;
  - any other statement must succeed; other "--" lines are comments.

usage: KVORIL_BINARY=... check_query_syntax.py   (ctest runs it through tests/run_unittest.py);
KVORIL_QUERY_SYNTAX_DOC names another document.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "QUERY_SYNTAX.md")
AWAIT_SECS = 5.0

# Words after BEGIN that open no block: a transaction, not a body.
_NOT_A_BODY = {"ATOMIC", "TRANSACTION", ";"}
# Words after END that close a statement of the body, not its block.
_CLOSES_STATEMENT = {"IF", "FOR", "WHILE", "LOOP"}


class Statement:
    def __init__(self, block, line, sql):
        self.block = block  # 1-based number of the sql block in the document
        self.line = line    # document line of the statement's first line
        self.sql = sql
        self.rows = None    # the expected rows, parsed, or None
        self.error = None   # the expected error text, or None

    def where(self):
        return f"block {self.block}, line {self.line}: {self.sql}"


def _words(sql):
    """The statement's words and semicolons, strings and comments left out."""
    sql = re.sub(r"'(?:[^']|'')*'", "''", sql)
    sql = re.sub(r'"(?:[^"]|"")*"', '""', sql)
    sql = re.sub(r"--[^\n]*", "", sql)
    return [w.upper() for w in re.findall(r"[A-Za-z_][A-Za-z_0-9]*|;", sql)]


def _depth(sql):
    """How many BEGIN or CASE blocks the text leaves open."""
    words = _words(sql)
    depth = 0
    for i, w in enumerate(words):
        nxt = words[i + 1] if i + 1 < len(words) else None
        if w == "BEGIN" and nxt is not None and nxt not in _NOT_A_BODY:
            depth += 1
        elif w == "CASE":
            depth += 1
        elif w == "END" and nxt not in _CLOSES_STATEMENT:
            depth -= 1
    return depth


def parse_document(text):
    """The statements of every ```sql block, in order; raises ValueError on a malformed block."""
    out = []
    block = 0
    in_sql = False
    pending = None    # [first line, lines] of the statement being read
    error = None      # an "-- error:" waiting for its statement
    last = None       # the statement a "-- =>" belongs to
    for number, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if not in_sql:
            if stripped == "```sql":
                in_sql = True
                block += 1
                last = None
            continue
        if stripped.startswith("```"):
            if pending is not None:
                raise ValueError(f"block {block}, line {pending[0]}: a statement without its ';'")
            if error is not None:
                raise ValueError(f"block {block}: '-- error:' with no statement after it")
            in_sql = False
            continue
        if pending is None:
            if not stripped:
                continue
            if stripped.startswith("-- =>"):
                if last is None:
                    raise ValueError(f"line {number}: '-- =>' with no statement before it")
                if last.rows is not None or last.error is not None:
                    raise ValueError(f"line {number}: a second answer for one statement")
                try:
                    last.rows = json.loads(stripped[len("-- =>"):])
                except json.JSONDecodeError as e:
                    raise ValueError(f"line {number}: the answer is not JSON: {e}") from None
                continue
            if stripped.startswith("-- error:"):
                error = stripped[len("-- error:"):].strip()
                if not error:
                    raise ValueError(f"line {number}: '-- error:' without a text")
                continue
            if stripped.startswith("--"):
                last = None
                continue
            pending = [number, []]
        pending[1].append(line)
        sql = "\n".join(pending[1])
        if stripped.endswith(";") and _depth(sql) <= 0:
            st = Statement(block, pending[0], sql.strip()[:-1].rstrip())
            st.error = error
            error = None
            out.append(st)
            last = st
            pending = None
    if in_sql:
        raise ValueError(f"block {block} is not closed")
    return out


def same(a, b):
    """JSON equality that tells 1 from 1.0 and true from 1."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="kv_docs_")
        self.log = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = subprocess.Popen(
            [binary, "--data-dir", os.path.join(self.dir, "data"), "--bind-addr", "127.0.0.1",
             "--rest-port", "0", "--quic-port", "0", "--prometheus-port", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        self.base = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.log.name) as f:
                m = re.search(r"REST endpoint listening on (http://127\.0\.0\.1:\d+)/", f.read())
            if m:
                self.base = m.group(1)
                break
            time.sleep(0.05)
        if self.base is None:
            tail = self.stderr_tail()
            self.stop()
            raise RuntimeError("kvoril did not come up:\n" + tail)

    def stderr_tail(self):
        with open(self.log.name) as f:
            return "".join(f.readlines()[-20:])

    def query(self, sql):
        req = urllib.request.Request(self.base + "/query", data=json.dumps({"sql": sql}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def check(server, statements):
    """The first mismatch as a message, or None."""
    for st in statements:
        status, answer = server.query(st.sql)
        failed = status != 200 or "error" in answer
        if st.error is not None:
            if not failed:
                return f"{st.where()}\n  expected the error: {st.error}\n  got: {json.dumps(answer)}"
            if st.error not in str(answer.get("error", "")):
                return (f"{st.where()}\n  expected the error: {st.error}\n"
                        f"  got the error: {answer.get('error')}")
            continue
        if st.rows is None:
            if failed:
                return f"{st.where()}\n  failed: {status} {json.dumps(answer)}"
            continue
        deadline = time.monotonic() + AWAIT_SECS
        while not (not failed and same(answer.get("rows"), st.rows)) and time.monotonic() < deadline:
            time.sleep(0.1)
            status, answer = server.query(st.sql)
            failed = status != 200 or "error" in answer
        if failed or not same(answer.get("rows"), st.rows):
            got = json.dumps(answer.get("rows")) if not failed else f"{status} {json.dumps(answer)}"
            return (f"{st.where()}\n  expected rows: {json.dumps(st.rows)}\n"
                    f"  got (after {AWAIT_SECS:g} s): {got}")
    return None


class ParseDocument(unittest.TestCase):
    """The reader of the contract, on small documents, so that a broken reader cannot pass a
    broken document."""

    def test_statements_split_at_line_end_semicolons_and_bodies_count_as_one(self):
        doc = ("text\n```sql\nSELECT 'a;b'\n  FROM t;\n-- => [[1]]\n"
               "CREATE PROCEDURE p() BEGIN\n  IF x THEN\n    RETURN 1;\n  END IF;\nEND;\n"
               "-- error: nope\nSELECT 1;\n-- a comment\n```\n```text\nSELECT 2;\n```\n")
        sts = parse_document(doc)
        self.assertEqual([s.sql for s in sts], [
            "SELECT 'a;b'\n  FROM t",
            "CREATE PROCEDURE p() BEGIN\n  IF x THEN\n    RETURN 1;\n  END IF;\nEND",
            "SELECT 1"])
        self.assertEqual([(s.rows, s.error) for s in sts],
                         [([[1]], None), (None, None), (None, "nope")])
        self.assertEqual([s.block for s in sts], [1, 1, 1])

    def test_malformed_blocks_are_refused(self):
        for doc in ["```sql\nSELECT 1\n```\n", "```sql\n-- => [[1]]\n```\n",
                    "```sql\nSELECT 1;\n-- => [[1]\n```\n", "```sql\nSELECT 1;\n-- error: x\n```\n",
                    "```sql\nSELECT 1;\n-- => [[1]]\n-- => [[1]]\n```\n", "```sql\nSELECT 1;\n"]:
            with self.assertRaises(ValueError, msg=doc):
                parse_document(doc)

    def test_answers_compare_with_their_json_types(self):
        self.assertTrue(same([[1, "a", None, {"x": [1.5]}]], [[1, "a", None, {"x": [1.5]}]]))
        for a, b in [([[1]], [[1.0]]), ([[True]], [[1]]), ([[1]], [[1], [2]]),
                     ([{"x": 1}], [{"y": 1}])]:
            self.assertFalse(same(a, b), (a, b))


class QuerySyntaxDocument(unittest.TestCase):
    def test_every_sql_example_answers_as_the_document_says(self):
        binary = os.environ.get("KVORIL_BINARY")
        if not binary:
            raise unittest.SkipTest("KVORIL_BINARY is not set")
        with open(os.environ.get("KVORIL_QUERY_SYNTAX_DOC", DOC)) as f:
            statements = parse_document(f.read())
        self.assertTrue(statements, "the document has no sql examples")
        server = Server(binary)
        try:
            mismatch = check(server, statements)
            if mismatch is not None:
                self.fail(mismatch + "\n--- server log tail:\n" + server.stderr_tail())
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
