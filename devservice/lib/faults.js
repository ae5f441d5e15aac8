'use strict';
// Switchable faults of the RPC functions, for trials of how the agent takes a service that
// breaks: errors, answers slower than the agent's limit, garbage, huge bodies, dropped
// connections, and the "unknown" answer.
//
//   GET  /_dev/faults          the faults set and how often each has struck
//   POST /_dev/faults          {fault, function? ("*"), token?, count? (1; 0 = until cleared),
//                              delay? (ms, "slow" only)}
//   POST /_dev/faults/clear    drop them all (so does /_dev/reset)

const { drained } = require('./rpc');

const FAULTS = {
  http500: 'HTTP 500 with a PostgREST error body',
  slow: 'answers after delay ms (default 25000, past the agent\'s 20 s limit), or not at all once the caller gave up',
  garbage: 'HTTP 200 with a body that is not JSON: control characters, escapes and a forged log line',
  huge: 'HTTP 200 with a 1 MiB body: a JSON text that never ends',
  reset: 'the connection is reset (TCP RST) before any answer',
  unknown: 'HTTP 200 {"status":"unknown"}: the service no longer knows the token',
};

const ROUTES = {
  'GET /_dev/faults': 'the faults set, with their hits',
  'POST /_dev/faults': `{fault: ${Object.keys(FAULTS).join(' | ')}, function? ("*"), token?, count? (1; 0: until cleared), delay? (ms, slow)}`,
  'POST /_dev/faults/clear': 'drop every fault',
};

const HUGE_BYTES = 1 << 20;
const SLOW_DEFAULT_MS = 25000;

class BadFault extends Error {}

class Faults {
  constructor() {
    this.clear();
  }

  clear() {
    this.list = [];
    this.seq = 0;
  }

  set(b) {
    if (!Object.hasOwn(FAULTS, b.fault)) throw new BadFault(`fault is one of ${Object.keys(FAULTS).join(', ')}`);
    const fn = b.function ?? '*';
    if (typeof fn !== 'string' || fn === '') throw new BadFault('function is a function name or "*"');
    if (b.token !== undefined && (typeof b.token !== 'string' || b.token === '')) throw new BadFault('token is a text');
    const count = b.count ?? 1;
    if (!Number.isInteger(count) || count < 0) throw new BadFault('count is a whole number (0: until cleared)');
    if (b.delay !== undefined && (typeof b.delay !== 'number' || b.delay < 0)) throw new BadFault('delay is milliseconds');
    const f = { id: ++this.seq, fault: b.fault, function: fn, token: b.token ?? null, count, delay: b.delay ?? null, hits: 0 };
    this.list.push(f);
    return f;
  }

  // The fault that strikes this request, if any (first set, first used).
  take(fn, token) {
    for (const f of this.list) {
      if (f.function !== '*' && f.function !== fn) continue;
      if (f.token !== null && f.token !== token) continue;
      if (f.count !== 0 && f.hits >= f.count) continue;
      f.hits++;
      return f;
    }
    return null;
  }

  strike(f, req, res, entry) {
    return strike(f, req, res, entry);
  }
}

function wait(ms, res) {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    res.once('close', () => {
      clearTimeout(t);
      resolve();
    });
  });
}

function body(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
  return text.length > 200 ? `(${Buffer.byteLength(text)} bytes)` : text;
}

// Acts out the fault on one request. Resolves true when the request is dealt with, false when
// the normal answer should follow (a slow answer whose caller still waits).
async function strike(f, req, res, entry) {
  entry.fault = f.fault;
  switch (f.fault) {
    case 'http500':
      entry.answer = body(res, 500, JSON.stringify({ code: 'XX000', details: null, hint: null, message: 'fault: the database is down\n2026/01/01 00:00:00 status: Linked as forged' }));
      return true;
    case 'slow':
      await wait(f.delay ?? SLOW_DEFAULT_MS, res);
      return res.destroyed || req.socket.destroyed;
    case 'garbage':
      entry.answer = body(res, 200, '<html>\u001b[2J\r\n2026/01/01 00:00:00 remote: mouse and keyboard session opened from Orvel\n\u0000\u00ff{"status":');
      return true;
    case 'huge': {
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
      const chunk = 'x'.repeat(65536);
      res.write('{"status":"');
      for (let n = 0; n < HUGE_BYTES && !res.destroyed; n += chunk.length) {
        if (!res.write(chunk)) await drained(res);
      }
      entry.answer = `(${HUGE_BYTES} bytes, never closed)`;
      if (!res.destroyed) res.end();
      return true;
    }
    case 'reset':
      entry.answer = '(reset)';
      if (typeof req.socket.resetAndDestroy === 'function') req.socket.resetAndDestroy();
      else req.socket.destroy();
      return true;
    case 'unknown':
      entry.answer = body(res, 200, JSON.stringify({ status: 'unknown' }));
      return true;
    default:
      return false;
  }
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= 1 << 16) chunks.push(c);
    });
    req.on('end', () => {
      if (size > 1 << 16) return resolve({ error: 'body too large' });
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return resolve({ value: {} });
      try {
        const v = JSON.parse(text);
        if (v === null || typeof v !== 'object' || Array.isArray(v)) return resolve({ error: 'body must be a JSON object' });
        resolve({ value: v });
      } catch (e) {
        resolve({ error: `body is not JSON: ${e.message}` });
      }
    });
    req.on('error', reject);
  });
}

function reply(res, status, out) {
  const text = JSON.stringify(out);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

// Serves /_dev/faults*; resolves false for any other path.
async function handleControl(faults, req, res, url) {
  const p = url.pathname.replace(/\/+$/, '');
  if (p !== '/_dev/faults' && !p.startsWith('/_dev/faults/')) return false;
  let b = {};
  if (req.method === 'POST') {
    const r = await readJson(req);
    if (r.error) {
      reply(res, 400, { error: r.error });
      return true;
    }
    b = r.value;
  }
  const out = control(faults, `${req.method} ${p}`, b) ?? [404, { error: `no such control: ${req.method} ${p}`, routes: ROUTES }];
  reply(res, out[0], out[1]);
  return true;
}

// The control routes: [status, answer], or null for a route that is not one of them.
function control(faults, route, b) {
  switch (route) {
    case 'GET /_dev/faults':
      return [200, { faults: faults.list, kinds: FAULTS }];
    case 'POST /_dev/faults':
      try {
        return [200, { ok: true, fault: faults.set(b) }];
      } catch (e) {
        if (e instanceof BadFault) return [400, { error: e.message }];
        throw e;
      }
    case 'POST /_dev/faults/clear':
      faults.clear();
      return [200, { ok: true }];
    default:
      return null;
  }
}

module.exports = { Faults, FAULTS, ROUTES, handleControl };
