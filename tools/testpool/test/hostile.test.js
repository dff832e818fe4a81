// Hostile modes and the control requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client, startPool, waitFor } from './helpers.js';
import { seedOf } from '../src/work.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function withPool(args, body) {
  const pool = await startPool(args);
  try {
    return await body(pool);
  } finally {
    await pool.stop();
  }
}

async function loginAndWork(client) {
  client.send({ id: 1, method: 'eth_submitLogin', params: ['a', 'x'], worker: 'w' });
  client.send({ id: 2, method: 'eth_getWork', params: [] });
}

test('silence and disconnects after a number of messages', async () => {
  const cases = [
    { args: ['--silent'], ids: [], closed: false },
    { args: ['--silent-after', '2'], ids: [1, 2], closed: false },
    { args: ['--disconnect-after', '0'], ids: [], closed: true },
    { args: ['--disconnect-after', '2'], ids: [1, 2], closed: true },
  ];
  for (const c of cases) {
    await withPool(['--push-interval', '0.1', ...c.args], async (pool) => {
      const client = await Client.connect(pool.port);
      if (!client.closed) await loginAndWork(client);
      await sleep(600);
      const ids = client.messages().map((m) => m.id);
      assert.deepEqual(ids, c.ids, c.args.join(' '));
      assert.equal(client.closed, c.closed, c.args.join(' '));
      if (!c.closed) assert.equal((await pool.stats()).logins, 1, 'the silent pool still reads');
      client.close();
    });
  }
});

test('join: an answer and a push arrive in one write', async () => {
  await withPool(['--push-interval', '0', '--join'], async (pool) => {
    const client = await Client.connect(pool.port);
    client.send({ id: 1, method: 'eth_submitLogin', params: ['a', 'x'], worker: 'w' });
    await client.next('push', (m) => m.id === 0);
    const lines = client.chunks[0].split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((m) => m.id), [1, 0]);
    assert.equal(lines[1].result.length, 4);
    client.close();
  });
});

test('split: one message arrives in small pieces', async () => {
  await withPool(['--push-interval', '0', '--split', '7', '--split-delay', '30'], async (pool) => {
    const client = await Client.connect(pool.port);
    const answer = await client.login();
    assert.equal(answer.result, true);
    assert.ok(client.chunks.length >= 5, `${client.chunks.length} chunks`);
    assert.ok(client.chunks.every((c) => c.length <= 7));
    client.close();
  });
});

test('decorations: garbage, long lines and CR LF around valid messages', async () => {
  await withPool(['--push-interval', '0', '--garbage', '--long-lines', '3000', '--crlf'], async (pool) => {
    const client = await Client.connect(pool.port);
    await client.login();
    await waitFor('all bytes', () => client.partial === '');
    const raw = client.chunks.join('');
    assert.ok(raw.split('\n').slice(0, -1).every((l) => l.endsWith('\r')), 'every line ends in CR LF');
    const lines = client.lines;
    assert.ok(lines.some((l) => l.length === 3000 && l.startsWith('{')), 'a 3000-byte line');
    assert.ok(lines.some((l) => l.startsWith('this line is no JSON')));
    assert.ok(lines.includes(''), 'a blank line');
    assert.deepEqual(client.messages().filter((m) => m.result !== undefined), [{ id: 1, jsonrpc: '2.0', result: true }]);
    client.close();
  });
});

test('requests: the pool asks for the version and sends an unknown method', async () => {
  await withPool(['--push-interval', '0', '--requests'], async (pool) => {
    const client = await Client.connect(pool.port);
    await client.login();
    const version = await client.next('version request', (m) => m.method === 'client.get_version');
    const other = await client.next('unknown request', (m) => m.method === 'client.show_message');
    assert.deepEqual([version.id, other.id], [0, 0]);
    client.send({ id: 0, result: 'veko/1.0', jsonrpc: '2.0' });
    client.send({ jsonrpc: '2.0', id: 0, error: 'Method not found' });
    client.send({ id: 0, result: 5 });
    const stats = await waitFor('replies counted', async () => {
      const s = await pool.stats();
      return s.replies_other === 1 ? s : null;
    });
    assert.deepEqual([stats.replies_version, stats.replies_method_not_found], [1, 1]);
    client.close();
  });
});

test('control: raw sends, close, run-time epoch, bad requests', async () => {
  await withPool(['--push-interval', '0'], async (pool) => {
    const one = await Client.connect(pool.port);
    const two = await Client.connect(pool.port);
    await one.login();
    const sent = await pool.post('/send', { chunks: ['{"id":7,', '"result":true}\n'], delay_ms: 100 });
    assert.deepEqual(sent.body, { sent: 2 });
    await one.next('injected answer', (m) => m.id === 7);
    assert.deepEqual(one.chunks.slice(-2), ['{"id":7,', '"result":true}\n']);

    assert.equal((await pool.post('/config', { epoch: 5 })).status, 200);
    const push = await one.next('push of the new epoch', (m) => m.id === 0);
    assert.equal(push.result[1], seedOf(5));
    assert.equal(two.messages().filter((m) => m.id === 0).length, 0, 'no push before login');

    for (const bad of [{ epoch: 2048 }, { answer: 'x' }, { difficulty: '0' }, { push_interval: -1 }]) {
      assert.equal((await pool.post('/config', bad)).status, 400, JSON.stringify(bad));
    }
    for (const bad of [{ epoch: 99999 }, { header: 5 }, { block: 16 }, { result: 'x' }, { colour: 'red' }]) {
      assert.equal((await pool.post('/push', bad)).status, 400, JSON.stringify(bad));
    }
    assert.equal((await fetch(`http://127.0.0.1:${pool.statsPort}/nothing`)).status, 404);
    const notJson = await fetch(`http://127.0.0.1:${pool.statsPort}/push`, { method: 'POST', body: '{' });
    assert.equal(notJson.status, 400);

    assert.equal((await pool.stats()).connections_max_open, 2);
    assert.deepEqual((await pool.post('/close')).body, { closed: 2 });
    await waitFor('both closed', () => one.closed && two.closed);
    assert.equal((await waitFor('none open', async () => {
      const s = await pool.stats();
      return s.connections_open === 0 ? s : null;
    })).connections, 2);
  });
});

test('the pool ends by itself after its lifetime', async () => {
  const pool = await startPool([], { lifetime: 1 });
  const code = await Promise.race([pool.exited, sleep(8000).then(() => 'still running')]);
  assert.equal(code, 0);
});
