'use strict';
// Shared pieces of devservice's tests: an in-process service with a settable clock, RPC and
// control calls, and a bare protocol-1.0.0 WebSocket client like the agent's.

const http = require('node:http');
const path = require('node:path');
const WebSocket = require('ws');

const { start, DEFAULT_APIKEY } = require(path.join(__dirname, '..', 'lib', 'server'));

async function startService(opts = {}) {
  const clock = { t: Date.parse('2026-01-01T00:00:00Z') };
  const s = await start({ port: 0, now: () => clock.t, ...opts });
  s.clock = clock;
  return s;
}

function rpcHeaders(key = DEFAULT_APIKEY) {
  return { apikey: key, Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' };
}

// POSTs body (an object, or a text sent as is) to the function; resolves {status, body}.
// One in-process service for a test file, reset before each test; given to set once started.
function useService(test, set) {
  let s;
  test.before(async () => {
    s = await startService();
    set(s);
  });
  test.after(() => s.close());
  test.beforeEach(async () => {
    await dev(s, '/_dev/reset', {});
  });
}

async function rpc(s, fn, body, headers = rpcHeaders()) {
  const r = await fetch(`${s.url}/rest/v1/rpc/${fn}`, {
    method: 'POST',
    headers,
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch (_) {
    json = undefined;
  }
  return { status: r.status, body: json, text };
}

async function dev(s, route, body) {
  const r = await fetch(`${s.url}${route}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json() };
}

// Links a device code and returns it as the token.
async function link(s, dc, name = 'Mac') {
  const r = await rpc(s, 'machine_pair_start', { p_agent_version: '1', p_device_code: dc, p_name: name, p_specs: {} });
  await dev(s, '/_dev/confirm', { code: r.body.user_code });
  return dc;
}

// A bare Phoenix client over protocol 1.0.0 (or 2.0.0 text frames), recording every frame.
class Peer {
  static async open(s, { vsn = '1.0.0', apikey = DEFAULT_APIKEY } = {}) {
    const p = new Peer();
    p.vsn = vsn;
    p.frames = [];
    p.waiters = [];
    p.ws = new WebSocket(`ws://127.0.0.1:${s.port}/realtime/v1/websocket?apikey=${encodeURIComponent(apikey)}&vsn=${vsn}`);
    p.ws.on('message', (data, isBinary) => {
      const f = isBinary ? { binary: Buffer.from(data) } : p.parse(data.toString('utf8'));
      p.frames.push(f);
      p.waiters = p.waiters.filter((w) => !w(f));
    });
    p.closed = new Promise((resolve) => p.ws.on('close', (code) => resolve(code)));
    await new Promise((resolve, reject) => {
      p.ws.once('open', resolve);
      p.ws.once('error', reject);
    });
    return p;
  }

  parse(text) {
    const v = JSON.parse(text);
    if (this.vsn === '2.0.0') {
      const [join_ref, ref, topic, event, payload] = v;
      return { join_ref, ref, topic, event, payload, text };
    }
    return { ...v, text };
  }

  send(frame) {
    if (this.vsn === '2.0.0') {
      this.ws.send(JSON.stringify([frame.join_ref ?? null, frame.ref ?? null, frame.topic, frame.event, frame.payload]));
    } else {
      this.ws.send(JSON.stringify(frame));
    }
  }

  // The first frame (already received or still to come) for which pred holds.
  next(pred, ms = 2000) {
    const have = this.frames.find(pred);
    if (have) return Promise.resolve(have);
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no such frame in time')), ms);
      this.waiters.push((f) => {
        if (!pred(f)) return false;
        clearTimeout(t);
        resolve(f);
        return true;
      });
    });
  }

  // Whether a frame for which pred holds arrives within ms.
  async none(pred, ms = 200) {
    try {
      await this.next(pred, ms);
      return false;
    } catch (_) {
      return true;
    }
  }

  // Joins as the agent does: ref "1", join_ref "1" unless given.
  async join(channel, { self = false, ack = false, ref = '1', accessToken = DEFAULT_APIKEY } = {}) {
    const topic = `realtime:${channel}`;
    const payload = { config: { broadcast: { ack, self }, postgres_changes: [], presence: { key: '' }, private: false } };
    if (accessToken !== null) payload.access_token = accessToken;
    this.send({ topic, event: 'phx_join', payload, ref, join_ref: ref });
    return this.next((f) => f.event === 'phx_reply' && f.ref === ref && f.topic === topic);
  }

  close() {
    this.ws.terminate();
  }
}

// A request with the headers exactly as given (fetch would not send another Host or Origin);
// resolves {status, text, headers}.
function raw(s, method, p, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: s.port, method, path: p, headers }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text, headers: res.headers }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

module.exports = { startService, useService, rpc, rpcHeaders, dev, raw, link, Peer, sleep, DEFAULT_APIKEY };
