// Test helpers: start the pool on free loopback ports, and a line-reading pool client.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

export const POOL = fileURLToPath(new URL('../testpool', import.meta.url));
export const VECTORS = process.env.ETHASH_VECTORS ||
  fileURLToPath(new URL('../../../tests/vectors/independent.json', import.meta.url));
export const CACHE_DIR = process.env.TESTPOOL_CACHE_DIR || '';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Starts the pool with free ports; the pool ends itself after 300 s or when the test ends.
export async function startPool(args = [], { lifetime = 300 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'testpool-'));
  const portFile = join(dir, 'ports.json');
  const cache = CACHE_DIR ? ['--cache-dir', CACHE_DIR] : [];
  const proc = spawn(POOL, ['--host', '127.0.0.1', '--port', '0', '--stats-port', '0',
    '--port-file', portFile, '--lifetime', String(lifetime), '--exit-with-parent',
    ...cache, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  let ports;
  try {
    ports = await waitFor('the port file', () => {
      if (proc.exitCode !== null) throw new Error(`pool exited: ${output}`);
      try { return JSON.parse(readFileSync(portFile, 'utf8')); } catch { return null; }
    }, 10000);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const base = `http://127.0.0.1:${ports.stats_port}`;
  const pool = {
    port: ports.port,
    statsPort: ports.stats_port,
    log: () => output,
    async stats() {
      return (await fetch(`${base}/stats`)).json();
    },
    async post(path, body) {
      const res = await fetch(base + path, { method: 'POST', body: body === undefined ? '' : JSON.stringify(body) });
      return { status: res.status, body: await res.json() };
    },
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      return exited;
    },
    exited,
  };
  return pool;
}

// A pool client that writes like the miner (message, "\n", then one more "\n") and keeps
// every received line and every received chunk.
export class Client {
  static async connect(port) {
    const client = new Client();
    await new Promise((resolve, reject) => {
      client.socket = net.connect(port, '127.0.0.1', resolve);
      client.socket.once('error', reject);
    });
    return client;
  }

  constructor() {
    this.chunks = [];
    this.lines = [];
    this.partial = '';
    this.closed = false;
  }

  set socket(s) {
    this._socket = s;
    s.on('data', (d) => {
      this.chunks.push(d.toString());
      const text = this.partial + d.toString();
      const parts = text.split('\n');
      this.partial = parts.pop();
      for (const p of parts) this.lines.push(p.replace(/\r$/, ''));
    });
    s.on('close', () => { this.closed = true; });
    s.on('error', () => {});
  }

  get socket() {
    return this._socket;
  }

  send(obj) {
    this.socket.write(JSON.stringify(obj) + '\n\n');
  }

  // Parsed JSON messages received so far (other lines skipped).
  messages() {
    return this.lines.flatMap((l) => {
      try { return [JSON.parse(l)]; } catch { return []; }
    });
  }

  async next(what, match, timeoutMs = 5000) {
    return waitFor(what, () => this.messages().find(match), timeoutMs);
  }

  async login(account = 'acct') {
    this.send({ id: 1, method: 'eth_submitLogin', params: [account, 'x'], worker: 'w1' });
    return this.next('login answer', (m) => m.id === 1);
  }

  close() {
    this.socket.destroy();
  }
}

export function vectors() {
  return JSON.parse(readFileSync(VECTORS, 'utf8'));
}
