'use strict';
// The test-control API under /_dev/ (JSON in, JSON out).

const { Relay } = require('./realtime');
const { batch } = require('./sign');
const { readBody, send } = require('./rpc');

const ROUTES = {
  'GET /_dev/': 'this list',
  'POST /_dev/reset': 'forget everything: machines, requests, scripts, realtime connections and modes',
  'POST /_dev/confirm': '{code, name?}: confirm a user code as the owner does (name replaces the machine name)',
  'POST /_dev/expire': '{code}: make a pending user code run out now',
  'GET /_dev/machines': '?keys=1: every machine with all it sent (reports, repos, sessions, commands, requests); live session keys only with keys=1',
  'GET /_dev/requests': '?function=&since=SEQ: every RPC request with raw headers and body, and the answer',
  'POST /_dev/commands': '{device_code? | machine_id?, kind, args?, id?}: queue a command (the only paired machine when none is named)',
  'POST /_dev/samples': '{device_code? | machine_id?, samples: [{at (ISO) | ago (seconds), sample}]}: reports with past times, as if sent then',
  'POST /_dev/script': '{function (or "*"), answers: [answer...] | one answer inline, repeat?}: the next answers; answer = {status?, interval?, http?, body?, bodySize?, delay? (ms), extra?}',
  'POST /_dev/script/clear': '{function?}: drop scripted answers',
  'GET /_dev/realtime': 'open and recently closed realtime connections with their topics and received frames',
  'POST /_dev/realtime/joins': '{mode: "ok" | "ignore" | "refuse", reason?}: how joins are answered',
  'POST /_dev/realtime/close': '{channel | topic}: phx_close to the members of the channel',
  'POST /_dev/realtime/error': '{channel | topic}: phx_error to the members of the channel',
  'POST /_dev/realtime/drop': '{channel? | topic?}: drop connections at once (all, or the channel\'s members)',
  'POST /_dev/realtime/broadcast': '{channel | topic, event, payload}: broadcast from the service',
  'POST /_dev/realtime/input': '{channel, key, counter, events | message, signature?, escape?, event? ("i")}: broadcast a signed input batch',
  'POST /_dev/sink': 'any body: counted and dropped (a peer monitor posting beside the agent in bench/footprint)',
  'GET /_dev/sink': 'how many posts and bytes the sink took, and when the first and the last came',
};

const ANSWER_KEYS = ['status', 'interval', 'http', 'body', 'bodySize', 'delay', 'extra'];

class BadRequest extends Error {}

function need(cond, message) {
  if (!cond) throw new BadRequest(message);
}

function topicOf(b) {
  const name = b.topic ?? b.channel;
  need(typeof name === 'string' && name !== '', 'channel (or topic) is required');
  return Relay.topicOf(name);
}

function checkAnswer(a) {
  need(a && typeof a === 'object' && !Array.isArray(a), 'an answer is an object');
  for (const k of Object.keys(a)) need(ANSWER_KEYS.includes(k), `unknown answer key ${JSON.stringify(k)}`);
  if (a.status !== undefined) need(typeof a.status === 'string', 'status is a text');
  if (a.interval !== undefined) need(Number.isInteger(a.interval), 'interval is a whole number');
  if (a.http !== undefined) need(Number.isInteger(a.http) && a.http >= 100 && a.http <= 599, 'http is a status code');
  if (a.bodySize !== undefined) need(Number.isInteger(a.bodySize) && a.bodySize >= 0 && a.bodySize <= 1 << 30, 'bodySize is a byte count up to 1 GiB');
  if (a.delay !== undefined) need(typeof a.delay === 'number' && a.delay >= 0, 'delay is milliseconds');
  return a;
}

async function handleDev(ctx, req, res, url) {
  const { store, relay } = ctx;
  const route = `${req.method} ${url.pathname.replace(/\/+$/, '') || '/'}`;
  if (route === 'POST /_dev/sink') return sink(store, req, res);
  let b = {};
  if (req.method === 'POST') {
    const text = await readBody(req, 1 << 20);
    if (text === null) return send(res, 413, { error: 'body too large' }) && 413;
    if (text.trim() !== '') {
      try {
        b = JSON.parse(text);
      } catch (e) {
        send(res, 400, { error: `body is not JSON: ${e.message}` });
        return 400;
      }
      if (b === null || typeof b !== 'object' || Array.isArray(b)) {
        send(res, 400, { error: 'body must be a JSON object' });
        return 400;
      }
    }
  }
  try {
    const [status, out] = route_(route, b, url, store, relay);
    send(res, status, out);
    return status;
  } catch (e) {
    if (!(e instanceof BadRequest)) throw e;
    send(res, 400, { error: e.message });
    return 400;
  }
}

// Takes any body (a JSON list, for one) without keeping it.
async function sink(store, req, res) {
  const text = await readBody(req, 1 << 20);
  const s = (store.sink ??= { posts: 0, bytes: 0, first: null, last: null });
  s.posts++;
  s.bytes += text === null ? 1 << 20 : Buffer.byteLength(text);
  s.last = store.iso();
  s.first ??= s.last;
  send(res, 200, { ok: true });
  return 200;
}

function route_(route, b, url, store, relay) {
  switch (route) {
    case 'GET /_dev':
      return [200, { routes: ROUTES }];
    case 'POST /_dev/reset':
      store.reset();
      store.sink = undefined;
      relay.reset();
      return [200, { ok: true }];
    case 'POST /_dev/confirm': {
      need(typeof b.code === 'string' && b.code !== '', 'code is required');
      const r = store.confirm(b.code, b.name);
      if (r.error) return [r.http, { error: r.error }];
      return [200, { ok: true, machine_id: r.machine.id, device_code: r.machine.deviceCode, name: r.machine.name }];
    }
    case 'POST /_dev/expire':
      need(typeof b.code === 'string' && b.code !== '', 'code is required');
      return store.expire(b.code) ? [200, { ok: true }] : [404, { error: 'no such code' }];
    case 'GET /_dev/machines':
      return [200, { machines: [...store.machines.values()].map((m) => store.machineView(m, { keys: url.searchParams.get('keys') === '1' })) }];
    case 'GET /_dev/requests': {
      const fn = url.searchParams.get('function');
      const since = Number(url.searchParams.get('since') ?? 0);
      const list = store.requests.filter((r) => (!fn || r.function === fn) && r.seq > since);
      return [200, { requests: list }];
    }
    case 'POST /_dev/commands': {
      need(typeof b.kind === 'string' && b.kind !== '', 'kind is required');
      const m = store.findMachine(b);
      if (!m) return [404, { error: 'no such machine (name one by device_code or machine_id when several are paired)' }];
      const c = store.queueCommand(m, b);
      return [200, { ok: true, command: c }];
    }
    case 'POST /_dev/samples': {
      need(Array.isArray(b.samples), 'samples is a list');
      for (const e of b.samples) {
        need(e && typeof e === 'object' && (typeof e.at === 'string' || (typeof e.ago === 'number' && e.ago >= 0)), 'a sample has "at" (an ISO time) or "ago" (seconds)');
      }
      const m = store.findMachine(b);
      if (!m || !m.paired) return [404, { error: 'no such linked machine (name one by device_code or machine_id when several are paired)' }];
      try {
        return [200, { ok: true, reports: store.addSamples(m, b.samples) }];
      } catch (e) {
        throw new BadRequest(e.message);
      }
    }
    case 'POST /_dev/script': {
      need(typeof b.function === 'string' && b.function !== '', 'function is required');
      let answers;
      if (b.answers !== undefined) {
        need(Array.isArray(b.answers) && b.answers.length > 0, 'answers is a list of answers');
        answers = b.answers.map(checkAnswer);
      } else {
        for (const k of Object.keys(b)) need(['function', 'repeat', ...ANSWER_KEYS].includes(k), `unknown key ${JSON.stringify(k)}`);
        const a = {};
        for (const k of ANSWER_KEYS) if (b[k] !== undefined) a[k] = b[k];
        answers = [checkAnswer(a)];
      }
      try {
        store.script(b.function, answers, b.repeat === true);
      } catch (e) {
        throw new BadRequest(e.message);
      }
      return [200, { ok: true }];
    }
    case 'POST /_dev/script/clear':
      store.clearScript(b.function);
      return [200, { ok: true }];
    case 'GET /_dev/realtime':
      return [200, relay.state()];
    case 'POST /_dev/realtime/joins':
      need(['ok', 'ignore', 'refuse'].includes(b.mode), 'mode is "ok", "ignore" or "refuse"');
      relay.joinMode = b.mode;
      if (typeof b.reason === 'string') relay.refuseReason = b.reason;
      return [200, { ok: true }];
    case 'POST /_dev/realtime/close':
      return [200, { ok: true, members: relay.endChannel(topicOf(b), 'phx_close') }];
    case 'POST /_dev/realtime/error':
      return [200, { ok: true, members: relay.endChannel(topicOf(b), 'phx_error') }];
    case 'POST /_dev/realtime/drop': {
      const named = b.topic !== undefined || b.channel !== undefined;
      return [200, { ok: true, dropped: relay.drop(named ? topicOf(b) : null) }];
    }
    case 'POST /_dev/realtime/broadcast': {
      const topic = topicOf(b);
      need(typeof b.event === 'string', 'event is required');
      const payloadText = JSON.stringify(b.payload === undefined ? {} : b.payload);
      return [200, { ok: true, delivered: relay.broadcast(topic, b.event, payloadText) }];
    }
    case 'POST /_dev/realtime/input': {
      need(typeof b.channel === 'string' && b.channel !== '', 'channel is required');
      need(b.signature !== undefined || (typeof b.key === 'string' && b.key !== ''), 'key is required');
      let p;
      try {
        p = batch({ channel: b.channel.replace(/^realtime:/, ''), key: b.key, counter: b.counter, events: b.events, message: b.message, signature: b.signature, escape: b.escape === true });
      } catch (e) {
        throw new BadRequest(e.message);
      }
      const event = typeof b.event === 'string' ? b.event : 'i';
      const delivered = relay.broadcast(Relay.topicOf(b.channel), event, p.text);
      return [200, { ok: true, delivered, payload: p.text, signature: p.signature }];
    }
    case 'GET /_dev/sink':
      return [200, store.sink ?? { posts: 0, bytes: 0, first: null, last: null }];
    default:
      return [404, { error: `no such control: ${route}`, routes: ROUTES }];
  }
}

module.exports = { handleDev, ROUTES };
