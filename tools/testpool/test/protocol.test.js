// Login, work requests, pushes and message forms against a running pool on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client, startPool, waitFor } from './helpers.js';
import { boundaryOf, hex256, seedOf } from '../src/work.js';

test('login, work answer and pushes carry the configured work', async () => {
  const pool = await startPool(['--epoch', '3', '--difficulty', '4096', '--push-interval', '0.3']);
  try {
    const client = await Client.connect(pool.port);
    assert.deepEqual(await client.login('acct.rig'), { id: 1, jsonrpc: '2.0', result: true });
    client.send({ id: 2, method: 'eth_getWork', params: [] });
    const work = await client.next('work answer', (m) => m.id === 2);
    assert.equal(work.jsonrpc, '2.0');
    const [header, seed, boundary, block] = work.result;
    assert.match(header, /^0x[0-9a-f]{64}$/);
    assert.equal(seed, seedOf(3));
    assert.equal(boundary, hex256(boundaryOf(4096n)));
    assert.ok(Number(block) >= 90000 && Number(block) < 120000, block);
    const pushes = await waitFor('two pushes', () => {
      const p = client.messages().filter((m) => m.id === 0);
      return p.length >= 2 ? p : null;
    });
    assert.notEqual(pushes[0].result[0], pushes[1].result[0], 'each push is new work');
    assert.equal(Number(pushes[1].result[3]), Number(pushes[0].result[3]) + 1);
    const stats = await pool.stats();
    assert.equal(stats.logins, 1);
    assert.ok(stats.work_sent >= 3);
    client.close();
  } finally {
    await pool.stop();
  }
});

test('message variants: no jsonrpc, no block number, stripped boundary', async () => {
  const cases = [
    { args: ['--no-jsonrpc'], check: (m) => assert.deepEqual(Object.keys(m), ['id', 'result']) },
    { args: ['--no-block-number'], check: (m) => assert.equal(m.result.length, 3) },
    { args: ['--strip-boundary', '--difficulty', '1000'],
      check: (m) => assert.equal(m.result[2], '0x4189374bc6a7ef9db22d0e5604189374bc6a7ef9db22d0e5604189374bc6a7') },
  ];
  for (const c of cases) {
    const pool = await startPool(['--push-interval', '0', ...c.args]);
    try {
      const client = await Client.connect(pool.port);
      await client.login();
      client.send({ id: 2, method: 'eth_getWork', params: [] });
      c.check(await client.next('work answer', (m) => m.id === 2));
      await pool.post('/push');
      c.check(await client.next('push', (m) => m.id === 0));
      client.close();
    } finally {
      await pool.stop();
    }
  }
});

test('refusals: bad account, requests before login, unknown methods', async () => {
  const pool = await startPool(['--bad-account', 'nobody', '--push-interval', '0.2']);
  try {
    const bad = await Client.connect(pool.port);
    assert.deepEqual(await bad.login('nobody'), { id: 1, jsonrpc: '2.0', result: false });
    bad.send({ id: 2, method: 'eth_getWork', params: [] });
    const early = await bad.next('getWork answer', (m) => m.id === 2);
    assert.equal(early.result, null);
    assert.equal(early.error.message, 'Unauthorized');
    bad.send({ id: 9, method: 'eth_fooBar', params: [] });
    const unknown = await bad.next('unknown answer', (m) => m.id === 9);
    assert.equal(unknown.error.message, 'Method not found');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(bad.messages().filter((m) => m.id === 0).length, 0, 'no pushes without login');
    const stats = await pool.stats();
    assert.equal(stats.logins, 1);
    assert.equal(stats.logins_rejected, 1);
    bad.close();
  } finally {
    await pool.stop();
  }
});

test('pool-side framing: joined, split and garbage input from the client', async () => {
  const pool = await startPool(['--push-interval', '0', '--max-line', '200']);
  try {
    const client = await Client.connect(pool.port);
    const login = JSON.stringify({ id: 1, method: 'eth_submitLogin', params: ['a', 'x'], worker: 'w' });
    const work = JSON.stringify({ id: 2, method: 'eth_getWork', params: [] });
    client.socket.write(`not json\r\n${'z'.repeat(500)}\n${login}\r\n\r\n${work.slice(0, 10)}`);
    await new Promise((r) => setTimeout(r, 100));
    client.socket.write(`${work.slice(10)}\n[1,2]\n`);
    await client.next('work answer', (m) => m.id === 2);
    const stats = await pool.stats();
    assert.equal(stats.logins, 1);
    assert.equal(stats.lines_bad, 2);
    assert.equal(stats.lines_long, 1);
    client.close();
  } finally {
    await pool.stop();
  }
});

test('one-off pushes carry the wire texts they are given', async () => {
  const pool = await startPool(['--push-interval', '0', '--epoch', '1']);
  try {
    const client = await Client.connect(pool.port);
    await client.login();
    const zero = '0x' + '00'.repeat(32);
    const cases = [
      { body: { boundary: '0x1234' }, check: (r) => assert.equal(r[2], '0x1234') || assert.equal(r.length, 4) },
      { body: { block: '0x9660181' }, check: (r) => assert.equal(r[3], '0x9660181') },
      { body: { block: '0x10', boundary: '0xff' }, check: (r) => assert.deepEqual(r.slice(2), ['0xff', '0x10']) },
      { body: { block: null }, check: (r) => assert.equal(r.length, 3) },
      { body: { header: zero }, check: (r) => assert.equal(r[0], zero) || assert.equal(r[1], seedOf(1)) },
      { body: { epoch: 4 }, check: (r) => assert.equal(r[1], seedOf(4)) || assert.equal(r[3], '0x1d4c1') },
      { body: { result: ['0x12', 7] }, check: (r) => assert.deepEqual(r, ['0x12', 7]) },
    ];
    for (const [i, c] of cases.entries()) {
      assert.deepEqual((await pool.post('/push', c.body)).body, { sent: 1 });
      await waitFor(`push ${i}`, () => client.messages().filter((m) => m.id === 0).length > i);
      const push = client.messages().filter((m) => m.id === 0)[i];
      assert.equal(push.jsonrpc, '2.0');
      c.check(push.result);
    }
    await pool.post('/push', { jsonrpc: false });
    const plain = await waitFor('plain push', () => client.messages().filter((m) => m.id === 0)[cases.length]);
    assert.deepEqual(Object.keys(plain), ['id', 'result']);
    client.close();
  } finally {
    await pool.stop();
  }
});
