// The stock Elasticsearch 8 JavaScript client, unmodified, against kvoril's HTTP port: info,
// ping, search, count, get, bulk loading and mappings, first on a server without logins, then on one that requires
// them. Usage: node client_test.mjs <kvoril binary>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer } from './server.mjs';

// The client comes from tests/es/node_modules, which scripts/install-deps.sh fills with npm ci.
let Client, errors;
try {
  ({ Client, errors } = await import('@elastic/elasticsearch'));
} catch (e) {
  console.log(`SKIP: @elastic/elasticsearch is not installed (run scripts/install-deps.sh): ${e.message}`);
  // A CI machine has run the install script: there the missing client fails the test.
  process.exit((process.env.CI ?? '').toLowerCase() === 'true' ? 1 : 77);
}

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node client_test.mjs <kvoril binary>');
  process.exit(2);
}

async function sql(base, text, auth) {
  const headers = { 'Content-Type': 'application/json' };
  if (auth) headers.Authorization = 'Basic ' + Buffer.from(`${auth.username}:${auth.password}`).toString('base64');
  const res = await fetch(base + '/query', { method: 'POST', headers, body: JSON.stringify({ sql: text }) });
  const body = await res.text();
  assert.equal(res.status, 200, `${text}: ${body}`);
  assert.ok(!body.includes('"error"'), `${text}: ${body}`);
  return JSON.parse(body);
}

async function load(base, auth) {
  await sql(base, 'CREATE TABLE docs (PRIMARY KEY (id))', auth);
  const words = ['fox', 'dog', 'cat', 'bird', 'fish'];
  for (let i = 1; i <= 25; i++) {
    await sql(base, `INSERT INTO docs (id, body, n) VALUES (${i}, 'a ${words[i % 5]} story number ${i}', ${i % 5})`, auth);
  }
  await sql(base, 'CREATE SEARCH INDEX docs_s ON docs (body)', auth);
}

async function exercise(base, auth) {
  const client = new Client(auth ? { node: base, auth } : { node: base });
  try {
    const info = await client.info();
    assert.equal(info.version.number, '8.0.0');
    assert.equal(info.tagline, 'You Know, for Search');
    assert.equal(await client.ping(), true);

    const all = await client.search({ index: 'docs' });
    assert.equal(all.hits.hits.length, 10);
    assert.deepEqual(all.hits.total, { relation: 'eq', value: 25 });
    assert.equal(all.took, 0);
    assert.equal(all.timed_out, false);
    assert.equal((await client.count({ index: 'docs' })).count, 25);

    const fox = await client.search({ index: 'docs', query: { match: { body: 'fox' } }, size: 3 });
    assert.equal(fox.hits.total.value, 5);
    assert.equal(fox.hits.hits.length, 3);
    assert.equal(fox.hits.max_score, fox.hits.hits[0]._score);
    for (const hit of fox.hits.hits) assert.match(hit._source.body, /fox/);
    const counted = await client.count({ index: 'docs', query: { match: { body: 'fox' } } });
    assert.equal(counted.count, 5);
    assert.equal(counted._shards, undefined);
    const ranged = await client.count({ index: 'docs', query: { bool: { filter: [{ range: { n: { gte: 3 } } }] } } });
    assert.equal(ranged.count, 10);

    const doc = await client.get({ index: 'docs', id: '007' });
    assert.equal(doc._id, '007');
    assert.equal(doc.found, true);
    assert.equal(doc._source.id, 7);
    await assert.rejects(client.get({ index: 'docs', id: '99' }), (e) => {
      assert.ok(e instanceof errors.ResponseError);
      assert.equal(e.meta.statusCode, 404);
      assert.equal(e.meta.body.found, false);
      return true;
    });
    await assert.rejects(client.search({ index: 'docs', query: { ids: { values: ['1'] } } }), (e) => {
      assert.equal(e.meta.statusCode, 400);
      assert.equal(e.meta.body.error.type, 'illegal_argument_exception');
      return true;
    });
  } finally {
    await client.close();
  }
}

// 10,000 documents into each of two missing indexes, one through a single bulk request and one
// through the bulk helper; then the documents are searched, counted and their mapping read.
async function bulkLoad(base, auth) {
  const client = new Client(auth ? { node: base, auth } : { node: base });
  try {
    const N = 10000;
    const doc = (i) => ({ title: `book number ${i}`, n: i, even: i % 2 === 0 });
    const operations = [];
    for (let i = 0; i < N; i++) operations.push({ index: { _index: 'books' } }, doc(i));
    const loaded = await client.bulk({ operations });
    assert.equal(loaded.errors, false);
    assert.equal(loaded.items.length, N);
    assert.ok(loaded.items.every((it) => it.index.status === 201 && it.index._index === 'books'));
    assert.equal(new Set(loaded.items.map((it) => it.index._id)).size, N);

    const stats = await client.helpers.bulk({
      datasource: Array.from({ length: N }, (_, i) => doc(i)),
      onDocument: () => ({ index: { _index: 'notes' } }),
      onDrop: (d) => assert.fail(`dropped: ${JSON.stringify(d)}`),
    });
    assert.equal(stats.total, N);
    assert.equal(stats.successful, N);
    assert.equal(stats.failed, 0);

    for (const index of ['books', 'notes']) {
      assert.equal((await client.count({ index })).count, N);
      const top = await client.search({ index, query: { range: { n: { gte: N - 3 } } }, sort: [{ n: 'asc' }] });
      assert.deepEqual(top.hits.hits.map((h) => h._source.n), [N - 3, N - 2, N - 1]);
      assert.equal(top.hits.total.value, 3);
      assert.equal((await client.count({ index, query: { term: { even: true } } })).count, N / 2);
      const mapping = await client.indices.getMapping({ index });
      assert.deepEqual(mapping[index].mappings.properties, {
        even: { type: 'boolean' }, n: { type: 'long' }, title: { type: 'text' }, 'title.keyword': { type: 'keyword' },
      });
    }
    // The search index catches up with the loaded rows.
    let matched = 0;
    for (let tries = 0; tries < 60 && matched !== N; tries++) {
      if (tries > 0) await new Promise((r) => setTimeout(r, 500));
      matched = (await client.count({ index: 'books', query: { match: { title: 'book' } } })).count;
    }
    assert.equal(matched, N);
    const one = await client.search({ index: 'books', query: { match: { title: '4242' } } });
    assert.deepEqual(one.hits.hits.map((h) => h._source.n), [4242]);

    // Per-item answers: create never replaces, a missing id is not found.
    const mixed = await client.bulk({
      index: 'books',
      operations: [{ create: { _id: 'k1' } }, { title: 'first', n: -1, even: false },
        { create: { _id: 'k1' } }, { title: 'second', n: -2, even: false },
        { delete: { _id: 'nothing-here' } },
        { index: { _index: 'logs-2024' } }, { n: 1 }],
    });
    assert.equal(mixed.errors, true);
    assert.deepEqual(mixed.items.map((it) => Object.values(it)[0].status), [201, 409, 404, 400]);
    assert.equal(mixed.items[1].create.error.reason, 'document already exists');
    assert.equal(mixed.items[2].delete.result, 'not_found');
    assert.equal(mixed.items[3].index.error.reason,
      "cannot auto-create index 'logs-2024': the name must be alphanumeric/underscore");
    assert.equal((await client.get({ index: 'books', id: 'k1' }))._source.title, 'first');
    await assert.rejects(client.bulk({ operations: [{ update: { _index: 'books', _id: 'k1' } }, { doc: {} }] }), (e) => {
      assert.equal(e.meta.statusCode, 400);
      assert.equal(e.meta.body.error.reason, "unsupported bulk action 'update'");
      return true;
    });
    await assert.rejects(client.indices.getMapping({ index: 'nowhere' }), (e) => {
      assert.equal(e.meta.statusCode, 404);
      assert.equal(e.meta.body.error.reason, "no search index on table 'nowhere'");
      return true;
    });
  } finally {
    await client.close();
  }
}

// Requests ordinary clients send, against an index the bulk route creates: each answers as
// Elasticsearch does. The documents carry ids a client must encode, a numeric id and one with a
// member named id of its own; two have no n.
async function compat(base, auth) {
  const client = new Client(auth ? { node: base, auth } : { node: base });
  const docs = [
    { id: '1', doc: { body: 'govo bebe', tag: 'tag03', n: 1 } },
    { id: '2', doc: { body: 'govo', tag: 'tag04', n: 20 } },
    { id: 'a b', doc: { body: 'bebe', tag: 'tag03', n: 5 } },
    { id: 7, doc: { body: 'numeric id', tag: 'tag05', n: 7 } },
    { id: 'x/y', doc: { body: 'govo slash', tag: 'tag01', n: 5 } },
    { id: '中文', doc: { body: 'wide', tag: 'tag02', n: -3 } },
    { id: 'k1', doc: { id: 'mine-42', body: 'own id', tag: 'tag04' } },
    { id: 'k2', doc: { body: 'govo none', tag: 'tag06' } },
  ];
  const index = 'compat';
  const operations = docs.flatMap((d) => [{ index: { _index: index, _id: d.id } }, d.doc]);
  try {
    // indices.exists, before and after the index is made.
    assert.equal(await client.indices.exists({ index }), false);
    // Loaded twice with refresh: found at once, and the second run replaces rather than adds.
    for (let run = 0; run < 2; run++) {
      const loaded = await client.bulk({ operations, refresh: true });
      assert.equal(loaded.errors, false, JSON.stringify(loaded.items));
      assert.deepEqual(loaded.items.map((it) => it.index._id), docs.map((d) => String(d.id)));
      assert.equal((await client.count({ index, query: { match: { body: 'govo' } } })).count, 4);
      assert.equal((await client.count({ index })).count, docs.length);
    }
    assert.equal(await client.indices.exists({ index }), true);
    assert.equal(await client.indices.exists({ index: 'nowhere' }), false);

    // get: ids as the client encodes them; _source is the document as sent.
    for (const d of docs) {
      const got = await client.get({ index, id: String(d.id) });
      assert.equal(got._id, String(d.id));
      assert.deepEqual(got._source, d.doc, `_source of ${d.id}`);
    }
    const hits = await client.search({ index, size: 20, query: { match: { body: 'own' } } });
    assert.deepEqual(hits.hits.hits.map((h) => [h._id, h._source]), [['k1', docs[6].doc]]);

    // A compressed body is refused before it is read, naming the client option.
    const zipped = new Client({ node: base, compression: true, ...(auth ? { auth } : {}) });
    await assert.rejects(zipped.search({ index, query: { match: { body: 'govo' } } }), (e) => {
      assert.equal(e.meta.statusCode, 415);
      assert.equal(e.meta.body.error.reason,
        'unsupported Content-Encoding "gzip": send request bodies uncompressed (client option compression: false)');
      return true;
    });
    await zipped.close();

    // Metrics of a text column beside a match: the rows' answer.
    const metrics = await client.search({
      index, size: 0, query: { match: { body: 'govo' } },
      aggs: { c: { cardinality: { field: 'tag' } }, v: { value_count: { field: 'tag' } },
        lo: { min: { field: 'tag' } }, hi: { max: { field: 'tag' } } },
    });
    const a = metrics.aggregations;
    const row = (await sql(base, `SELECT count(DISTINCT tag), count(tag), min(tag), max(tag) FROM ${index} WHERE match(body, 'govo')`, auth)).rows[0];
    assert.deepEqual([a.c.value, a.v.value, a.lo.value, a.hi.value], row);
    assert.deepEqual(row, [4, 4, 'tag01', 'tag06']);

    // tag.keyword sorts and groups as the column does; a .keyword name not mapped is refused.
    const byTag = await client.search({ index, size: 20, sort: [{ 'tag.keyword': 'asc' }, { _id: 'asc' }] });
    const tagRows = (await sql(base, `SELECT _id, tag FROM ${index} ORDER BY tag, _id`, auth)).rows;
    assert.deepEqual(byTag.hits.hits.map((h) => [h._id, h.sort[0]]), tagRows);
    const terms = await client.search({ index, size: 0, aggs: { t: { terms: { field: 'tag.keyword' } } } });
    const groups = (await sql(base, `SELECT tag, count(*) FROM ${index} GROUP BY tag`, auth)).rows;
    assert.deepEqual(new Map(terms.aggregations.t.buckets.map((b) => [b.key, b.doc_count])), new Map(groups));
    await assert.rejects(client.search({ index, sort: [{ 'n.keyword': 'asc' }] }), (e) => {
      assert.equal(e.meta.statusCode, 400);
      assert.equal(e.meta.body.error.reason, 'No mapping found for [n.keyword]');
      return true;
    });

    // A should mixing a range with a match matches the union of its clauses.
    const mixed = await client.search({
      index, size: 20, query: { bool: { should: [{ range: { n: { lt: 10 } } }, { match: { body: 'bebe' } }] } },
    });
    const below = (await sql(base, `SELECT _id FROM ${index} WHERE n < 10`, auth)).rows.map((r) => r[0]);
    const bebe = (await sql(base, `SELECT _id FROM ${index} WHERE match(body, 'bebe')`, auth)).rows.map((r) => r[0]);
    assert.deepEqual(mixed.hits.hits.map((h) => h._id).sort(), [...new Set([...below, ...bebe])].sort());
    assert.equal(mixed.hits.total.value, 5);

    // search_after without a query: page by each last hit's sort values, both directions, nulls
    // included, in one large request's order.
    for (const order of ['asc', 'desc']) {
      const sort = [{ n: { order } }, { _id: 'asc' }];
      const whole = (await client.search({ index, size: 20, sort })).hits.hits.map((h) => h._id);
      assert.equal(new Set(whole).size, docs.length);
      const walked = [];
      let after;
      for (let i = 0; i <= docs.length; i++) {
        const page = await client.search({ index, size: 1, sort, ...(after ? { search_after: after } : {}) });
        if (page.hits.hits.length === 0) break;
        walked.push(page.hits.hits[0]._id);
        after = page.hits.hits[0].sort;
      }
      assert.deepEqual(walked, whole, order);
    }
  } finally {
    await client.close();
  }
}

// Runs each case of a table and fails once, naming every case whose answer differs.
async function table(name, cases) {
  const wrong = [];
  for (const [label, run, want] of cases) {
    let got;
    try {
      got = await run();
    } catch (e) {
      got = e.meta ? { status: e.meta.statusCode, reason: e.meta.body?.error?.reason } : String(e);
    }
    try {
      assert.deepStrictEqual(got, want);
    } catch {
      wrong.push(`${label}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
    }
  }
  assert.deepEqual(wrong, [], `${name}:\n${wrong.join('\n')}`);
}

// Ordinary search requests against documents loaded as a client loads them: each answers as
// Elasticsearch does.
async function searchAnswers(base, auth) {
  const client = new Client(auth ? { node: base, auth } : { node: base });
  const load = async (index, docs) => {
    const r = await client.bulk({ refresh: true, operations: docs.flatMap(([id, doc]) => [{ index: { _index: index, _id: id } }, doc]) });
    assert.equal(r.errors, false, JSON.stringify(r.items));
  };
  try {
    const het = [['1', { a: 'x y' }], ['2', { a: 'y', b: 'z' }], ['3', { a: 'w', b: null }]];
    await load('het', het);
    await load('shelf', [['1', { title: 'red fox', year: 1999 }], ['2', { title: 'red and old dog', year: 2005 }],
      ['3', { title: 'blue cat', year: 2012 }]]);
    await load('logs', [['1', { level: 'error', msg: 'panic now' }], ['2', { level: 'info', msg: 'panic here' }],
      ['3', { level: 'info', msg: 'calm' }], ['4', { level: 'warn', msg: 'calm' }], ['5', { level: 'debug', msg: 'quiet' }]]);
    const now = Date.now();
    const hour = 3600000;
    await load('events', Array.from({ length: 12 }, (_, i) => {
      const at = now - i * 5 * hour - 1;
      return [String(i), { ts: new Date(at).toISOString(), ms: at }];
    }));
    const dayStart = Math.floor(now / (24 * hour)) * 24 * hour;
    const events = Array.from({ length: 12 }, (_, i) => now - i * 5 * hour - 1);
    // Members first seen after the document that made the index, in a later request.
    await load('late', [['1', { body: 'govo bebe', n: 1 }]]);
    await load('late', [['2', { body: 'tifa', n: 20, title: 'hello world' }],
      ['3', { body: 'bebe', n: 5, title: 'hello there', cat: 'x' }]]);
    await load('days', [['1', { d: '2026-01-01T00:00:00.000Z' }], ['2', { d: '2026-01-02T12:00:00.000Z' }],
      ['3', { d: '2026-01-03T23:59:59.999Z' }], ['4', { d: '2026-01-04T00:00:00.000Z' }]]);

    const ids = async (index, body) => (await client.search({ index, ...body })).hits.hits.map((h) => h._id);
    const counted = async (index, query) => (await client.count({ index, query })).count;
    await table('_search', [
      ['het _source', async () => (await client.search({ index: 'het', sort: ['_id'] })).hits.hits.map((h) => [h._id, h._source]), het],
      ['sort [{year: desc}]', () => ids('shelf', { sort: [{ year: 'desc' }] }), ['3', '2', '1']],
      ['sort {year: desc}', () => ids('shelf', { sort: { year: 'desc' } }), ['3', '2', '1']],
      ['sort [{_score: desc}]', () => ids('shelf', { query: { match: { title: 'red' } }, sort: [{ _score: 'desc' }] }), ['1', '2']],
      ['sort sideways', () => ids('shelf', { sort: { year: 'sideways' } }),
        { status: 400, reason: 'unknown sort order [sideways]: use asc or desc' }],
      ['sort unknown field', () => ids('shelf', { sort: [{ nosuch: 'asc' }] }),
        { status: 400, reason: 'No mapping found for [nosuch] in order to sort on' }],
      ['must_not term + should', () => ids('logs', { query: { bool: { must_not: [{ term: { 'level.keyword': 'error' } }],
        should: [{ match: { msg: 'panic' } }] } } }), ['2']],
      ['must_not match + two should', () => ids('logs', { sort: ['_id'], query: { bool: { must_not: [{ match: { level: 'warn' } }],
        should: [{ match: { msg: 'panic' } }, { match: { msg: 'calm' } }] } } }), ['1', '2', '3']],
      ['now-1d/d on ISO text', () => counted('events', { range: { ts: { gte: 'now-1d/d' } } }),
        events.filter((t) => t >= dayStart - 24 * hour).length],
      ['now-6h on epoch ms', () => counted('events', { range: { ms: { gte: 'now-6h' } } }),
        events.filter((t) => t >= now - 6 * hour).length],
      ['anchored date math', () => counted('days', { range: { d: { gte: '2026-01-01||+2d', lte: '2026-01-03||/d' } } }), 1],
      ['now-1x', () => counted('days', { range: { d: { gte: 'now-1x' } } }),
        { status: 400, reason: 'failed to parse date math [now-1x]' }],
      ['late cat.keyword', () => ids('late', { query: { term: { 'cat.keyword': 'x' } } }), ['3']],
      ['late title', () => ids('late', { sort: ['_id'], query: { match: { title: 'hello' } } }), ['2', '3']],
      ['late _mapping', async () => Object.keys((await client.indices.getMapping({ index: 'late' })).late.mappings.properties).sort(),
        ['body', 'body.keyword', 'cat', 'cat.keyword', 'n', 'title', 'title.keyword']],
    ]);

    const item = async (id, doc) => {
      const r = await client.bulk({ operations: [{ index: { _index: 'het', _id: id } }, doc] });
      const { status, result, error } = r.items[0].index;
      return error ? { status, reason: error.reason } : { status, result };
    };
    // A head that declares more body than the server takes, on a connection of its own.
    const oversized = () => new Promise((resolve, reject) => {
      const url = new URL(base);
      const socket = net.connect(Number(url.port), url.hostname, () => socket.write(
        'POST /het/_search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n' +
        'Content-Length: 314572800\r\n\r\n'));
      let text = '';
      socket.on('data', (c) => { text += c; });
      socket.on('end', () => {
        const body = JSON.parse(text.slice(text.indexOf('\r\n\r\n') + 4));
        resolve({ status: Number(text.slice(9, 12)), body });
      });
      socket.on('error', reject);
    });
    const anonymous = new Client({ node: base, compression: true });
    await table('_bulk, HTTP', [
      ['re-index', () => item('1', { a: 'x y' }), { status: 200, result: 'updated' }],
      ['new id', () => item('9', { a: 'new' }), { status: 201, result: 'created' }],
      ['empty _id', () => item('', { a: 'none' }), { status: 400, reason: 'if _id is specified it must not be empty' }],
      ['300 MiB head', oversized, { status: 413, body: { error: { reason: 'request body exceeds the 64 MiB limit; batch smaller or use the binary protocol', type: 'illegal_argument_exception' }, status: 413 } }],
      // Without logins there are no credentials to ask for first.
      ...(auth ? [['gzip without credentials', () => anonymous.search({ index: 'het', query: { match_all: {} } }),
        { status: 401, reason: undefined }]] : []),
    ]);
    await anonymous.close();
  } finally {
    await client.close();
  }
}

const runs = [
  { name: 'without login', extra: [], auth: null },
  { name: 'with login', extra: ['--superuser-password', 'es-test-pw'], auth: { username: 'admin', password: 'es-test-pw' } },
];
let failed = false;
for (const run of runs) {
  const dir = mkdtempSync(join(tmpdir(), 'kvoril_es_client_'));
  const server = startServer(binary, dir, run.extra);
  try {
    const base = await server.url;
    await load(base, run.auth);
    await exercise(base, run.auth);
    await bulkLoad(base, run.auth);
    await compat(base, run.auth);
    await searchAnswers(base, run.auth);
    if (run.auth) {
      const anonymous = new Client({ node: base });
      await assert.rejects(anonymous.info(), (e) => {
        assert.equal(e.meta.statusCode, 401);
        return true;
      });
      await anonymous.close();
    }
    console.log(`ok: ${run.name}`);
  } catch (e) {
    failed = true;
    console.error(`FAILED ${run.name}:`, e);
  } finally {
    server.child.kill('SIGTERM');
    await new Promise((resolve) => {
      if (server.child.exitCode !== null) return resolve();
      const timer = setTimeout(() => { server.child.kill('SIGKILL'); resolve(); }, 10000);
      server.child.on('exit', () => { clearTimeout(timer); resolve(); });
    });
    rmSync(dir, { recursive: true, force: true });
  }
}
process.exit(failed ? 1 : 0);
