'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const WebSocket = require('ws');

const { startService, dev, Peer, DEFAULT_APIKEY } = require('./helpers');

let s;
const peers = [];
async function peer(opts) {
  const p = await Peer.open(s, opts);
  peers.push(p);
  return p;
}
test.before(async () => {
  s = await startService();
});
test.after(() => s.close());
test.beforeEach(async () => {
  await dev(s, '/_dev/reset', {});
});
test.afterEach(() => {
  for (const p of peers.splice(0)) p.close();
});

const isBroadcast = (f) => f.event === 'broadcast';

test('the key is checked before the upgrade', async () => {
  for (const [key, message] of [['wrong', 'Invalid API key'], ['', 'No API key found in request']]) {
    const ws = new WebSocket(`ws://127.0.0.1:${s.port}/realtime/v1/websocket?apikey=${key}&vsn=1.0.0`);
    const [status, body] = await new Promise((resolve, reject) => {
      ws.on('open', () => reject(new Error('accepted')));
      ws.on('error', () => {});
      ws.on('unexpected-response', (req, res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve([res.statusCode, JSON.parse(text)]));
      });
    });
    assert.equal(status, 401);
    assert.deepEqual(body, { message });
  }
});

test('join and heartbeat replies', async () => {
  const a = await peer();
  const reply = await a.join('room', { ref: '1' });
  assert.equal(reply.join_ref, '1');
  assert.equal(reply.payload.status, 'ok');
  assert.equal(reply.topic, 'realtime:room');

  a.send({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '2' });
  const hb = await a.next((f) => f.ref === '2');
  assert.equal(hb.topic, 'phoenix');
  assert.equal(hb.event, 'phx_reply');
  assert.equal(hb.payload.status, 'ok');
  assert.ok(!('join_ref' in hb), 'a heartbeat reply has no join_ref');

  // A wrong access token, and a topic that is no channel, are refused.
  const bad = await a.join('other', { ref: '3', accessToken: 'forged' });
  assert.equal(bad.payload.status, 'error');
  a.send({ topic: 'room', event: 'phx_join', payload: {}, ref: '4', join_ref: '4' });
  assert.equal((await a.next((f) => f.ref === '4')).payload.status, 'error');

  const frames = (await dev(s, '/_dev/realtime')).body.connections[0].frames;
  assert.deepEqual(frames.map((f) => [f.event, f.ref]), [['phx_join', '1'], ['heartbeat', '2'], ['phx_join', '3'], ['phx_join', '4']]);
});

test('broadcasts go to the other members, honouring self', async () => {
  const a = await peer();
  const b = await peer();
  const c = await peer();
  const d = await peer({ vsn: '2.0.0' });
  await a.join('room');
  await b.join('room', { self: true, ack: true });
  await c.join('elsewhere');
  await d.join('room');

  a.send({ topic: 'realtime:room', event: 'broadcast', payload: { type: 'broadcast', event: 'i', payload: { n: 1 } }, ref: '5', join_ref: '1' });
  const got = await b.next(isBroadcast);
  assert.equal(got.text, '{"event":"broadcast","payload":{"event":"i","payload":{"n":1},"type":"broadcast"},"ref":null,"topic":"realtime:room"}');
  // A 2.0.0 member gets the binary user broadcast: kind 4, topic, event, JSON payload.
  const bin = (await d.next((f) => f.binary)).binary;
  assert.equal(bin[0], 4);
  const topic = bin.subarray(5, 5 + bin[1]).toString();
  const event = bin.subarray(5 + bin[1], 5 + bin[1] + bin[2]).toString();
  assert.deepEqual([topic, event, JSON.parse(bin.subarray(5 + bin[1] + bin[2] + bin[3]))], ['realtime:room', 'i', { n: 1 }]);
  assert.ok(await a.none(isBroadcast), 'self: false keeps the sender out');
  assert.ok(await c.none(isBroadcast), 'another topic hears nothing');

  // self: true echoes to the sender, and ack: true answers the push.
  b.send({ topic: 'realtime:room', event: 'broadcast', payload: { type: 'broadcast', event: 'j', payload: {} }, ref: '9', join_ref: '1' });
  assert.equal((await b.next((f) => isBroadcast(f) && f.payload.event === 'j')).payload.event, 'j');
  assert.equal((await b.next((f) => f.ref === '9')).payload.status, 'ok');
  assert.equal((await a.next((f) => isBroadcast(f) && f.payload.event === 'j')).payload.event, 'j');

  // A broadcast on a topic not joined is refused.
  c.send({ topic: 'realtime:room', event: 'broadcast', payload: { type: 'broadcast', event: 'x', payload: {} }, ref: '7' });
  assert.equal((await c.next((f) => f.ref === '7')).payload.status, 'error');
});

test('controls: close, error, drop, joins', async () => {
  const a = await peer();
  await a.join('room', { ref: '1' });
  assert.equal((await dev(s, '/_dev/realtime/close', { channel: 'room' })).body.members, 1);
  const closed = await a.next((f) => f.event === 'phx_close');
  assert.deepEqual([closed.topic, closed.ref, closed.join_ref], ['realtime:room', '1', '1']);

  await a.join('room', { ref: '2' });
  await dev(s, '/_dev/realtime/error', { topic: 'realtime:room' });
  assert.equal((await a.next((f) => f.event === 'phx_error')).join_ref, '2');
  // Its membership ended: broadcasts no longer reach it.
  await dev(s, '/_dev/realtime/broadcast', { channel: 'room', event: 'i', payload: {} });
  assert.ok(await a.none(isBroadcast));

  await dev(s, '/_dev/realtime/joins', { mode: 'ignore' });
  a.send({ topic: 'realtime:room', event: 'phx_join', payload: {}, ref: '3', join_ref: '3' });
  assert.ok(await a.none((f) => f.ref === '3'));
  await dev(s, '/_dev/realtime/joins', { mode: 'refuse', reason: 'no' });
  const refused = await a.join('room', { ref: '4' });
  assert.deepEqual(refused.payload, { status: 'error', response: { reason: 'no' } });
  await dev(s, '/_dev/realtime/joins', { mode: 'ok' });
  await a.join('room', { ref: '5' });

  assert.equal((await dev(s, '/_dev/realtime/drop', { channel: 'room' })).body.dropped, 1);
  assert.equal(await a.closed, 1006, 'dropped without a closing handshake');
  const state = (await dev(s, '/_dev/realtime')).body;
  assert.equal(state.connections.length, 0);
  assert.equal(state.closed.length, 1);
});

test('signed input batches from the service', async () => {
  const a = await peer();
  await a.join('orvel-remote-00ff');
  const key = crypto.randomBytes(32).toString('base64');
  const events = [['m', 5, -3], ['t', 'héllo / ✓']];
  const r = await dev(s, '/_dev/realtime/input', { channel: 'orvel-remote-00ff', key, counter: 7, events });
  assert.equal(r.body.delivered, 1);
  const f = await a.next(isBroadcast);
  assert.equal(f.payload.event, 'i');
  const p = f.payload.payload;
  assert.deepEqual(Object.keys(p), ['c', 'm', 'h']);
  assert.equal(p.c, 7);
  assert.equal(p.m, JSON.stringify(events));
  const want = crypto.createHmac('sha256', Buffer.from(key, 'base64')).update(`orvel-remote-00ff\n7\n${p.m}`).digest('base64');
  assert.equal(p.h, want);

  // A counter above 2^53 is written exactly; escaped text decodes to the signed text.
  await dev(s, '/_dev/realtime/input', { channel: 'orvel-remote-00ff', key, counter: '18446744073709551615', events, escape: true });
  const g = await a.next((x) => isBroadcast(x) && x !== f);
  assert.match(g.text, /"c":18446744073709551615,/);
  assert.match(g.text, /\\u00e9/);
  assert.match(g.text, /\\\//);
  assert.equal(g.payload.payload.m, JSON.stringify(events));
  const want2 = crypto.createHmac('sha256', Buffer.from(key, 'base64')).update(`orvel-remote-00ff\n18446744073709551615\n${JSON.stringify(events)}`).digest('base64');
  assert.equal(g.payload.payload.h, want2);

  // A forged signature goes out as given.
  await dev(s, '/_dev/realtime/input', { channel: 'orvel-remote-00ff', signature: 'AAAA', counter: 8, message: '[["p"]]' });
  const h = await a.next((x) => isBroadcast(x) && x.payload.payload.c === 8);
  assert.deepEqual(h.payload.payload, { c: 8, m: '[["p"]]', h: 'AAAA' });
  assert.equal((await dev(s, '/_dev/realtime/input', { channel: 'x', key, counter: -1, events })).status, 400);
  assert.equal(DEFAULT_APIKEY.length, 46);
});
