// HTTP face of the pool on the stats port: GET /stats and the control requests.
import http from 'node:http';

const MAX_BODY = 1 << 20;

function answer(res, code, body) {
  const text = JSON.stringify(body) + '\n';
  res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const pieces = [];
    let size = 0;
    req.on('data', (piece) => {
      size += piece.length;
      if (size <= MAX_BODY) pieces.push(piece);
    });
    req.on('end', () => resolve(size > MAX_BODY ? null : Buffer.concat(pieces).toString('utf8')));
    req.on('error', () => resolve(null));
  });
}

// Body as a JSON object ({} when empty), or an error text.
async function jsonBody(req) {
  const text = await readBody(req);
  if (text === null) return { error: `body larger than ${MAX_BODY} bytes or unreadable` };
  if (text.trim() === '') return { body: {} };
  try {
    const body = JSON.parse(text);
    if (body === null || typeof body !== 'object' || Array.isArray(body)) return { error: 'body must be a JSON object' };
    return { body };
  } catch {
    return { error: 'body is not JSON' };
  }
}

export function startControl(pool, { host, port, onQuit }) {
  const routes = {
    'GET /stats': () => [200, pool.stats()],
    'POST /push': (b) => {
      const error = pool.checkPush(b);
      return error ? [400, { error }] : [200, { sent: pool.push(b) }];
    },
    'POST /send': (b) => {
      const pieces = typeof b.data === 'string' ? [b.data] : b.chunks;
      if (!Array.isArray(pieces) || pieces.length === 0 || !pieces.every((p) => typeof p === 'string')) {
        return [400, { error: 'need "data" text or a non-empty "chunks" array of texts' }];
      }
      const delay = Number.isInteger(b.delay_ms) && b.delay_ms >= 0 && b.delay_ms <= 60000 ? b.delay_ms : 50;
      return [200, { sent: pool.sendRaw(pieces, delay) }];
    },
    'POST /close': () => [200, { closed: pool.closeAll() }],
    'POST /config': (b) => {
      const error = pool.configure(b);
      return error ? [400, { error }] : [200, pool.stats()];
    },
    'POST /quit': () => {
      setImmediate(onQuit);
      return [200, { quitting: true }];
    },
  };
  const server = http.createServer(async (req, res) => {
    const route = routes[`${req.method} ${req.url.split('?')[0]}`];
    if (!route) {
      answer(res, 404, { error: `no such request: ${req.method} ${req.url}` });
      return;
    }
    const { body, error } = await jsonBody(req);
    if (error) {
      answer(res, 400, { error });
      return;
    }
    const [code, reply] = route(body);
    answer(res, code, reply);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}
