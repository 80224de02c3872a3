// The memory one large _bulk costs the server: for each document size, a ~64 MiB body of one-line
// "index" actions into a missing index, sent once to a fresh server; the server's VmHWM (peak
// resident set) before and after, and the growth as a multiple of the body. The answer is
// checked item by item: every action 201. Exits 1 when a growth is above 4 times the body.
//
//   node bench/es/bulk_memory_bench.mjs <kvoril binary> [body MiB, default 64]
//        [document sizes in bytes, default 75,4096,16384,65536]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../../tests/es/server.mjs';

const binary = process.argv[2];
const MIB = Number(process.argv[3] ?? 64);
const SIZES = (process.argv[4] ?? '75,4096,16384,65536').split(',').map(Number);
if (!binary) {
  console.error('usage: node bulk_memory_bench.mjs <kvoril binary> [body MiB] [document sizes]');
  process.exit(2);
}

// One "index" action line and a document of about `size` bytes: words of a text member and a
// number, so the search index has terms to take.
const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india',
  'juliet', 'kilo', 'lima', 'mike', 'november', 'oscar', 'papa', 'quebec', 'romeo', 'sierra'];
function bodyOf(size) {
  const head = '{"index":{"_index":"big"}}\n';
  const lines = [];
  let bytes = 0;
  // Within the server's body limit of 64 MiB.
  for (let i = 0; ; i++) {
    const words = [];
    let n = 0;
    for (let w = i; n < size - 40; w = (w * 7 + 3) % 1000003) {
      const word = WORDS[w % WORDS.length];
      words.push(word);
      n += word.length + 1;
    }
    const line = head + `{"t":"${words.join(' ')}","n":${i}}\n`;
    if (bytes + line.length > MIB * 1048576) break;
    lines.push(line);
    bytes += line.length;
  }
  return { body: Buffer.from(lines.join('')), actions: lines.length };
}
const pair = '{"index":{"_index":"big"}}\n{"t":"some words here","n":1}\n';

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
  for (const size of SIZES) {
    const { body, actions } = bodyOf(size);
    const whole = await leg([body], (parsed) => {
      const ok = parsed.errors === false && parsed.took === 0 && parsed.items.length === actions &&
        parsed.items.every((it) => it.index.status === 201 && it.index._index === 'big');
      if (!ok) throw new Error('the answer is not one 201 item per action');
    });
    const growth = (whole.after - whole.before) / (body.length / 1024);
    console.log(`${String(size).padStart(6)} B documents: body ${(body.length / 1048576).toFixed(1)} MiB, ` +
      `${actions} actions, ${whole.seconds.toFixed(1)} s, VmHWM ${(whole.before / 1024).toFixed(0)} -> ` +
      `${(whole.after / 1024).toFixed(0)} MiB, growth ${growth.toFixed(2)}x the body`);
    if (growth > 4) failed = true;
  }
} catch (e) {
  console.error(e);
  failed = true;
}
process.exit(failed ? 1 : 0);
