// Work arithmetic, line splitting and the command line, without sockets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LineSplitter } from '../src/lines.js';
import { WorkSource, boundaryOf, epochOfSeed, hex256, seedOf, stripZeros } from '../src/work.js';
import { parseArgs } from '../src/cli.js';
import { vectors } from './helpers.js';

test('seed hashes match the independent reference for every listed epoch', () => {
  const { epochs } = vectors();
  assert.ok(epochs.length >= 5);
  for (const { epoch, seed } of epochs) {
    assert.equal(seedOf(epoch), seed, `epoch ${epoch}`);
    assert.equal(epochOfSeed(seed.toUpperCase().replace('0X', '0x')), epoch);
  }
  assert.equal(epochOfSeed('0x' + 'ab'.repeat(32)), -1);
});

test('boundary is floor((2^256-1)/difficulty), full width or stripped', () => {
  const cases = [
    [1n, '0x' + 'f'.repeat(64), '0x' + 'f'.repeat(64)],
    [2n, '0x7' + 'f'.repeat(63), '0x7' + 'f'.repeat(63)],
    [1n << 32n, '0x00000000' + 'f'.repeat(56), '0x' + 'f'.repeat(56)],
    [1000n, '0x004189374bc6a7ef9db22d0e5604189374bc6a7ef9db22d0e5604189374bc6a7',
      '0x4189374bc6a7ef9db22d0e5604189374bc6a7ef9db22d0e5604189374bc6a7'],
    [(1n << 256n) - 1n, '0x' + '0'.repeat(63) + '1', '0x1'],
  ];
  for (const [difficulty, full, stripped] of cases) {
    assert.equal(hex256(boundaryOf(difficulty)), full, `difficulty ${difficulty}`);
    assert.equal(stripZeros(full), stripped);
  }
});

test('generated work stays in its epoch and recent work is bounded', () => {
  const source = new WorkSource({ epoch: 2, difficulty: 5n, keep: 3 });
  const sent = [];
  for (let i = 0; i < 30005; i++) sent.push(source.next());
  for (const w of sent.slice(-10)) {
    assert.ok(w.block >= 60000 && w.block < 90000, `block ${w.block}`);
    assert.equal(w.seed, seedOf(2));
    assert.match(w.header, /^0x[0-9a-f]{64}$/);
  }
  assert.equal(source.find(sent.at(-1).header.toUpperCase().replace('0X', '0x')), sent.at(-1));
  assert.equal(source.find(sent.at(-3).header), sent.at(-3));
  assert.equal(source.find(sent.at(-4).header), undefined);
});

function split(chunks, maxLine = 20) {
  const lines = [];
  const long = [];
  const splitter = new LineSplitter({ maxLine, onLine: (l) => lines.push(l), onLong: (n) => long.push(n) });
  for (const c of chunks) splitter.push(Buffer.from(c));
  return { lines, long: long.length };
}

test('line splitting: joined, split, CR LF, blank and overlong lines', () => {
  const cases = [
    { name: 'two in one chunk', chunks: ['{"a":1}\n\n{"b":2}\n\n'], lines: ['{"a":1}', '{"b":2}'] },
    { name: 'one over three chunks', chunks: ['{"a"', ':1', '}\n'], lines: ['{"a":1}'] },
    { name: 'CR LF and blanks', chunks: ['x\r\n\r\n  \n\ny\r', '\n'], lines: ['x', 'y'] },
    { name: 'partial kept', chunks: ['abc'], lines: [] },
    { name: 'overlong in one chunk, then a good line', chunks: ['a'.repeat(30) + '\nok\n'], lines: ['ok'], long: 1 },
    { name: 'overlong across chunks, resumes after its end', chunks: ['b'.repeat(15), 'b'.repeat(15), 'b'.repeat(40), 'bb\nok\n'], lines: ['ok'], long: 1 },
    { name: 'exactly the limit, CR and LF apart', chunks: ['c'.repeat(20) + '\r', '\n'], lines: ['c'.repeat(20)] },
    { name: 'one over the limit', chunks: ['d'.repeat(21) + '\n'], lines: [], long: 1 },
  ];
  for (const c of cases) {
    const got = split(c.chunks);
    assert.deepEqual(got.lines, c.lines, c.name);
    assert.equal(got.long, c.long ?? 0, c.name);
  }
});

test('command line: values are checked and defaults hold', () => {
  const good = parseArgs(['--port', '0', '--stats-port', '0', '--difficulty', '123456789012345678901234567890',
    '--epoch', '2047', '--push-interval', '0.5', '--no-jsonrpc', '--answer', 'false', '--split', '7']);
  assert.equal(good.error, undefined);
  assert.equal(good.opts.difficulty, 123456789012345678901234567890n);
  assert.equal(good.opts.epoch, 2047);
  assert.equal(good.opts.pushInterval, 0.5);
  assert.equal(good.opts.jsonrpc, false);
  assert.equal(good.opts.blockNumber, true);
  assert.equal(good.opts.answer, 'false');
  assert.equal(good.opts.split, 7);
  const bad = [
    ['--port', '65536'], ['--port', '-1'], ['--difficulty', '0'], ['--difficulty', '1e5'],
    ['--difficulty', (1n << 256n).toString()], ['--epoch', '2048'], ['--answer', 'maybe'],
    ['--split', '0'], ['--push-interval'], ['--frobnicate'], ['--port', '5', '--stats-port', '5'],
  ];
  for (const args of bad) assert.ok(parseArgs(args).error, args.join(' '));
  assert.ok(parseArgs(['--help']).help);
});
