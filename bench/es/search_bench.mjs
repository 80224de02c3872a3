// The search-compatible _search route against the SQL it stands for, in one Node process:
// the stock client's search (a match query, size 10; the route also runs the total count) and
// POST /query of the hits SELECT that _search builds, written as SQL text, each at a concurrency
// of 1 and 8 over keep-alive connections, on 100,000 documents.
//
//   node bench/es/search_bench.mjs <kvoril binary> [seconds per leg, default 5]
//
// The client comes from tests/es/node_modules (scripts/install-deps.sh runs npm ci there).
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Agent } from 'node:http';
import { postJson, startServer } from '../../tests/es/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { Client } = createRequire(join(here, '../../tests/es/package.json'))('@elastic/elasticsearch');

const binary = process.argv[2];
const seconds = Number(process.argv[3] ?? 5);
if (!binary) {
  console.error('usage: node search_bench.mjs <kvoril binary> [seconds]');
  process.exit(2);
}
const DOCS = 100000;
const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india',
  'juliet', 'kilo', 'lima', 'mike', 'november', 'oscar', 'papa', 'quebec', 'romeo', 'sierra',
  'tango', 'uniform', 'victor', 'whiskey', 'xray', 'yankee', 'zulu'];

const agent = new Agent({ keepAlive: true, maxSockets: 64 });
const post = (base, path, body) => postJson(agent, base, path, body);

async function load(base) {
  const r = await post(base, '/query', JSON.stringify({ sql: 'CREATE TABLE docs (PRIMARY KEY (id))' }));
  if (r.status !== 200) throw new Error(r.body);
  let seed = 1;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let at = 1; at <= DOCS; at += 1000) {
    const rows = [];
    for (let id = at; id < at + 1000 && id <= DOCS; id++) {
      const words = [];
      for (let w = 0; w < 12; w++) words.push(WORDS[Math.floor(rnd() * rnd() * WORDS.length)]);
      rows.push({ id, body: words.join(' ') });
    }
    const res = await post(base, '/insert', JSON.stringify({ table: 'docs', rows }));
    if (res.status !== 200) throw new Error(res.body);
  }
  const idx = await post(base, '/query', JSON.stringify({ sql: 'CREATE SEARCH INDEX docs_s ON docs (body)' }));
  if (idx.status !== 200) throw new Error(idx.body);
}

// Runs `once` from `workers` loops for the leg's duration; latencies in milliseconds.
async function leg(workers, once) {
  const latencies = [];
  const end = performance.now() + seconds * 1000;
  let i = 0;
  await Promise.all(Array.from({ length: workers }, async () => {
    while (performance.now() < end) {
      const word = WORDS[i++ % WORDS.length];
      const t = performance.now();
      await once(word);
      latencies.push(performance.now() - t);
    }
  }));
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { qps: latencies.length / seconds, p50: pick(0.5), p99: pick(0.99) };
}

const dir = mkdtempSync(join(tmpdir(), 'kvoril_es_bench_'));
const server = startServer(binary, dir);
try {
  const base = await server.url;
  await load(base);
  const client = new Client({ node: base });
  const es = async (word) => {
    const r = await client.search({ index: 'docs', query: { match: { body: word } }, size: 10 });
    if (r.hits.hits.length === 0) throw new Error('no hits for ' + word);
  };
  const sql = async (word) => {
    const r = await post(base, '/query', JSON.stringify({
      sql: `SELECT * FROM docs WHERE match(body, '${word}') ORDER BY score() DESC LIMIT 10` }));
    if (r.status !== 200) throw new Error(r.body);
  };
  await leg(2, es);  // warm caches and connections
  await leg(2, sql);
  console.log(`${DOCS} documents, ${seconds} s per leg`);
  for (const workers of [1, 8]) {
    const a = await leg(workers, es);
    const b = await leg(workers, sql);
    const f = (x) => x.toFixed(2);
    console.log(`concurrency ${workers}: es ${a.qps.toFixed(0)} q/s (p50 ${f(a.p50)} ms, p99 ${f(a.p99)} ms) | ` +
      `sql ${b.qps.toFixed(0)} q/s (p50 ${f(b.p50)} ms, p99 ${f(b.p99)} ms) | es/sql ${(a.qps / b.qps).toFixed(2)}x`);
  }
  await client.close();
} finally {
  server.child.kill('SIGTERM');
  await new Promise((r) => server.child.on('exit', r));
  rmSync(dir, { recursive: true, force: true });
}
