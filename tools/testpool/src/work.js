// Work packages: seed hash of an epoch, share boundary from a difficulty, random header
// hashes, block numbers inside the epoch, and the list of recent work that shares may answer.
import { randomBytes } from 'node:crypto';
import { keccak256 } from 'ethereum-cryptography/keccak.js';

export const EPOCH_LENGTH = 30000;
export const MAX_EPOCH = 2047;
export const MAX_UINT256 = (1n << 256n) - 1n;

export function toHex(bytes) {
  return '0x' + Buffer.from(bytes).toString('hex');
}

export function fromHex(text) {
  return new Uint8Array(Buffer.from(text.slice(2), 'hex'));
}

// "0x" and exactly `digits` hex digits (either case).
export function isHexText(text, digits) {
  return typeof text === 'string' && text.length === 2 + digits &&
    /^0x[0-9a-fA-F]+$/.test(text);
}

export function hex256(value) {
  return '0x' + value.toString(16).padStart(64, '0');
}

// The same number without leading zero digits ("0x0" for zero).
export function stripZeros(text) {
  const digits = text.slice(2).replace(/^0+/, '');
  return '0x' + (digits === '' ? '0' : digits);
}

// Decimal text 1 .. 2^256-1, or null.
export function parseDifficulty(text) {
  if (typeof text !== 'string' || !/^[0-9]{1,78}$/.test(text)) return null;
  const value = BigInt(text);
  return value >= 1n && value <= MAX_UINT256 ? value : null;
}

export function boundaryOf(difficulty) {
  return MAX_UINT256 / difficulty;
}

const seedCache = new Map([[0, new Uint8Array(32)]]);

// Keccak-256 applied `epoch` times to 32 zero bytes.
export function seedOf(epoch) {
  let known = 0;
  for (const e of seedCache.keys()) if (e <= epoch && e > known) known = e;
  let seed = seedCache.get(known);
  for (let e = known + 1; e <= epoch; e++) {
    seed = keccak256(seed);
    seedCache.set(e, seed);
  }
  return toHex(seed);
}

// Epoch of a seed hash among the epochs whose seed was computed, or -1.
export function epochOfSeed(seedText) {
  const wanted = seedText.toLowerCase();
  for (const [epoch, seed] of seedCache) if (toHex(seed) === wanted) return epoch;
  return -1;
}

// Generates work for one epoch and remembers the last `keep` packages sent.
export class WorkSource {
  constructor({ epoch, difficulty, keep = 8 }) {
    this.keep = keep;
    this.recent = [];
    this.setDifficulty(difficulty);
    this.setEpoch(epoch);
  }

  setDifficulty(difficulty) {
    this.difficulty = difficulty;
    this.boundary = boundaryOf(difficulty);
  }

  setEpoch(epoch) {
    this.epoch = epoch;
    this.seed = seedOf(epoch);
    this.block = epoch * EPOCH_LENGTH + Math.floor(Math.random() * (EPOCH_LENGTH / 2));
  }

  // A fresh package: new random header, next block of the epoch.
  next() {
    const first = this.epoch * EPOCH_LENGTH;
    this.block = first + ((this.block + 1 - first) % EPOCH_LENGTH);
    return this.add({
      header: toHex(randomBytes(32)),
      seed: this.seed,
      boundary: this.boundary,
      block: this.block,
      epoch: this.epoch,
    });
  }

  // Adds a package given in full (header/seed/boundary texts may be anything the caller
  // wants on the wire; verification uses the parsed values).
  add(work) {
    this.recent = this.recent.filter((w) => w.header !== work.header);
    this.recent.push(work);
    if (this.recent.length > this.keep) this.recent.shift();
    return work;
  }

  current() {
    return this.recent[this.recent.length - 1];
  }

  find(headerText) {
    const wanted = headerText.toLowerCase();
    return this.recent.find((w) => w.header.toLowerCase() === wanted);
  }
}
