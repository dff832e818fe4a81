// The pool server: getWork/submitWork JSON-RPC over TCP, one JSON message per line.
import net from 'node:net';
import { LineSplitter } from './lines.js';
import {
  EPOCH_LENGTH, MAX_EPOCH, WorkSource, epochOfSeed, hex256, isHexText, seedOf, stripZeros, toHex,
} from './work.js';
import { randomBytes } from 'node:crypto';

const MAX_QUEUED_LINES = 256;
export const ANSWER_MODES = ['auto', 'true', 'false', 'none'];
const MAX_SEEN_SHARES = 100000;

export const COUNTERS = [
  'logins', 'logins_rejected', 'logins_repeated', 'work_sent',
  'shares_valid', 'shares_invalid', 'shares_stale', 'shares_duplicate',
  'answers_true', 'answers_false', 'connections', 'connections_open', 'connections_max_open',
  'lines_bad', 'lines_long', 'replies_version', 'replies_method_not_found', 'replies_other',
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Pool {
  // opts: see cli.js for every member and its default.
  constructor(opts, { verifier, log }) {
    this.opts = { ...opts };
    this.verifier = verifier;
    this.log = log;
    this.counts = Object.fromEntries(COUNTERS.map((name) => [name, 0]));
    this.source = new WorkSource({
      epoch: opts.epoch, difficulty: opts.difficulty, keep: opts.keep,
    });
    this.source.next();
    this.conns = new Set();
    this.seen = new Set();
    this.nextConnId = 1;
    this.timer = null;
  }

  async start() {
    this.server = net.createServer((socket) => this.accept(socket));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.opts.port, this.opts.host, resolve);
    });
    this.port = this.server.address().port;
    this.schedulePushes();
    this.prepareEpoch(this.source.epoch);
    return this.port;
  }

  stop() {
    clearInterval(this.timer);
    for (const conn of this.conns) conn.socket.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  prepareEpoch(epoch) {
    this.verifier.prepare(epoch).catch((err) => {
      this.log(`light cache of epoch ${epoch} failed: ${err.message}`);
    });
  }

  schedulePushes() {
    clearInterval(this.timer);
    this.timer = null;
    if (this.opts.pushInterval > 0) {
      this.timer = setInterval(() => this.push({}), this.opts.pushInterval * 1000);
    }
  }

  stats() {
    const work = this.source.current();
    return {
      ...this.counts,
      epoch: this.source.epoch,
      difficulty: this.source.difficulty.toString(),
      work: { header: work.header, seed: work.seed, boundary: this.boundaryText(work), block: work.block },
    };
  }

  // ---- connections ----

  accept(socket) {
    if (this.conns.size >= this.opts.maxConnections) {
      this.log(`connection from ${socket.remoteAddress} refused: ${this.conns.size} open`);
      socket.destroy();
      return;
    }
    socket.setNoDelay(true);
    const conn = {
      id: this.nextConnId++, socket, peer: `${socket.remoteAddress}:${socket.remotePort}`,
      loggedIn: false, worker: '', written: 0, queued: 0, closed: false,
      out: Promise.resolve(), in: Promise.resolve(),
    };
    conn.splitter = new LineSplitter({
      maxLine: this.opts.maxLine,
      onLine: (line) => this.receive(conn, line),
      onLong: (length) => {
        this.counts.lines_long++;
        this.log(`conn ${conn.id}: line longer than ${this.opts.maxLine} bytes (${length} so far) dropped`);
      },
    });
    this.conns.add(conn);
    this.counts.connections++;
    this.counts.connections_open = this.conns.size;
    this.counts.connections_max_open = Math.max(this.counts.connections_max_open, this.conns.size);
    this.log(`conn ${conn.id}: connected from ${conn.peer}`);
    socket.on('data', (chunk) => conn.splitter.push(chunk));
    socket.on('error', (err) => this.log(`conn ${conn.id}: ${err.message}`));
    socket.on('close', () => {
      conn.closed = true;
      this.conns.delete(conn);
      this.counts.connections_open = this.conns.size;
      this.log(`conn ${conn.id}: closed`);
    });
    if (this.opts.disconnectAfter === 0) this.hangUp(conn, 'disconnect after 0 messages');
  }

  hangUp(conn, why) {
    if (conn.closed) return;
    this.log(`conn ${conn.id}: closing (${why})`);
    conn.closed = true;
    conn.socket.end();
    setTimeout(() => conn.socket.destroy(), 200).unref();
  }

  closeAll() {
    const n = this.conns.size;
    for (const conn of this.conns) this.hangUp(conn, 'requested');
    return n;
  }

  // ---- output ----

  eol() {
    return this.opts.crlf ? '\r\n' : '\n';
  }

  message(id, fields, jsonrpc = this.opts.jsonrpc) {
    return { id, ...(jsonrpc ? { jsonrpc: '2.0' } : {}), ...fields };
  }

  boundaryText(work) {
    if (typeof work.boundaryText === 'string') return work.boundaryText;
    const text = hex256(work.boundary);
    return this.opts.stripBoundary ? stripZeros(text) : text;
  }

  workMessage(id, work, jsonrpc) {
    if (work.wire) return this.message(id, { result: work.wire }, jsonrpc);
    const result = [work.header, work.seed, this.boundaryText(work)];
    if (this.opts.blockNumber && work.block !== null) result.push('0x' + work.block.toString(16));
    return this.message(id, { result }, jsonrpc);
  }

  refusal(id, code, text) {
    if (this.opts.errorObjects) return this.message(id, { result: null, error: { code, message: text } });
    return this.message(id, { result: false });
  }

  // Frames messages as one write, with the decorations of the hostile modes. Returns false
  // when the connection is closed or silent and nothing was written.
  emit(conn, messages) {
    if (conn.closed) return false;
    const silentAfter = this.opts.silent ? 0 : this.opts.silentAfter;
    if (silentAfter >= 0 && conn.written >= silentAfter) {
      this.log(`conn ${conn.id}: silent, not sent: ${JSON.stringify(messages[0])}`);
      return false;
    }
    const eol = this.eol();
    let text = '';
    for (const msg of messages) {
      if (this.opts.garbage) text += `this line is no JSON {"id":${msg.id ?? 0},${eol}${eol}`;
      if (this.opts.longLines > 0) text += this.longLine(this.opts.longLines) + eol;
      text += JSON.stringify(msg) + eol;
      if (Array.isArray(msg.result)) this.counts.work_sent++;
    }
    conn.written += messages.length;
    const hangUp = this.opts.disconnectAfter > 0 && conn.written >= this.opts.disconnectAfter;
    this.writeRaw(conn, this.opts.split > 0 ? chunk(text, this.opts.split) : [text], this.opts.splitDelay);
    if (hangUp) conn.out = conn.out.then(() => this.hangUp(conn, `disconnect after ${conn.written} messages`));
    return true;
  }

  longLine(length) {
    const head = '{"id":0,"jsonrpc":"2.0","pad":"';
    return head + 'x'.repeat(Math.max(0, length - head.length - 2)) + '"}';
  }

  // Writes pieces in order, one write each, pausing between them; serialised per connection.
  writeRaw(conn, pieces, delayMs) {
    for (const piece of pieces) this.log(`conn ${conn.id}: send ${JSON.stringify(piece.length > 300 ? piece.slice(0, 300) + '...' : piece)}`);
    conn.out = conn.out.then(async () => {
      for (let i = 0; i < pieces.length; i++) {
        if (conn.closed) return;
        conn.socket.write(pieces[i]);
        if (i + 1 < pieces.length && delayMs > 0) await sleep(delayMs);
      }
    });
  }

  reply(conn, msg) {
    const messages = [msg];
    if (this.opts.join) messages.push(this.workMessage(0, this.source.current()));
    return this.emit(conn, messages);
  }

  // ---- input ----

  receive(conn, line) {
    this.log(`conn ${conn.id}: recv ${JSON.stringify(line.length > 300 ? line.slice(0, 300) + '...' : line)}`);
    let req;
    try {
      req = JSON.parse(line);
    } catch {
      req = undefined;
    }
    if (req === null || typeof req !== 'object' || Array.isArray(req)) {
      this.counts.lines_bad++;
      this.log(`conn ${conn.id}: not a JSON object, dropped`);
      return;
    }
    if (conn.queued >= MAX_QUEUED_LINES) {
      this.counts.lines_bad++;
      this.log(`conn ${conn.id}: ${conn.queued} requests waiting, dropped`);
      return;
    }
    conn.queued++;
    conn.in = conn.in.then(() => this.handle(conn, req)).catch((err) => {
      this.log(`conn ${conn.id}: request failed: ${err.stack || err.message}`);
    }).finally(() => {
      conn.queued--;
    });
  }

  async handle(conn, req) {
    if (typeof req.method !== 'string') {
      this.noteReply(conn, req);
      return;
    }
    switch (req.method) {
      case 'eth_submitLogin': return this.login(conn, req);
      case 'eth_getWork': return this.getWork(conn, req);
      case 'eth_submitWork': return this.submitWork(conn, req);
      case 'eth_submitHashrate': return this.reply(conn, this.message(req.id ?? null, { result: true }));
      default:
        this.log(`conn ${conn.id}: unknown method ${JSON.stringify(req.method)}`);
        return this.reply(conn, this.message(req.id ?? null,
          { result: null, error: { code: -32601, message: 'Method not found' } }));
    }
  }

  // A message without a method answers one of the pool's own requests.
  noteReply(conn, req) {
    if (typeof req.result === 'string') {
      this.counts.replies_version++;
      this.log(`conn ${conn.id}: version reply ${JSON.stringify(req)}`);
    } else if (req.error === 'Method not found' || req.error?.message === 'Method not found') {
      this.counts.replies_method_not_found++;
      this.log(`conn ${conn.id}: method-not-found reply ${JSON.stringify(req)}`);
    } else {
      this.counts.replies_other++;
      this.log(`conn ${conn.id}: unexpected message without method, ignored`);
    }
  }

  login(conn, req) {
    this.counts.logins++;
    const account = Array.isArray(req.params) ? req.params[0] : undefined;
    const worker = typeof req.worker === 'string' ? req.worker : '';
    if (typeof account !== 'string' || account === '' || account === this.opts.badAccount) {
      this.counts.logins_rejected++;
      this.log(`conn ${conn.id}: login of ${JSON.stringify(account)} refused`);
      this.reply(conn, this.refusal(req.id ?? null, -1, 'Invalid account'));
      return;
    }
    if (conn.loggedIn) {
      this.counts.logins_repeated++;
      this.log(`conn ${conn.id}: second login on this connection`);
    }
    conn.loggedIn = true;
    conn.worker = worker;
    this.log(`conn ${conn.id}: login ${account} worker ${JSON.stringify(worker)}`);
    this.reply(conn, this.message(req.id ?? null, { result: true }));
    if (this.opts.requests) {
      this.emit(conn, [this.message(0, { method: 'client.get_version', params: [] })]);
      this.emit(conn, [this.message(0, { method: 'client.show_message', params: ['test'] })]);
    }
  }

  unauthorised(conn, req) {
    this.log(`conn ${conn.id}: ${req.method} before login`);
    this.reply(conn, this.message(req.id ?? null,
      { result: null, error: { code: -32000, message: 'Unauthorized' } }));
  }

  getWork(conn, req) {
    if (!conn.loggedIn) return this.unauthorised(conn, req);
    this.emit(conn, [this.workMessage(req.id ?? null, this.source.current())]);
  }

  async submitWork(conn, req) {
    if (!conn.loggedIn) return this.unauthorised(conn, req);
    const id = req.id ?? null;
    const [nonce, header, mix] = Array.isArray(req.params) ? req.params : [];
    const { verdict, detail } = await this.judge(nonce, header, mix);
    this.counts[`shares_${verdict}`]++;
    const mode = this.opts.answer;
    const accepted = mode === 'true' || (mode === 'auto' && verdict === 'valid');
    this.log(`share conn=${conn.id} worker=${JSON.stringify(conn.worker)} id=${JSON.stringify(id)} ` +
      `nonce=${JSON.stringify(nonce)} header=${JSON.stringify(header)} mix=${JSON.stringify(mix)} ` +
      `verdict=${verdict} (${detail}) answer=${mode === 'none' ? 'none' : accepted}`);
    if (mode === 'none') return;
    const sent = this.reply(conn, accepted
      ? this.message(id, { result: true })
      : this.refusal(id, -32005, `${verdict} share: ${detail}`));
    if (sent) this.counts[accepted ? 'answers_true' : 'answers_false']++;
  }

  async judge(nonce, header, mix) {
    if (!isHexText(nonce, 16) || !isHexText(header, 64) || !isHexText(mix, 64)) {
      return { verdict: 'invalid', detail: 'malformed parameters' };
    }
    const work = this.source.find(header);
    if (!work) return { verdict: 'stale', detail: 'header not among recent work' };
    const key = (header + nonce).toLowerCase();
    if (this.seen.has(key)) return { verdict: 'duplicate', detail: 'header and nonce seen before' };
    this.seen.add(key);
    if (this.seen.size > MAX_SEEN_SHARES) this.seen.delete(this.seen.values().next().value);
    if (work.epoch < 0) return { verdict: 'invalid', detail: 'work of an unknown seed' };
    try {
      const out = await this.verifier.check({
        epoch: work.epoch, header, nonce, mix, boundary: work.boundary,
      });
      return { verdict: out.valid ? 'valid' : 'invalid', detail: `${out.reason}, result ${out.result}` };
    } catch (err) {
      return { verdict: 'invalid', detail: `verification failed: ${err.message}` };
    }
  }

  // ---- control ----

  // Sends work with id 0 to every logged-in connection. Without overrides the work is new;
  // overrides (wire texts) make a one-off package: header, seed, boundary, block (null omits
  // it), epoch, result (the whole result array as given), jsonrpc (false omits it).
  push(overrides) {
    let work;
    if (Object.keys(overrides).every((k) => k === 'jsonrpc')) {
      work = this.source.next();
    } else {
      work = this.oneOffWork(overrides);
      if (isHexText(work.header, 64)) this.source.add(work);
    }
    let n = 0;
    for (const conn of this.conns) {
      if (conn.loggedIn && this.emit(conn, [this.workMessage(0, work, overrides.jsonrpc ?? this.opts.jsonrpc)])) n++;
    }
    this.log(`push ${work.header} block ${work.block} to ${n} connection(s)`);
    return n;
  }

  // Error text for a push body that cannot be sent, or ''.
  checkPush(o) {
    for (const key of Object.keys(o)) {
      if (!['header', 'seed', 'boundary', 'block', 'epoch', 'result', 'jsonrpc'].includes(key)) return `unknown member ${key}`;
    }
    for (const key of ['header', 'seed', 'boundary']) {
      if (o[key] !== undefined && !(typeof o[key] === 'string' && o[key].length <= 4096)) return `${key} must be a text of at most 4096 characters`;
    }
    if (o.block !== undefined && o.block !== null && typeof o.block !== 'string') return 'block must be a text or null';
    if (o.epoch !== undefined && !(Number.isInteger(o.epoch) && o.epoch >= 0 && o.epoch <= MAX_EPOCH)) return `epoch must be 0..${MAX_EPOCH}`;
    if (o.result !== undefined && !Array.isArray(o.result)) return 'result must be an array';
    if (o.jsonrpc !== undefined && typeof o.jsonrpc !== 'boolean') return 'jsonrpc must be true or false';
    return '';
  }

  oneOffWork(o) {
    if (Array.isArray(o.result)) {
      const [header, seed, boundary] = o.result;
      return {
        wire: o.result, header: String(header), seed: String(seed),
        boundary: parseBoundary(boundary), epoch: isHexText(seed, 64) ? epochOfSeed(seed) : -1,
        block: null,
      };
    }
    const epoch = Number.isInteger(o.epoch) ? o.epoch : this.source.epoch;
    const seed = typeof o.seed === 'string' ? o.seed : seedOf(epoch);
    const work = {
      header: typeof o.header === 'string' ? o.header : toHex(randomBytes(32)),
      seed,
      boundary: typeof o.boundary === 'string' ? parseBoundary(o.boundary) : this.source.boundary,
      epoch: isHexText(seed, 64) ? epochOfSeed(seed) : -1,
      block: epoch * EPOCH_LENGTH + 1,
    };
    if (typeof o.boundary === 'string') work.boundaryText = o.boundary;
    if (o.block === null) work.block = null;
    else if (typeof o.block === 'string') work.blockText = o.block;
    if (work.blockText !== undefined) {
      work.wire = [work.header, work.seed, this.boundaryText(work), work.blockText];
    }
    return work;
  }

  sendRaw(pieces, delayMs) {
    let n = 0;
    for (const conn of this.conns) {
      if (conn.closed) continue;
      this.writeRaw(conn, pieces, delayMs);
      n++;
    }
    return n;
  }

  // Run-time changes: answer, silent, push_interval, difficulty, epoch. A new difficulty or
  // epoch is pushed at once. Returns an error text or ''.
  configure(c) {
    if (c.answer !== undefined && !ANSWER_MODES.includes(c.answer)) return `answer must be one of ${ANSWER_MODES.join(', ')}`;
    if (c.silent !== undefined && typeof c.silent !== 'boolean') return 'silent must be true or false';
    if (c.push_interval !== undefined && !(typeof c.push_interval === 'number' && c.push_interval >= 0 && c.push_interval <= 86400)) return 'push_interval must be 0..86400 seconds';
    if (c.epoch !== undefined && !(Number.isInteger(c.epoch) && c.epoch >= 0 && c.epoch <= MAX_EPOCH)) return `epoch must be 0..${MAX_EPOCH}`;
    let difficulty;
    if (c.difficulty !== undefined) {
      difficulty = typeof c.difficulty === 'string' && /^[0-9]{1,78}$/.test(c.difficulty) ? BigInt(c.difficulty) : 0n;
      if (difficulty < 1n || difficulty >= 1n << 256n) return 'difficulty must be a decimal text 1 .. 2^256-1';
    }
    if (c.answer !== undefined) this.opts.answer = c.answer;
    if (c.silent !== undefined) this.opts.silent = c.silent;
    if (c.push_interval !== undefined) {
      this.opts.pushInterval = c.push_interval;
      this.schedulePushes();
    }
    if (difficulty !== undefined) this.source.setDifficulty(difficulty);
    if (c.epoch !== undefined) {
      this.source.setEpoch(c.epoch);
      this.prepareEpoch(c.epoch);
    }
    this.log(`configured ${JSON.stringify(c)}`);
    if (difficulty !== undefined || c.epoch !== undefined) this.push({});
    return '';
  }
}

function chunk(text, size) {
  const pieces = [];
  for (let i = 0; i < text.length; i += size) pieces.push(text.slice(i, i + size));
  return pieces;
}

function parseBoundary(text) {
  return typeof text === 'string' && /^0x[0-9a-fA-F]{1,64}$/.test(text) ? BigInt(text) : 0n;
}
