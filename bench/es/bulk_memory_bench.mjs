// The memory one large _bulk costs the server: a 64 MiB body of one-line "index" actions into a
// missing index, sent once; the server's VmHWM (peak resident set) before and after, and the
// growth as a multiple of the body. The answer is checked item by item. A second server takes
// the same documents in 64 bodies of 1 MiB, so the rows' own cost in the engine (memtable and
// search index) shows beside the handler's: the difference is what holding one large request
// costs. Exits 1 when that difference is above 4 times the body.
//
//   node bench/es/bulk_memory_bench.mjs <kvoril binary> [body MiB, default 64]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../../tests/es/server.mjs';

const binary = process.argv[2];
const MIB = Number(process.argv[3] ?? 64);
if (!binary) {
  console.error('usage: node bulk_memory_bench.mjs <kvoril binary> [body MiB]');
  process.exit(2);
}

const pair = '{"index":{"_index":"big"}}\n{"t":"some words here for the index","n":10000}\n';
const body = Buffer.from(pair.repeat(Math.floor((MIB << 20) / pair.length)));
const actions = body.length / pair.length;

function hwmKiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

function post(base, path, data) {
  return new Promise((resolve, reject) => {
    const req = http.request(base + path, {
      method: 'POST', headers: { 'Content-Type': 'application/x-ndjson', 'Content-Length': data.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// One fresh server: the warm-up, then `bodies` sent one after another; the VmHWM growth in KiB.
async function leg(bodies, check) {
  const dir = mkdtempSync(join(tmpdir(), 'kvoril_bulk_memory_'));
  const server = startServer(binary, dir);
  try {
    const base = await server.url;
    // A small request first, so the index exists and start-up allocations are behind the baseline.
    const warm = await post(base, '/_bulk', Buffer.from(pair));
    if (warm.status !== 200) throw new Error(`warm-up: ${warm.status} ${warm.text}`);
    const before = hwmKiB(server.child.pid);
    const started = Date.now();
    for (const b of bodies) {
      const answer = await post(base, '/_bulk', b);
      if (answer.status !== 200) throw new Error(`bulk: ${answer.status} ${answer.text.slice(0, 200)}`);
      if (check) check(JSON.parse(answer.text));
    }
    const after = hwmKiB(server.child.pid);
    return { before, after, seconds: (Date.now() - started) / 1000 };
  } finally {
    server.child.kill('SIGTERM');
    await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.on('exit', r)));
    rmSync(dir, { recursive: true, force: true });
  }
}

let failed = false;
try {
  const whole = await leg([body], (parsed) => {
    const ok = parsed.errors === false && parsed.took === 0 && parsed.items.length === actions &&
      parsed.items.every((it) => it.index.status === 201 && it.index._index === 'big');
    if (!ok) throw new Error('the answer is not one 201 item per action');
  });
  const pieces = [];
  const per = Math.ceil(actions / 64);
  for (let i = 0; i < actions; i += per) pieces.push(body.subarray(i * pair.length, Math.min(actions, i + per) * pair.length));
  const split = await leg(pieces);
  const kib = body.length / 1024;
  const g = (r) => (r.after - r.before) / kib;
  console.log(`body ${(body.length / 1048576).toFixed(1)} MiB, ${actions} actions`);
  console.log(`one body:     ${whole.seconds.toFixed(1)} s, VmHWM ${(whole.before / 1024).toFixed(0)} -> ${(whole.after / 1024).toFixed(0)} MiB, growth ${g(whole).toFixed(2)}x the body`);
  console.log(`64 bodies:    ${split.seconds.toFixed(1)} s, VmHWM ${(split.before / 1024).toFixed(0)} -> ${(split.after / 1024).toFixed(0)} MiB, growth ${g(split).toFixed(2)}x the body`);
  const handler = g(whole) - g(split);
  console.log(`one large request beyond the rows' own cost: ${handler.toFixed(2)}x the body`);
  if (handler > 4) failed = true;
} catch (e) {
  console.error(e);
  failed = true;
}
process.exit(failed ? 1 : 0);
