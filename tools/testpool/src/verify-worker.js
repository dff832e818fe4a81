// Worker thread: Ethash light verification with @ethereumjs/ethash. Keeps the light cache of
// the last few epochs in memory and, with a cache folder, on disk. Requests are served one
// at a time, in the order they arrive.
import { parentPort, workerData } from 'node:worker_threads';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Ethash } from '@ethereumjs/ethash';
import { EPOCH_LENGTH, fromHex, toHex } from './work.js';

const KEEP_EPOCHS = 3;
const HASH_BYTES = 64;
const cacheDir = workerData?.cacheDir || '';
const contexts = new Map();

function log(text) {
  parentPort.postMessage({ log: text });
}

function loadFromDisk(epoch) {
  if (!cacheDir) return null;
  try {
    const meta = JSON.parse(readFileSync(join(cacheDir, `epoch-${epoch}.json`), 'utf8'));
    const bytes = readFileSync(join(cacheDir, `epoch-${epoch}.cache`));
    if (meta.epoch !== epoch || bytes.length !== meta.cacheSize || meta.cacheSize % HASH_BYTES) {
      log(`cache file of epoch ${epoch} does not match its description, computing it again`);
      return null;
    }
    const ethash = new Ethash();
    ethash.cache = [];
    // Every item in its own buffer: the library reads items through their ArrayBuffer.
    for (let off = 0; off < bytes.length; off += HASH_BYTES) {
      ethash.cache.push(new Uint8Array(bytes.subarray(off, off + HASH_BYTES)));
    }
    ethash.cacheSize = meta.cacheSize;
    ethash.fullSize = meta.fullSize;
    ethash.seed = fromHex(meta.seed);
    ethash.epoc = epoch;
    return ethash;
  } catch {
    return null;
  }
}

function saveToDisk(epoch, ethash) {
  if (!cacheDir) return;
  try {
    mkdirSync(cacheDir, { recursive: true });
    const bytes = Buffer.alloc(ethash.cache.length * HASH_BYTES);
    ethash.cache.forEach((item, i) => bytes.set(item, i * HASH_BYTES));
    const tmp = `.${process.pid}.${Date.now()}`;
    const base = join(cacheDir, `epoch-${epoch}`);
    writeFileSync(base + '.cache' + tmp, bytes);
    writeFileSync(base + '.json' + tmp, JSON.stringify({
      epoch, cacheSize: ethash.cacheSize, fullSize: ethash.fullSize, seed: toHex(ethash.seed),
    }));
    // Data first, then its description: a reader never sees a description without data.
    renameSync(base + '.cache' + tmp, base + '.cache');
    renameSync(base + '.json' + tmp, base + '.json');
  } catch (err) {
    log(`cannot write the cache of epoch ${epoch} to ${cacheDir}: ${err.message}`);
  }
}

async function context(epoch) {
  let ethash = contexts.get(epoch);
  if (ethash) return ethash;
  ethash = loadFromDisk(epoch);
  if (ethash) {
    log(`light cache of epoch ${epoch} loaded from ${cacheDir}`);
  } else {
    const started = Date.now();
    // No database: the library computes sizes, seed and cache itself.
    const db = { get: async () => undefined, put: async () => {} };
    ethash = new Ethash(db);
    await ethash.loadEpoc(BigInt(epoch) * BigInt(EPOCH_LENGTH));
    log(`light cache of epoch ${epoch} computed in ${Date.now() - started} ms`);
    saveToDisk(epoch, ethash);
  }
  contexts.set(epoch, ethash);
  if (contexts.size > KEEP_EPOCHS) contexts.delete(contexts.keys().next().value);
  return ethash;
}

async function serve(msg) {
  const ethash = await context(msg.epoch);
  if (msg.op === 'prepare') return { seed: toHex(ethash.seed), fullSize: ethash.fullSize };
  const { mix, hash } = ethash.run(fromHex(msg.header), fromHex(msg.nonce), ethash.fullSize);
  return { mix: toHex(mix), result: toHex(hash) };
}

let chain = Promise.resolve();
parentPort.on('message', (msg) => {
  chain = chain.then(async () => {
    try {
      parentPort.postMessage({ id: msg.id, ...(await serve(msg)) });
    } catch (err) {
      parentPort.postMessage({ id: msg.id, error: err.message });
    }
  });
});
