// The server CPU that loading documents through the search-compatible _bulk route costs, against
// the SQL INSERTs of the same rows: the stock client's bulk with 1000 "index" actions per request
// and POST /query of one INSERT INTO … VALUES of the same 1000 rows per request, into a fresh
// table that carries the same search index. Legs alternate (bulk, sql, bulk, sql, …), each on a
// server of its own pinned to one CPU, so that neither side pays for the other's background
// merges and both see the same load. A leg's cost is the server's utime + stime from just before
// its first request to 3 s after its last, so the flushes and index merges it set off count too.
//
//   node bench/es/bulk_bench.mjs <kvoril binary> [documents, default 100000] [cpu, default 14]
//                                 [legs of each side, default 2]
//
// A leg's figure varies by a quarter on a loaded machine; more legs of each side narrow the ratio.
//
// With KVORIL_BENCH_PERF=<file>, the first leg of each side runs under perf record -g into
// <file>.<side>: a profile run, whose CPU figures are not to be compared.
//
// The client comes from tests/es/node_modules (scripts/install-deps.sh runs npm ci there).
import { createRequire } from 'node:module';
import { execSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Agent } from 'node:http';
import { postJson, startServer } from '../../tests/es/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { Client } = createRequire(join(here, '../../tests/es/package.json'))('@elastic/elasticsearch');

const binary = process.argv[2];
const DOCS = Number(process.argv[3] ?? 100000);
const CPU = String(process.argv[4] ?? 14);
const LEGS = Number(process.argv[5] ?? 2);
if (!binary || !(LEGS >= 1)) {
  console.error('usage: node bulk_bench.mjs <kvoril binary> [documents] [cpu] [legs]');
  process.exit(2);
}
const PER_REQUEST = 1000;
const IN_FLIGHT = 4;
const SETTLE_MS = 3000;
const PERF = process.env.KVORIL_BENCH_PERF;
const profiled = new Set();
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

async function createTable(base, table) {
  await sql(base, `CREATE TABLE ${table} (PRIMARY KEY (id))`);
  await sql(base, `CREATE SEARCH INDEX ${table}_fts ON ${table} ("n", "ok", "score", "title") ` +
    `WITH ("n".type = 'long', "ok".type = 'bool', "score".type = 'double', "title".keyword = true)`);
}

// utime + stime of the process in clock ticks (fields 14 and 15; the name in field 2 may hold
// spaces, so fields are counted from its closing parenthesis).
function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}
// Minor page faults (field 10): the page zeroing a side pays shows in them.
function minorFaults(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
}
// Transparent huge pages the machine allocated on a first touch (/proc/vmstat), each zeroed whole:
// a leg that got more of them paid more page zeroing for the same work. Counted machine-wide, so
// only a figure for a quiet machine; whether the kernel has huge pages to give depends on the rest
// of it.
function hugePageFaults() {
  const m = /^thp_fault_alloc (\d+)$/m.exec(readFileSync('/proc/vmstat', 'utf8'));
  return m ? Number(m[1]) : 0;
}
const TICKS = Number(execSync('getconf CLK_TCK').toString().trim());

// Sends every batch with `send`, IN_FLIGHT at a time; the seconds it took.
async function sendAll(send) {
  let next = 0;
  const t = performance.now();
  await Promise.all(Array.from({ length: IN_FLIGHT }, async () => {
    while (next < batches.length) await send(batches[next++]);
  }));
  return (performance.now() - t) / 1000;
}

// One leg on a fresh server pinned to CPU: its wall seconds and server CPU seconds.
async function leg(side, makeSend) {
  execSync('sync');
  const dir = mkdtempSync(join(tmpdir(), 'kvoril_es_bulk_bench_'));
  // Started on the one CPU, so every thread it starts stays there.
  const server = startServer(binary, dir, [], ['taskset', '-c', CPU]);
  try {
    const base = await server.url;
    const pid = server.child.pid;
    await createTable(base, 'docs');
    const { send, close } = makeSend(base);
    const profile = PERF && !profiled.has(side);
    let perf;
    if (profile) {
      profiled.add(side);
      perf = spawn('perf', ['record', '-g', '-q', '-o', `${PERF}.${side}`, '-p', String(pid)], { stdio: 'ignore' });
      await new Promise((r) => setTimeout(r, 500));
    }
    const before = cpuTicks(pid);
    const faultsBefore = minorFaults(pid);
    const hugeBefore = hugePageFaults();
    const seconds = await sendAll(send);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const cpu = (cpuTicks(pid) - before) / TICKS;
    const faults = minorFaults(pid) - faultsBefore;
    const huge = hugePageFaults() - hugeBefore;
    if (perf) {
      perf.kill('SIGINT');
      await new Promise((r) => (perf.exitCode !== null ? r() : perf.on('exit', r)));
    }
    await close();
    const counted = await sql(base, 'SELECT COUNT(*) AS n FROM docs');
    if (counted.rows?.[0]?.[0] !== DOCS) throw new Error(`docs holds ${JSON.stringify(counted)}, not ${DOCS} rows`);
    return { seconds, cpu, faults, huge };
  } finally {
    server.child.kill('SIGTERM');
    await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.on('exit', r)));
    rmSync(dir, { recursive: true, force: true });
  }
}

const viaSql = (base) => ({
  send: async (batch) => {
    const values = batch.map((d) => `('${d.id}', '${d.title}', ${d.n}, ${d.score}, ${d.ok})`).join(', ');
    await sql(base, `INSERT INTO docs (id, title, n, score, ok) VALUES ${values}`);
  },
  close: async () => {},
});
const viaBulk = (base) => {
  const client = new Client({ node: base });
  return {
    send: async (batch) => {
      const operations = [];
      for (const { id, ...source } of batch) operations.push({ index: { _index: 'docs', _id: id } }, source);
      const r = await client.bulk({ operations });
      if (r.errors || r.items.length !== batch.length || r.items.some((it) => it.index.status !== 201))
        throw new Error('bulk request failed: ' + JSON.stringify(r.items.find((it) => it.index.status !== 201)));
    },
    close: () => client.close(),
  };
};

const legs = { bulk: [], sql: [] };
for (const side of Array.from({ length: 2 * LEGS }, (_, i) => (i % 2 === 0 ? 'bulk' : 'sql'))) {
  const r = await leg(side, side === 'bulk' ? viaBulk : viaSql);
  legs[side].push(r);
  console.log(`${side.padEnd(4)} leg: ${r.seconds.toFixed(2)} s, ${(DOCS / r.seconds).toFixed(0)} docs/s, ` +
    `server CPU ${r.cpu.toFixed(2)} s (${(r.cpu * 1e6 / DOCS).toFixed(1)} us/doc), ` +
    `${r.faults} minor faults, ${r.huge} huge-page faults`);
}
const total = (side, what) => legs[side].reduce((n, r) => n + r[what], 0);
console.log(`${DOCS} documents a leg, ${PER_REQUEST} per request, ${IN_FLIGHT} requests in flight, server on CPU ${CPU}`);
console.log(`sql INSERT: ${(LEGS * DOCS / total('sql', 'seconds')).toFixed(0)} docs/s, ${(total('sql', 'cpu') * 1e6 / (LEGS * DOCS)).toFixed(1)} us CPU/doc`);
console.log(`es _bulk:   ${(LEGS * DOCS / total('bulk', 'seconds')).toFixed(0)} docs/s, ${(total('bulk', 'cpu') * 1e6 / (LEGS * DOCS)).toFixed(1)} us CPU/doc`);
console.log(`bulk/sql server CPU: ${(total('bulk', 'cpu') / total('sql', 'cpu')).toFixed(2)}x`);
// The machine's load drifts within a run and moves both legs of a pair alike: the ratio of each
// bulk leg to the sql leg after it, and their median, show the drift the total ratio hides.
const pairs = legs.bulk.map((r, i) => r.cpu / legs.sql[i].cpu).sort((a, b) => a - b);
const median = pairs.length % 2 ? pairs[(pairs.length - 1) / 2]
  : (pairs[pairs.length / 2 - 1] + pairs[pairs.length / 2]) / 2;
console.log(`bulk/sql by pair: ${pairs.map((x) => x.toFixed(2)).join(' ')}, median ${median.toFixed(2)}x`);
