// Aggregations through the stock Elasticsearch 8 JavaScript client, unmodified, over kvoril's
// HTTP port: terms and date histograms match the same GROUP BY sent as SQL, a composite
// aggregation paged by after_key visits every group once, and refusals arrive as 400 errors.
// Usage: node aggs_client_test.mjs <kvoril binary>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startServer } from './server.mjs';

let Client;
try {
  ({ Client } = await import('@elastic/elasticsearch'));
} catch (e) {
  console.log(`SKIP: @elastic/elasticsearch is not installed (run scripts/install-deps.sh): ${e.message}`);
  // A CI machine has run the install script: there the missing client fails the test.
  process.exit((process.env.CI ?? '').toLowerCase() === 'true' ? 1 : 77);
}

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node aggs_client_test.mjs <kvoril binary>');
  process.exit(2);
}

async function sql(base, text) {
  const res = await fetch(base + '/query', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sql: text }),
  });
  const body = await res.text();
  assert.equal(res.status, 200, `${text}: ${body}`);
  assert.ok(!body.includes('"error"'), `${text}: ${body}`);
  return JSON.parse(body);
}

async function exercise(base) {
  await sql(base, 'CREATE TABLE orders (PRIMARY KEY (id))');
  // Shops of uneven sizes, more of them than a terms aggregation keeps by default.
  const values = [];
  for (let i = 1; i <= 300; i++) {
    const shop = `shop${(i * i + 2 * i) % 23}`;
    values.push(`(${i}, '${shop}', ${(i * 13) % 50}, ${1700000000000 + i * 997000}, ${((i % 40) * 0.5).toFixed(1)})`);
  }
  await sql(base, `INSERT INTO orders (id, shop, amount, at, price) VALUES ${values.join(', ')}`);

  const client = new Client({ node: base });
  try {
    const grouped = await sql(base, 'SELECT shop, COUNT(*), SUM(amount) FROM orders WHERE amount >= 10 GROUP BY shop');
    const byShop = new Map(grouped.rows.map((r) => [r[0], { count: r[1], sum: r[2] }]));
    const terms = await client.search({
      index: 'orders', size: 0, query: { range: { amount: { gte: 10 } } },
      aggs: { shops: { terms: { field: 'shop' }, aggs: { total: { sum: { field: 'amount' } } } } },
    });
    const buckets = terms.aggregations.shops.buckets;
    assert.equal(buckets.length, 10, 'terms keeps ten buckets by default');
    assert.ok(byShop.size > 10);
    const counts = [...byShop.values()].map((v) => v.count).sort((a, b) => b - a);
    assert.deepEqual(buckets.map((b) => b.doc_count), counts.slice(0, 10));
    for (const b of buckets) {
      assert.equal(b.doc_count, byShop.get(b.key).count, b.key);
      assert.equal(b.total.value, byShop.get(b.key).sum, b.key);
    }

    const hist = await client.search({
      index: 'orders', size: 0,
      aggs: { hours: { date_histogram: { field: 'at', fixed_interval: '90m' } } },
    });
    const hours = await sql(base, 'SELECT time_bucket(5400000, at), COUNT(*) FROM orders GROUP BY time_bucket(5400000, at)');
    const want = hours.rows.map((r) => [r[0], r[1]]).sort((a, b) => a[0] - b[0]);
    assert.deepEqual(hist.aggregations.hours.buckets.map((b) => [b.key, b.doc_count]), want);

    const all = await sql(base, 'SELECT shop, time_bucket(3600000, at), COUNT(*) FROM orders GROUP BY shop, time_bucket(3600000, at)');
    const seen = [];
    let after;
    for (let page = 0; page < 200; page++) {
      const r = await client.search({
        index: 'orders', size: 0,
        aggs: { c: { composite: { size: 7, after, sources: [
          { shop: { terms: { field: 'shop' } } },
          { hour: { date_histogram: { field: 'at', fixed_interval: '1h' } } },
        ] } } },
      });
      const c = r.aggregations.c;
      for (const b of c.buckets) seen.push(`${b.key.shop}/${b.key.hour}/${b.doc_count}`);
      if (c.after_key === undefined) {
        assert.equal(c.buckets.length, 0);
        break;
      }
      after = c.after_key;
    }
    const model = all.rows
      .map((r) => [r[0], r[1], r[2]])
      .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] - b[1]))
      .map((r) => `${r[0]}/${r[1]}/${r[2]}`);
    assert.deepEqual(seen, model);

    // Whole float keys come back from this client as integers (12.0 as 12) and still resume.
    const prices = await sql(base, 'SELECT price, COUNT(*) FROM orders GROUP BY price');
    const priceSeen = [];
    let priceAfter;
    for (let page = 0; page < 50; page++) {
      const r = await client.search({
        index: 'orders', size: 0,
        aggs: { c: { composite: { size: 25, after: priceAfter, sources: [{ p: { terms: { field: 'price' } } }] } } },
      });
      const c = r.aggregations.c;
      for (const b of c.buckets) priceSeen.push(b.key.p);
      if (c.after_key === undefined) break;
      priceAfter = c.after_key;
    }
    assert.deepEqual(priceSeen, prices.rows.map((r) => r[0]).sort((a, b) => a - b));

    const pct = await client.search({ index: 'orders', size: 0, aggs: { p: { percentiles: { field: 'amount' } } } });
    assert.deepEqual(Object.keys(pct.aggregations.p.values), ['1.0', '25.0', '5.0', '50.0', '75.0', '95.0', '99.0']);

    for (const [aggs, reason] of [
      [{ p: { percentiles: { field: 'amount', percents: [0] } } }, 'percentile 0 out of range (0, 100]'],
      [{ h: { date_histogram: { field: 'at', fixed_interval: '1.5h' } } }, "bad interval '1.5h'"],
      [{ h: { date_histogram: { field: 'at', fixed_interval: '1H' } } }, "bad interval unit 'H'"],
      [{ c: { composite: { sources: [{ s: { terms: { field: 'shop', order: 'desc' } } }] } } },
        'composite sources support ascending order only'],
    ]) {
      await assert.rejects(client.search({ index: 'orders', size: 0, aggs }), (e) => {
        assert.equal(e.meta.statusCode, 400);
        assert.equal(e.meta.body.error.reason, reason);
        return true;
      });
    }
  } finally {
    await client.close();
  }
}

// Aggregations over documents loaded as a client loads them: arrays, members some documents
// lack, a member sent as null. Every case runs; the ones that differ are named together.
async function documents(base) {
  const client = new Client({ node: base });
  const load = async (index, docs) => {
    const r = await client.bulk({ refresh: true, operations: docs.flatMap(([id, doc]) => [{ index: { _index: index, _id: id } }, doc]) });
    assert.equal(r.errors, false, JSON.stringify(r.items));
  };
  try {
    await load('books', [['1', { tags: ['animal', 'classic'] }], ['2', { tags: ['animal'] }], ['3', { tags: ['guide'] }]]);
    await load('logs', [['1', { level: 'info', ms: 1798588800000 }], ['2', { level: 'warn', ms: 1798588800001 }], ['3', { body: 'c' }]]);
    await load('levels', ['info', 'info', 'info', 'warn', 'warn', 'error'].map((level, i) => [String(i + 1), { level }]));
    const het = [['1', { a: 'x y' }], ['2', { a: 'y', b: 'z' }], ['3', { a: 'y', b: null }]];
    await load('het', het);

    const agg = async (index, body) => (await client.search({ index, size: 0, aggs: { a: body } })).aggregations.a;
    const keys = async (index, body) => (await agg(index, body)).buckets.map((b) => [b.key, b.doc_count]);
    const cases = [
      ['terms on an array', () => keys('books', { terms: { field: 'tags', order: { _key: 'asc' } } }),
        [['animal', 2], ['classic', 1], ['guide', 1]]],
      ['value_count of an array', async () => (await agg('books', { value_count: { field: 'tags' } })).value, 4],
      // Books 1 and 3: two distinct arrays, three distinct elements.
      ['cardinality of an array', async () => (await client.search({ index: 'books', size: 0,
        query: { bool: { must_not: { term: { _id: '2' } } } }, aggs: { a: { cardinality: { field: 'tags' } } } })).aggregations.a.value, 3],
      ['terms without a null key', () => keys('logs', { terms: { field: 'level.keyword' } }), [['info', 1], ['warn', 1]]],
      ['date_histogram without a null key', () => keys('logs', { date_histogram: { field: 'ms', fixed_interval: '1d' } }),
        [[1798588800000, 2]]],
      ['order _key asc', () => keys('levels', { terms: { field: 'level.keyword', size: 2, order: { _key: 'asc' } } }),
        [['error', 1], ['info', 3]]],
      ['order _key desc', () => keys('levels', { terms: { field: 'level.keyword', size: 2, order: { _key: 'desc' } } }),
        [['warn', 2], ['info', 3]]],
      ['order _count asc', () => keys('levels', { terms: { field: 'level.keyword', size: 2, order: { _count: 'asc' } } }),
        [['error', 1], ['warn', 2]]],
      ['sum of a missing field', async () => (await agg('levels', { sum: { field: 'nosuch' } })).value, 0],
      ['top_hits sources', async () => (await agg('het', { terms: { field: 'a.keyword' }, aggs: { t: { top_hits: {} } } }))
        .buckets.flatMap((b) => b.t.hits.hits.map((h) => [h._id, h._source])).sort(), het],
    ];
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
    assert.deepEqual(wrong, [], wrong.join('\n'));
  } finally {
    await client.close();
  }
}

const dir = mkdtempSync(join(tmpdir(), 'kvoril_es_aggs_'));
const server = startServer(binary, dir);
let failed = false;
try {
  const base = await server.url;
  await exercise(base);
  await documents(base);
  console.log('ok: aggregations');
} catch (e) {
  failed = true;
  console.error('FAILED aggregations:', e);
} finally {
  server.child.kill('SIGTERM');
  await new Promise((resolve) => {
    if (server.child.exitCode !== null) return resolve();
    const timer = setTimeout(() => { server.child.kill('SIGKILL'); resolve(); }, 10000);
    server.child.on('exit', () => { clearTimeout(timer); resolve(); });
  });
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
