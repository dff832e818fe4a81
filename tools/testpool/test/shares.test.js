// Share verdicts, answers and counters through the pool's socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client, startPool, vectors, waitFor } from './helpers.js';

const epoch0 = () => vectors().hashes[0].hashimoto;
// Result 0x43d7... (below the boundary of difficulty 2) and 0xecf5... (above it).
const low = () => epoch0().find((h) => h.header.startsWith('0x657f') && h.nonce === '0x0123456789abcdef');
const high = () => epoch0().find((h) => h.header.startsWith('0x736a') && h.nonce === '0x0123456789abcdef');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let nextId = 40;
async function submit(client, nonce, header, mix) {
  const id = nextId++;
  client.send({ id, method: 'eth_submitWork', params: [nonce, header, mix], worker: 'w1' });
  return client.next(`answer ${id}`, (m) => m.id === id, 120000);
}

test('verdicts: valid, duplicate, above boundary, wrong mix, stale, malformed', { timeout: 600000 }, async () => {
  const pool = await startPool(['--difficulty', '2', '--push-interval', '0', '--recent', '3']);
  try {
    const client = await Client.connect(pool.port);
    await client.login();
    const a = low();
    const b = high();
    await pool.post('/push', { header: a.header });
    await pool.post('/push', { header: b.header });
    const other = epoch0().find((h) => h.header.startsWith('0x657f') && h.nonce === '0x0000000000000001');
    const cases = [
      { name: 'valid', share: [a.nonce, a.header, a.mix], answer: true },
      { name: 'same header and nonce again', share: [a.nonce, a.header, a.mix], answer: false },
      { name: 'result above the boundary', share: [b.nonce, b.header, b.mix], answer: false },
      { name: 'mix digest of another nonce', share: [other.nonce, other.header, a.mix], answer: false },
      { name: 'header never sent', share: [a.nonce, '0x' + '12'.repeat(32), a.mix], answer: false },
      { name: 'short nonce', share: ['0x0123', a.header, a.mix], answer: false },
    ];
    for (const c of cases) {
      const reply = await submit(client, ...c.share);
      assert.equal(reply.result, c.answer, c.name);
      assert.equal(reply.jsonrpc, '2.0');
    }
    // Three newer packages push the first header out of the recent list.
    for (let i = 0; i < 3; i++) await pool.post('/push');
    const late = epoch0().find((h) => h.header.startsWith('0x657f') && h.nonce === '0xffffffffffffffff');
    assert.equal((await submit(client, late.nonce, late.header, late.mix)).result, false, 'stale by age');
    const stats = await pool.stats();
    assert.deepEqual(
      [stats.shares_valid, stats.shares_duplicate, stats.shares_invalid, stats.shares_stale],
      [1, 1, 3, 2]);
    assert.deepEqual([stats.answers_true, stats.answers_false], [1, 6]);
    assert.match(pool.log(), /share conn=1 .*nonce="0x0123456789abcdef" header="0x657f.*verdict=valid .*answer=true/);
    assert.match(pool.log(), /verdict=duplicate .*answer=false/);
    client.close();
  } finally {
    await pool.stop();
  }
});

test('answer modes and error objects', { timeout: 600000 }, async () => {
  const pool = await startPool(['--difficulty', '2', '--push-interval', '0', '--answer', 'false', '--error-objects']);
  try {
    const client = await Client.connect(pool.port);
    await client.login();
    const a = low();
    await pool.post('/push', { header: a.header });
    const refused = await submit(client, a.nonce, a.header, a.mix);
    assert.equal(refused.result, null);
    assert.equal(typeof refused.error.message, 'string');
    assert.equal((await pool.stats()).shares_valid, 1, 'the verdict is kept apart from the forced answer');
    assert.equal((await pool.post('/config', { answer: 'true' })).status, 200);
    const accepted = await submit(client, a.nonce, '0x' + '34'.repeat(32), a.mix);
    assert.equal(accepted.result, true);
    assert.equal(accepted.error, undefined);
    const stats = await waitFor('counts', async () => {
      const s = await pool.stats();
      return s.answers_true === 1 ? s : null;
    });
    assert.deepEqual([stats.shares_stale, stats.answers_false], [1, 1]);

    await pool.post('/config', { answer: 'none' });
    client.send({ id: 60, method: 'eth_submitWork', params: ['0x1', a.header, a.mix], worker: 'w1' });
    await waitFor('share checked', async () => (await pool.stats()).shares_invalid === 1);
    await sleep(300);
    assert.equal(client.messages().some((m) => m.id === 60), false, 'no answer in mode none');
    client.close();
  } finally {
    await pool.stop();
  }
});
