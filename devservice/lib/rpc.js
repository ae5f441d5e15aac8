'use strict';
// POST /rest/v1/rpc/<function>: the gateway's key check, PostgREST's errors, the seven functions.

const { FUNCTIONS } = require('./store');

function pgError(code, message, details = null, hint = null) {
  return { code, details, hint, message };
}

function noFunction(fn, names) {
  const list = names.join(', ');
  return pgError(
    'PGRST202',
    `Could not find the function public.${fn}(${list}) in the schema cache`,
    `Searched for the function public.${fn} with parameter${names.length === 1 ? '' : 's'} ${list} or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.`,
    null,
  );
}

// Reads the whole request body up to limit bytes; null when it is larger.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (c) => {
      if (over) return;
      size += c.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(over ? null : Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sleep(ms, res) {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    res.once('close', () => {
      clearTimeout(t);
      resolve();
    });
  });
}

// Writes a JSON object padded with a "pad" text to exactly size bytes (or a little more when
// size is too small to hold the object), in chunks, waiting whenever the socket is full.
async function writePadded(res, head, size) {
  const prefix = JSON.stringify(head).slice(0, -1) + (Object.keys(head).length ? ',' : '') + '"pad":"';
  const suffix = '"}';
  let left = Math.max(0, size - prefix.length - suffix.length);
  const chunk = 'x'.repeat(65536);
  if (!res.write(prefix)) await drained(res);
  while (left > 0 && !res.destroyed) {
    const n = Math.min(left, chunk.length);
    left -= n;
    if (!res.write(n === chunk.length ? chunk : chunk.slice(0, n))) await drained(res);
  }
  if (!res.destroyed) res.end(suffix);
}

function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
  return text;
}

// Handles one RPC request; entry is the request's record, filled in here.
async function handleRpc(ctx, req, res, fn, entry) {
  const { store, apikey, maxBody } = ctx;

  const key = req.headers['apikey'];
  if (key === undefined || key === '') {
    entry.answer = send(res, 401, { message: 'No API key found in request' });
    return;
  }
  if (key !== apikey || req.headers['authorization'] !== `Bearer ${apikey}`) {
    entry.answer = send(res, 401, { message: 'Invalid API key' });
    return;
  }
  if (req.method !== 'POST') {
    entry.answer = send(res, 405, pgError('PGRST117', `Unsupported HTTP method: ${req.method}`));
    return;
  }

  const body = await readBody(req, maxBody);
  entry.body = body;
  if (body === null) {
    entry.answer = send(res, 413, pgError('PGRST413', 'Payload Too Large', `The request body is larger than ${maxBody} bytes.`));
    return;
  }

  const def = FUNCTIONS[fn];
  let args;
  try {
    args = body === '' ? undefined : JSON.parse(body);
  } catch (_) {
    args = undefined;
  }
  if (args === null || typeof args !== 'object' || Array.isArray(args)) {
    entry.answer = send(res, 400, pgError('PGRST102', 'Empty or invalid json'));
    return;
  }
  const names = Object.keys(args).sort();
  if (!def) {
    entry.answer = send(res, 404, noFunction(fn, names));
    return;
  }
  // PostgREST picks a function by the names of the arguments: a missing required one or an
  // extra one matches no function.
  const missing = def.params.filter((p) => !def.optional.includes(p) && !(p in args));
  const extra = names.filter((n) => !def.params.includes(n));
  if (missing.length > 0 || extra.length > 0) {
    entry.answer = send(res, 404, noFunction(fn, names));
    return;
  }

  const token = args.p_token ?? args.p_device_code;
  entry.token = typeof token === 'string' ? token : null;

  // A switched-on fault comes before any scripted answer.
  const fault = ctx.faults ? ctx.faults.take(fn, entry.token) : null;
  if (fault && (await ctx.faults.strike(fault, req, res, entry))) return;

  const scripted = store.nextScripted(fn);
  entry.scripted = scripted;
  if (scripted && scripted.delay > 0) {
    await sleep(scripted.delay, res);
    if (res.destroyed || req.socket.destroyed) return;
  }

  const hasBody = scripted && (scripted.body !== undefined || scripted.bodySize !== undefined || scripted.http !== undefined);
  if (hasBody) {
    const status = scripted.http ?? 200;
    if (scripted.bodySize !== undefined) {
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      const head = scripted.body && typeof scripted.body === 'object' ? scripted.body : { status: 'ok' };
      entry.answer = `(${scripted.bodySize} bytes)`;
      await writePadded(res, head, scripted.bodySize);
      return;
    }
    const b = scripted.body === undefined ? '' : scripted.body;
    entry.answer = send(res, status, typeof b === 'string' ? b : JSON.stringify(b));
    return;
  }

  let answer;
  if (scripted && scripted.status !== undefined) {
    answer = { status: scripted.status };
  } else {
    answer = store.call(fn, args);
  }
  if (scripted && scripted.interval !== undefined) answer.interval = scripted.interval;
  if (scripted && scripted.extra && typeof scripted.extra === 'object') Object.assign(answer, scripted.extra);
  entry.answer = send(res, 200, answer);

  const m = entry.token ? store.machines.get(entry.token) : undefined;
  if (m) {
    m.requests.push(entry);
    if (m.requests.length > 1000) m.requests.splice(0, m.requests.length - 1000);
  }
}

module.exports = { handleRpc, pgError, readBody, send, drained };
