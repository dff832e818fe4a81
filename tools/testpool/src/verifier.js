// Share verification on a worker thread, so that building a light cache (seconds) never
// stalls the pool's sockets.
import { Worker } from 'node:worker_threads';

export class Verifier {
  constructor({ cacheDir = '', log = () => {} } = {}) {
    this.pending = new Map();
    this.nextId = 1;
    this.worker = new Worker(new URL('./verify-worker.js', import.meta.url), {
      workerData: { cacheDir },
    });
    this.worker.on('message', (msg) => {
      if (msg.log) {
        log(msg.log);
        return;
      }
      const waiter = this.pending.get(msg.id);
      if (!waiter) return;
      this.pending.delete(msg.id);
      if (msg.error) waiter.reject(new Error(msg.error));
      else waiter.resolve(msg);
    });
    const fail = (err) => {
      this.failure = err;
      for (const waiter of this.pending.values()) waiter.reject(err);
      this.pending.clear();
    };
    this.worker.on('error', fail);
    this.worker.on('exit', (code) => fail(new Error(`verifier thread ended (${code})`)));
  }

  request(msg) {
    if (this.failure) return Promise.reject(this.failure);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.worker.postMessage({ id, ...msg });
    });
  }

  // Builds (or loads) the light cache of an epoch; resolves with its seed and dataset size.
  prepare(epoch) {
    return this.request({ op: 'prepare', epoch });
  }

  // Light hashimoto of header and nonce (hex texts) at the epoch's dataset size; resolves
  // with { mix, result } as "0x" + 64 hex digits.
  hashimoto(epoch, header, nonce) {
    return this.request({ op: 'hashimoto', epoch, header, nonce });
  }

  // A share is valid when its mix digest is the computed one and the result is not above
  // the boundary (a BigInt).
  async check({ epoch, header, nonce, mix, boundary }) {
    const out = await this.hashimoto(epoch, header, nonce);
    if (out.mix !== mix.toLowerCase()) return { valid: false, reason: 'mix digest mismatch', ...out };
    if (BigInt(out.result) > boundary) return { valid: false, reason: 'above boundary', ...out };
    return { valid: true, reason: 'ok', ...out };
  }

  close() {
    return this.worker.terminate();
  }
}
