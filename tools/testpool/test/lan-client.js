#!/usr/bin/env node
// A minimal pool client for the LAN test, run inside a simulated board: connects to HOST:PORT
// (retrying while the pool starts), logs in, asks for work, waits for a push and sends one
// malformed share. Prints what it got; exit status 0 when every step was answered.
import net from 'node:net';

const [host, port] = process.argv.slice(2);
const deadline = Date.now() + 20000;
setTimeout(() => {
  console.error('lan-client: timed out');
  process.exit(1);
}, 25000).unref();

function connect() {
  return new Promise((resolve) => {
    const socket = net.connect(Number(port), host);
    socket.once('connect', () => resolve(socket));
    socket.once('error', (err) => {
      if (Date.now() > deadline) {
        console.error(`lan-client: cannot connect to ${host}:${port}: ${err.message}`);
        process.exit(1);
      }
      setTimeout(() => connect().then(resolve), 200);
    });
  });
}

const socket = await connect();
const got = [];
let partial = '';
let waiting = null;
socket.on('data', (d) => {
  const parts = (partial + d).split('\n');
  partial = parts.pop();
  for (const line of parts) if (line.trim()) got.push(JSON.parse(line));
  if (waiting) waiting();
});
const send = (obj) => socket.write(JSON.stringify(obj) + '\n\n');
const expect = (what, match) => new Promise((resolve) => {
  const check = () => {
    const m = got.find(match);
    if (m) {
      console.log(`${what}: ${JSON.stringify(m)}`);
      waiting = null;
      resolve(m);
    }
  };
  waiting = check;
  check();
});

send({ id: 1, method: 'eth_submitLogin', params: ['lanaccount', 'x'], worker: 'board' });
if ((await expect('login', (m) => m.id === 1)).result !== true) process.exit(1);
send({ id: 2, method: 'eth_getWork', params: [] });
const work = await expect('work', (m) => m.id === 2);
await expect('push', (m) => m.id === 0);
send({ id: 40, method: 'eth_submitWork', params: ['0x00', work.result[0], work.result[0]], worker: 'board' });
if ((await expect('share answer', (m) => m.id === 40)).result !== false) process.exit(1);
socket.destroy();
