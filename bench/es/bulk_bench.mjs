// Loading documents through the search-compatible _bulk route against the SQL INSERTs of the
// same rows, in one Node process: the stock client's bulk with 1000 "index" actions per request
// and POST /query of one INSERT INTO … VALUES of the same 1000 rows per request, 200,000
// documents each, 4 requests in flight, into fresh tables that carry the same search index.
//
//   node bench/es/bulk_bench.mjs <kvoril binary> [documents, default 200000]
//
// The client comes from tests/es/node_modules (scripts/install-deps.sh runs npm ci there).
import { createRequire } from 'node:module';
import { execSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Agent } from 'node:http';
import { postJson, startServer } from '../../tests/es/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { Client } = createRequire(join(here, '../../tests/es/package.json'))('@elastic/elasticsearch');

const binary = process.argv[2];
const DOCS = Number(process.argv[3] ?? 200000);
if (!binary) {
  console.error('usage: node bulk_bench.mjs <kvoril binary> [documents]');
  process.exit(2);
}
const PER_REQUEST = 1000;
const IN_FLIGHT = 4;
const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india',
  'juliet', 'kilo', 'lima', 'mike', 'november', 'oscar', 'papa', 'quebec', 'romeo', 'sierra',
  'tango', 'uniform', 'victor', 'whiskey', 'xray', 'yankee', 'zulu'];

const agent = new Agent({ keepAlive: true, maxSockets: 16 });
const post = (base, path, body) => postJson(agent, base, path, body);
async function sql(base, text) {
  const r = await post(base, '/query', JSON.stringify({ sql: text }));
  if (r.status !== 200 || r.body.includes('"error"')) throw new Error(`${text.slice(0, 200)}: ${r.body.slice(0, 500)}`);
  return JSON.parse(r.body);
}

// The same documents for both sides: a text with a keyword sub-field, a long, a double, a bool.
let seed = 1;
const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const docs = Array.from({ length: DOCS }, (_, i) => {
  const words = [];
  for (let w = 0; w < 8; w++) words.push(WORDS[Math.floor(rnd() * WORDS.length)]);
  return { id: `d${i}`, title: words.join(' '), n: i, score: i + 0.5, ok: i % 3 === 0 };
});
const batches = [];
for (let at = 0; at < DOCS; at += PER_REQUEST) batches.push(docs.slice(at, at + PER_REQUEST));
// Each side loads half of the documents in each of two legs, in the order sql, bulk, bulk, sql,
// so that neither side always runs while the machine still writes back the other's files.
const halves = [batches.slice(0, batches.length >> 1), batches.slice(batches.length >> 1)];

async function createTable(base, table) {
  await sql(base, `CREATE TABLE ${table} (PRIMARY KEY (id))`);
  await sql(base, `CREATE SEARCH INDEX ${table}_fts ON ${table} ("n", "ok", "score", "title") ` +
    `WITH ("n".type = 'long', "ok".type = 'bool', "score".type = 'double', "title".keyword = true)`);
}

// Sends every batch of `part` with `send`, IN_FLIGHT at a time; the seconds it took.
async function leg(part, send) {
  let next = 0;
  const t = performance.now();
  await Promise.all(Array.from({ length: IN_FLIGHT }, async () => {
    while (next < part.length) await send(part[next++]);
  }));
  return (performance.now() - t) / 1000;
}

// Each leg gets a server of its own, so neither side pays for the other's background index
// merges; the previous leg's writes are flushed before the next starts.
async function withServer(part, body) {
  execSync('sync');
  const dir = mkdtempSync(join(tmpdir(), 'kvoril_es_bulk_bench_'));
  const server = startServer(binary, dir);
  try {
    const base = await server.url;
    await createTable(base, 'docs');
    const seconds = await body(base, part);
    const want = part.reduce((n, b) => n + b.length, 0);
    const counted = await sql(base, 'SELECT COUNT(*) AS n FROM docs');
    if (counted.rows?.[0]?.[0] !== want) throw new Error(`docs holds ${JSON.stringify(counted)}, not ${want} rows`);
    return seconds;
  } finally {
    server.child.kill('SIGTERM');
    await new Promise((r) => server.child.on('exit', r));
    rmSync(dir, { recursive: true, force: true });
  }
}

const viaSql = (base, part) => leg(part, async (batch) => {
  const values = batch.map((d) => `('${d.id}', '${d.title}', ${d.n}, ${d.score}, ${d.ok})`).join(', ');
  await sql(base, `INSERT INTO docs (id, title, n, score, ok) VALUES ${values}`);
});
const viaBulk = async (base, part) => {
  const client = new Client({ node: base });
  try {
    return await leg(part, async (batch) => {
      const operations = [];
      for (const { id, ...source } of batch) operations.push({ index: { _index: 'docs', _id: id } }, source);
      const r = await client.bulk({ operations });
      if (r.errors || r.items.length !== batch.length)
        throw new Error('bulk request failed: ' + JSON.stringify(r.items.find((it) => it.index.error)));
    });
  } finally {
    await client.close();
  }
};
let sqlSeconds = await withServer(halves[0], viaSql);
let bulkSeconds = await withServer(halves[0], viaBulk);
bulkSeconds += await withServer(halves[1], viaBulk);
sqlSeconds += await withServer(halves[1], viaSql);
const sqlRate = DOCS / sqlSeconds;
const bulkRate = DOCS / bulkSeconds;
console.log(`${DOCS} documents, ${PER_REQUEST} per request, ${IN_FLIGHT} requests in flight`);
console.log(`sql INSERT: ${sqlRate.toFixed(0)} docs/s`);
console.log(`es _bulk:   ${bulkRate.toFixed(0)} docs/s`);
console.log(`bulk/sql:   ${(bulkRate / sqlRate).toFixed(2)}x`);
