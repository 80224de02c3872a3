#!/usr/bin/env python3
"""Filtered NEAREST through POST /query on a running server, one keep-alive client.

Loads 100k rows (id, cat = id % 10, p = id % 20, r = id % 1000, 128 clustered
floats in emb), builds the vector index, then times each filter shape against
the unfiltered query, the two interleaved query by query so both see the same
machine load, taking turns going first so neither always finds the other's
reads in cache. The ratio is filtered QPS / unfiltered QPS of the same shape's
run. Run once without and once with an index on r; with it each r shape is
also timed as `r + 0 ...`, which no index serves, for the index's gain under
the same load. Recall@10 is checked
against a brute-force scan of the rows the filter keeps.

    taskset -c 12-13 build/src/kvoril/kvoril --data-dir D --rest-port 46801 ...
    taskset -c 14 python3 bench/vector/nearest_http.py --port 46801 --load
    taskset -c 14 python3 bench/vector/nearest_http.py --port 46801

--load fills the table; without it the table must already exist.
"""

import argparse
import http.client
import itertools
import json
import random
import sys
import time

DIM = 128
CENTRES = 64
SHAPES = [
    ("cat = 3", lambda i: i % 10 == 3),
    ("p = 3", lambda i: i % 20 == 3),
    ("cat = 3 AND p < 10", lambda i: i % 10 == 3 and i % 20 < 10),
    ("cat = 3 AND id > 50000", lambda i: i % 10 == 3 and i > 50000),
    ("id > 95000", lambda i: i > 95000),
    ("id > 90000", lambda i: i > 90000),
    ("r < 20", lambda i: i % 1000 < 20),
    ("r < 40", lambda i: i % 1000 < 40),
    ("r < 50", lambda i: i % 1000 < 50),
    ("r = 7", lambda i: i % 1000 == 7),
]


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def sql(self, text):
        body = json.dumps({"sql": text})
        self.conn.request("POST", "/query", body, {"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        answer = json.loads(resp.read())
        if resp.status != 200 or "error" in answer:
            raise RuntimeError(f"{text[:120]}: {resp.status} {str(answer)[:300]}")
        return answer


def load():
    """The machine's 1-minute load average: others share it, so a figure is read beside it."""
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


def vectors(rows, seed):
    rng = random.Random(seed)
    centres = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(CENTRES)]
    out = []
    for _ in range(rows):
        c = centres[rng.randrange(CENTRES)]
        out.append([x + rng.gauss(0, 0.15) for x in c])
    return centres, out


def fmt(v):
    return "[" + ", ".join(f"{x:.5f}" for x in v) + "]"


def ids_of(answer):
    rows = answer.get("rows", [])
    out = []
    for r in rows:
        out.append(int(r[0] if isinstance(r, list) else r["id"]))
    return out


def brute(data, pred, q, k):
    best = []
    for i, v in enumerate(data):
        if not pred(i):
            continue
        d = 0.0
        for a, b in zip(v, q):
            d += (a - b) * (a - b)
        best.append((d, i))
    best.sort()
    return [i for _, i in best[:k]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--recall-queries", type=int, default=20)
    ap.add_argument("--load", action="store_true")
    ap.add_argument("--index", choices=["none", "r", "both"], default="both")
    ap.add_argument("--shapes", default="", help="comma-separated shape numbers (0-based)")
    args = ap.parse_args()

    c = Client(args.port)
    # Data is generated from a fixed seed so a run without --load still knows it.
    centres, data = vectors(args.rows, 7)
    # Row i holds data[i]; ids start at 0 so the filters above read naturally.
    if args.load:
        c.sql("CREATE TABLE items (PRIMARY KEY (id))")
        batch = 200
        t0 = time.monotonic()
        for s in range(0, args.rows, batch):
            vals = ", ".join(f"({i}, {i % 10}, {i % 20}, {i % 1000}, {fmt(data[i])})"
                             for i in range(s, min(s + batch, args.rows)))
            c.sql(f"INSERT INTO items (id, cat, p, r, emb) VALUES {vals}")
        print(f"loaded {args.rows} rows in {time.monotonic() - t0:.1f} s", flush=True)
        t0 = time.monotonic()
        c.sql("CREATE VECTOR INDEX items_emb ON items (emb) DIM 128 USING l2")
        print(f"vector index in {time.monotonic() - t0:.1f} s", flush=True)

    rng = random.Random(11)
    qs = []
    for _ in range(args.queries):
        ctr = centres[rng.randrange(CENTRES)]
        qs.append([x + rng.gauss(0, 0.15) for x in ctr])
    qtext = [fmt(q) for q in qs]

    chosen = [SHAPES[int(x)] for x in args.shapes.split(",")] if args.shapes else SHAPES
    phases = {"none": [False], "r": [True], "both": [False, True]}[args.index]
    for indexed in phases:
        if indexed:
            try:
                c.sql("CREATE INDEX items_r ON items (r)")
            except RuntimeError as e:
                if "already exists" not in str(e):
                    raise
        else:
            try:
                c.sql("DROP INDEX items_r")
            except RuntimeError as e:
                if "does not exist" not in str(e):
                    raise
        label = "with items_r" if indexed else "without items_r"
        print(f"-- {label} (load {load()})", flush=True)
        print(f"{'shape':<26}{'QPS':>8}{'unfilt':>8}{'ratio':>8}{'recall':>8}", flush=True)
        for text, pred in chosen:
            # With the index, an r shape is also timed in a form no index serves, in the same
            # turns, so that its gain from the index is measured under one load.
            plain = "r + 0" + text[1:] if indexed and text.startswith("r ") else None
            spent = {"u": 0.0, "f": 0.0, "p": 0.0}
            got = []
            orders = list(itertools.permutations(range(3 if plain else 2)))
            # Warm the shape's plan and caches so the first timed query is not an outlier.
            c.sql(f"SELECT id FROM items NEAREST (emb, {qtext[0]}, 10) WHERE {text}")
            for j, q in enumerate(qtext):
                forms = [("u", ""), ("f", f" WHERE {text}")]
                if plain:
                    forms.append(("p", f" WHERE {plain}"))
                # A query right after another with the same vector finds the rows and nodes that
                # one read still in cache, which is worth most when rows come from table files (a
                # restarted server): the forms run in every order in turn, so each goes before
                # each other form in half the queries. A rotation of three would put the indexed
                # form before its unindexed twin in two queries of three.
                order = orders[j % len(orders)]
                for form, where in (forms[i] for i in order):
                    t0 = time.perf_counter()
                    ans = c.sql(f"SELECT id FROM items NEAREST (emb, {q}, 10){where}")
                    spent[form] += time.perf_counter() - t0
                    if form == "f" and j < args.recall_queries:
                        got.append(ids_of(ans))
            tf, tu, tp = spent["f"], spent["u"], spent["p"]
            hit = total = 0
            for j, ids in enumerate(got):
                truth = brute(data, pred, qs[j], 10)
                hit += len(set(ids) & set(truth))
                total += len(truth)
            qf, qu = len(qtext) / tf, len(qtext) / tu
            recall = f"{hit / total:8.3f}" if total else f"{'-':>8}"
            line = f"{text:<26}{qf:8.0f}{qu:8.0f}{qf / qu:8.2f}{recall}"
            if plain:
                qp = len(qtext) / tp
                line += f"   {plain}: {qp / qu:.2f}x, index gain {qf / qp:.2f}x"
            print(line, flush=True)
        print(f"-- load after: {load()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
