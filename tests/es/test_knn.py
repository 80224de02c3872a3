"""kNN, reciprocal-rank fusion and reranking through the _search route of a real server whose
[inference] endpoints are a python3 http.server on loopback in this process.

The service's embedding of a text counts four animal words, so the test knows the vector of any
text; its rerank score of a document is the number of times the query occurs in it plus a small
length term, so the test knows the order a window must come back in.

Usage: KVORIL_BINARY=<kvoril> python3 -m unittest test_knn
"""

import http.server
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

DIM = 4
WORDS = ("fox", "dog", "cat", "bird")


def embedding(text):
    words = text.split()
    return [1.0 + words.count(w) for w in WORDS]


def rerank_score(query, document):
    return document.count(query) + len(document) / 1000.0


class Inference(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    seen = []  # (path, request body) of every request, in arrival order
    lock = threading.Lock()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        with Inference.lock:
            Inference.seen.append((self.path, body))
        if self.path.endswith("/embeddings"):
            answer = {"data": [{"index": i, "embedding": embedding(t)}
                               for i, t in enumerate(body["input"])]}
        else:
            answer = {"results": [{"index": i, "relevance_score": rerank_score(body["query"], d)}
                                  for i, d in enumerate(body["documents"])]}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


# (id, body, emb): bodies of distinct lengths, so no two rerank scores tie.
ROWS = [
    (1, "fox", [0.0, 0.0]),
    (2, "fox dog", [1.0, 0.0]),
    (3, "a fox and a fox", [0.0, 1.0]),
    (4, "the dog sleeps", [1.0, 1.0]),
    (5, "cat and bird and fox fox fox", [2.0, 0.0]),
    (6, "bird", [0.0, 2.0]),
    (7, "a quick fox jumps over the lazy dog", [2.0, 2.0]),
    (8, "cat cat", [3.0, 0.0]),
    (9, "one fox, watched by a cat from the old stone wall", [0.0, 3.0]),
    (10, "dog dog dog", [3.0, 3.0]),
    (11, "fox bird fox", [4.0, 1.0]),
    (12, "nothing to see here at all", [1.0, 4.0]),
    (13, "the fox is quick and the fox is red and the fox is far away", [5.0, 5.0]),
    (14, "birds of a feather", [0.5, 0.5]),
]


class KnnRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = os.environ.get("KVORIL_BINARY")
        if not binary:
            raise unittest.SkipTest("KVORIL_BINARY is not set")
        cls.stub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Inference)
        cls.stub_thread = threading.Thread(target=cls.stub.serve_forever, daemon=True)
        cls.stub_thread.start()
        port = cls.stub.server_address[1]
        cls.dir = tempfile.mkdtemp(prefix="kv_es_knn_")
        toml = os.path.join(cls.dir, "kvoril.toml")
        with open(toml, "w") as f:
            f.write("[inference]\nenabled = true\n"
                    f'url = "http://127.0.0.1:{port}/v1/embeddings"\n'
                    f'rerank_url = "http://127.0.0.1:{port}/v1/rerank"\n'
                    f'model = "m"\ndim = {DIM}\ntimeout_secs = 10\n')
        cls.log = open(os.path.join(cls.dir, "stderr"), "w+")
        cls.server = subprocess.Popen(
            [binary, "--data-dir", os.path.join(cls.dir, "data"), "--rest-port", "0",
             "--quic-port", "0", "--prometheus-port", "0", "--config", toml],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=cls.log)
        cls.base = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and cls.server.poll() is None:
            with open(cls.log.name) as f:
                m = re.search(r"REST endpoint listening on (http://127\.0\.0\.1:\d+)/", f.read())
            if m:
                cls.base = m.group(1)
                break
            time.sleep(0.05)
        if cls.base is None:
            cls.tearDownClass()
            raise RuntimeError("kvoril did not come up")
        cls.sql("CREATE TABLE docs (PRIMARY KEY (id))")
        values = ", ".join(f"({i}, '{b}', {e})" for i, b, e in ROWS)
        cls.sql(f"INSERT INTO docs (id, body, emb) VALUES {values}")
        cls.sql("CREATE SEARCH INDEX docs_s ON docs (body)")
        cls.sql("CREATE VECTOR INDEX docs_v ON docs (emb) DIM 2 USING l2")
        # Answers once every stored text has its vector.
        cls.sql(f"CREATE VECTOR INDEX docs_e ON docs (body) DIM {DIM} EMBED")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None) is not None:
            cls.server.terminate()
            try:
                cls.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
            cls.log.close()
        cls.stub.shutdown()
        cls.stub.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def post(cls, path, body):
        req = urllib.request.Request(cls.base + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    @classmethod
    def sql(cls, text):
        status, answer = cls.post("/query", {"sql": text})
        if status != 200 or "error" in answer:
            raise AssertionError(f"{text}: {status} {answer}")
        return answer

    def search(self, body):
        status, answer = self.post("/docs/_search", body)
        self.assertEqual(status, 200, answer)
        return answer

    def refused(self, body):
        status, answer = self.post("/docs/_search", body)
        self.assertEqual(status, 400, answer)
        self.assertEqual(answer["error"]["type"], "illegal_argument_exception")
        return answer["error"]["reason"]

    @staticmethod
    def ids(answer):
        return [int(h["_id"]) for h in answer["hits"]["hits"]]

    def test_vector_knn_returns_the_nearest_rows_scored_by_distance(self):
        query = [1.25, 0.8]
        answer = self.search({"knn": {"field": "emb", "query_vector": query, "k": 10},
                              # The top-level query does not narrow a vector search.
                              "query": {"term": {"id": 999}}})
        dist = {i: sum((a - b) ** 2 for a, b in zip(e, query)) for i, _, e in ROWS}
        order = sorted(dist, key=lambda i: (dist[i], i))
        nearest = order[:10]
        hits = answer["hits"]["hits"]
        self.assertEqual(self.ids(answer), nearest)
        self.assertEqual(answer["hits"]["total"], {"relation": "eq", "value": 10})
        for h in hits:
            d = h["_source"]["_distance"]
            self.assertAlmostEqual(d, dist[int(h["_id"])], places=4)
            self.assertAlmostEqual(h["_score"], 1.0 / (max(d, 0.0) + 1.0), places=6)
            self.assertEqual(h["_index"], "docs")
        self.assertEqual(answer["hits"]["max_score"], hits[0]["_score"])
        self.assertNotIn("sort", hits[0])

        # The filter picks the candidates: the k nearest of the rows it keeps.
        filtered = self.search({"knn": {"field": "emb", "query_vector": query, "k": 4,
                                        "filter": {"range": {"id": {"gte": 8}}}}})
        self.assertEqual(self.ids(filtered), [i for i in order if i >= 8][:4])
        # size and from page the k nearest.
        page = self.search({"knn": {"field": "emb", "query_vector": query}, "size": 3,
                            "from": 2, "sort": [{"id": "desc"}]})
        self.assertEqual(self.ids(page), nearest[2:5])
        self.assertEqual(page["hits"]["total"]["value"], 3)
        none = self.search({"knn": {"field": "emb", "query_vector": query}, "size": 0})
        self.assertEqual(none["hits"], {"hits": [], "max_score": None,
                                        "total": {"relation": "eq", "value": 0}})
        # The same leg as a retriever.
        leg = self.search({"retriever": {"knn": {"field": "emb", "query_vector": query, "k": 4}}})
        self.assertEqual(self.ids(leg), nearest[:4])

    def test_text_knn_through_the_embedder_finds_the_rows_of_the_vector_query(self):
        text = "fox fox dog"
        by_vector = self.search({"knn": {"field": "body", "query_vector": embedding(text),
                                         "k": 5}})
        self.assertEqual(len(by_vector["hits"]["hits"]), 5)
        forms = [{"query_vector_builder": {"text_embedding": {"model_text": text}}},
                 {"text": text}]
        for form in forms:
            with Inference.lock:
                Inference.seen.clear()
            by_text = self.search({"knn": {"field": "body", "k": 5, **form}})
            self.assertEqual(self.ids(by_text), self.ids(by_vector), form)
            self.assertEqual([h["_score"] for h in by_text["hits"]["hits"]],
                             [h["_score"] for h in by_vector["hits"]["hits"]], form)
            with Inference.lock:
                asked = [b["input"] for p, b in Inference.seen if p.endswith("/embeddings")]
            self.assertIn([text], asked, form)
        # A text for a column without a managed embedder is the engine's refusal.
        self.assertTrue(self.refused({"knn": {"field": "emb", "text": text}}))

    def test_reranker_reorders_the_window_of_the_inner_retriever(self):
        plain = self.search({"query": {"match": {"body": "fox"}}, "size": 6})
        window = self.ids(plain)
        self.assertEqual(len(window), 6)
        bodies = {i: b for i, b, _ in ROWS}
        with Inference.lock:
            Inference.seen.clear()
        answer = self.search({"retriever": {"text_similarity_reranker": {
            "retriever": {"standard": {"query": {"match": {"body": "fox"}}}},
            "field": "body", "inference_text": "fox", "inference_id": "rr-1",
            "rank_window_size": 6}}, "size": 4})
        want = sorted(window, key=lambda i: -rerank_score("fox", bodies[i]))
        self.assertNotEqual(want, window)  # the fixture must make the reranker matter
        self.assertEqual(self.ids(answer), want[:4])
        self.assertEqual(answer["hits"]["total"]["value"], 4)
        with Inference.lock:
            reranks = [b for p, b in Inference.seen if p.endswith("/rerank")]
        self.assertEqual(len(reranks), 1)
        self.assertEqual(reranks[0]["query"], "fox")
        self.assertEqual(reranks[0]["model"], "rr-1")
        self.assertEqual(sorted(reranks[0]["documents"]), sorted(bodies[i] for i in window))

        # Without inference_text the query text comes from the search predicate.
        derived = self.search({"retriever": {"text_similarity_reranker": {
            "retriever": {"standard": {"query": {"match": {"body": "fox"}}}},
            "field": "body", "rank_window_size": 6}}})
        self.assertEqual(self.ids(derived), want)

        self.assertEqual(self.refused({"retriever": {"text_similarity_reranker": {
            "retriever": {"standard": {"query": {"match": {"body": "fox"}}}},
            "rank_window_size": 0}}}), "rank_window_size must be a positive integer")

    def test_rrf_fuses_the_text_and_vector_legs(self):
        query = [0.0, 0.9]
        answer = self.search({"retriever": {"rrf": {"rank_constant": 1, "retrievers": [
            {"standard": {"query": {"match": {"body": "fox"}}}},
            {"knn": {"field": "emb", "query_vector": query, "k": 3}}]}}})
        text = self.ids(self.search({"query": {"match": {"body": "fox"}}, "size": 3}))
        vector = self.ids(self.search({"knn": {"field": "emb", "query_vector": query, "k": 3}}))
        fused = {}
        for leg in (text, vector):
            for rank, i in enumerate(leg):
                fused[i] = fused.get(i, 0.0) + 1.0 / (rank + 1 + 1)
        got = {int(h["_id"]): h["_score"] for h in answer["hits"]["hits"]}
        self.assertEqual(set(got), set(fused))
        for i, score in got.items():
            self.assertAlmostEqual(score, fused[i], places=5)
        scores = [h["_score"] for h in answer["hits"]["hits"]]
        self.assertEqual(scores, sorted(scores, reverse=True))
        self.assertEqual(answer["hits"]["total"]["value"], len(fused))

    def test_refusals(self):
        vec = {"field": "emb", "query_vector": [1, 1]}
        cases = [
            ({"retriever": {"rrf": {"retrievers": [
                {"standard": {"query": {"match": {"body": "fox"}}}}]}}},
             "rrf needs a `knn` retriever leg"),
            ({"retriever": {"standard": {"query": {"match_all": {}}}}},
             "only the `rrf`, `text_similarity_reranker`, and `knn` retrievers are supported"),
            ({"knn": [vec]}, "knn must be an object"),
            ({"knn": {**vec, "k": 0}}, "NEAREST k must be a positive integer"),
            ({"knn": vec, "search_after": [1], "sort": ["_id"]},
             "search_after is not supported with knn/retriever queries"),
            # RANK BY RRF needs the text leg.
            ({"retriever": {"rrf": {"retrievers": [{"knn": vec}]}}},
             "RANK BY RRF requires a MATCH()/SEARCH() predicate in WHERE (the text leg)"),
        ]
        for body, reason in cases:
            with self.subTest(body=body):
                self.assertIn(reason, self.refused(body))


if __name__ == "__main__":
    unittest.main()
