// Share verification against the reference values of the independent Ethash package.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Verifier } from '../src/verifier.js';
import { CACHE_DIR, vectors } from './helpers.js';

test('light hashimoto matches the reference for epochs 0 and 1', { timeout: 600000 }, async () => {
  const verifier = new Verifier({ cacheDir: CACHE_DIR });
  try {
    const { hashes } = vectors();
    for (const { epoch, hashimoto } of hashes) {
      for (const v of hashimoto) {
        const out = await verifier.hashimoto(epoch, v.header, v.nonce);
        assert.deepEqual(out.mix, v.mix, `epoch ${epoch} nonce ${v.nonce}`);
        assert.deepEqual(out.result, v.result, `epoch ${epoch} nonce ${v.nonce}`);
      }
    }
  } finally {
    await verifier.close();
  }
});

test('a share is valid when its mix matches and its result is not above the boundary', { timeout: 600000 }, async () => {
  const verifier = new Verifier({ cacheDir: CACHE_DIR });
  try {
    const v = vectors().hashes[0].hashimoto.find((h) => h.header.startsWith('0x657f') && h.nonce === '0x0123456789abcdef');
    const result = BigInt(v.result);
    const badMix = v.mix.slice(0, -1) + (v.mix.endsWith('0') ? '1' : '0');
    const cases = [
      { name: 'boundary equals result', mix: v.mix, boundary: result, valid: true },
      { name: 'boundary above result', mix: v.mix.toUpperCase().replace('0X', '0x'), boundary: result + 1n, valid: true },
      { name: 'boundary one below result', mix: v.mix, boundary: result - 1n, valid: false },
      { name: 'wrong mix digest', mix: badMix, boundary: (1n << 256n) - 1n, valid: false },
    ];
    for (const c of cases) {
      const out = await verifier.check({ epoch: 0, header: v.header, nonce: v.nonce, mix: c.mix, boundary: c.boundary });
      assert.equal(out.valid, c.valid, c.name);
    }
  } finally {
    await verifier.close();
  }
});
