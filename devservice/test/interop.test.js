'use strict';
// The official realtime JavaScript client through the relay, against a bare 1.0.0 peer that
// reads frames the way the agent does.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const { startService, dev, Peer } = require('./helpers');
const { openSender } = require('./sender');

let s;
const cleanup = [];
test.before(async () => {
  s = await startService();
});
test.after(() => s.close());
test.afterEach(async () => {
  for (const f of cleanup.splice(0).reverse()) await f();
});

const isBroadcast = (f) => f.event === 'broadcast';
const verify = (key, channel, p) =>
  crypto.createHmac('sha256', Buffer.from(key, 'base64')).update(`${channel}\n${p.c}\n${p.m}`).digest('base64') === p.h;

for (const vsn of [undefined, '1.0.0']) {
  const name = vsn ?? 'the default protocol (2.0.0)';
  test(`official client broadcasts reach the agent's kind of peer: ${name}`, async () => {
    const channel = `orvel-remote-${crypto.randomBytes(16).toString('hex')}`;
    const agent = await Peer.open(s);
    cleanup.push(() => agent.close());
    assert.equal((await agent.join(channel)).payload.status, 'ok');

    const sender = await openSender({ url: s.url, channel, vsn });
    cleanup.push(() => sender.close());
    const conn = (await dev(s, '/_dev/realtime')).body.connections.find((c) => c.id !== 1 || c.vsn !== '1.0.0');
    assert.ok(conn);

    const key = crypto.randomBytes(32).toString('base64');
    const events = [['m', 10, 0], ['c', 'l'], ['t', 'ok ✓']];
    await sender.sendInput({ key, counter: 1, events });
    await sender.send('other', { note: 'not input' });

    const f = await agent.next((x) => isBroadcast(x) && x.payload.event === 'i');
    assert.equal(f.ref, null);
    assert.ok(!('join_ref' in f));
    assert.equal(f.payload.type, 'broadcast');
    assert.deepEqual(Object.keys(f.payload.payload), ['c', 'm', 'h']);
    assert.equal(f.payload.payload.m, JSON.stringify(events));
    assert.ok(verify(key, channel, f.payload.payload), 'the signature checks out on the receiving side');
    const other = await agent.next((x) => isBroadcast(x) && x.payload.event === 'other');
    assert.deepEqual(other.payload.payload, { note: 'not input' });

    // Its own broadcasts do not come back to it (self: false).
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(sender.received, []);
  });
}

test('the official client receives from the service and from a 1.0.0 peer', async () => {
  const receiver = await openSender({ url: s.url, channel: 'room' });
  cleanup.push(() => receiver.close());
  const legacy = await openSender({ url: s.url, channel: 'room', vsn: '1.0.0' });
  cleanup.push(() => legacy.close());
  const peer = await Peer.open(s);
  cleanup.push(() => peer.close());
  await peer.join('room');

  peer.send({ topic: 'realtime:room', event: 'broadcast', payload: { type: 'broadcast', event: 'hello', payload: { n: 1 } }, ref: '2', join_ref: '1' });
  await dev(s, '/_dev/realtime/broadcast', { channel: 'room', event: 'svc', payload: { n: 2 } });
  const key = crypto.randomBytes(32).toString('base64');
  await dev(s, '/_dev/realtime/input', { channel: 'room', key, counter: 3, events: [['p']] });

  for (const r of [receiver, legacy]) {
    for (let i = 0; i < 100 && r.received.length < 3; i++) await new Promise((x) => setTimeout(x, 10));
    assert.deepEqual(r.received.map((m) => m.event), ['hello', 'svc', 'i']);
    assert.deepEqual(r.received[0].payload, { n: 1 });
    assert.ok(verify(key, 'room', r.received[2].payload));
  }
});

test('sender.js as a program', async () => {
  const peer = await Peer.open(s);
  cleanup.push(() => peer.close());
  await peer.join('cli');
  const child = spawn(process.execPath, [path.join(__dirname, 'sender.js'), '--url', s.url, '--channel', 'cli'], { stdio: ['pipe', 'pipe', 'inherit'] });
  cleanup.push(() => child.kill());
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  assert.equal((await lines.next()).value, 'joined');

  const key = crypto.randomBytes(32).toString('base64');
  child.stdin.write(`${JSON.stringify({ input: { key, counter: 1, events: [['k', 'enter']] } })}\n`);
  assert.equal((await lines.next()).value, 'sent');
  child.stdin.write(`${JSON.stringify({ event: 'i', payload: { c: 2, m: '[]', h: 'bad' } })}\n`);
  assert.equal((await lines.next()).value, 'sent');

  const first = await peer.next((f) => isBroadcast(f) && f.payload.payload.c === 1);
  assert.ok(verify(key, 'cli', first.payload.payload));
  const second = await peer.next((f) => isBroadcast(f) && f.payload.payload.c === 2);
  assert.equal(second.payload.payload.h, 'bad');

  const exited = new Promise((r) => child.on('exit', r));
  child.stdin.end();
  assert.equal(await exited, 0);
});
