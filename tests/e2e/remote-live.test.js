'use strict';
// Live mouse-and-keyboard sessions end to end on a private X display: the background agent opens
// the session on a "remote_session_start" command, the service's side is the official realtime
// client joined to the same channel through devservice, and what its signed batches do is read
// back from the display (the pointer with xdotool, keys and buttons with an xev window).
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const path = require('node:path');
const h = require('./harness');
const r = require('./lib-remote');

const { openSender } = require(path.join(h.root, 'devservice', 'test', 'sender.js'));
const { sign } = require(path.join(h.root, 'devservice', 'lib', 'sign.js'));

const skip = h.skipUnlessInstalled(r.missingXTools());

let service, x, rec, home, token, bg;
const senders = [];

test.before(async () => {
  if (skip) return;
  service = await h.startService();
  x = await r.startXvfb();
  rec = await r.startRecorder(x);
  ({ home, token } = await r.linkedHome('remote-live'));
  const on = await r.runOnce(home, ['--remote-on']);
  assert.strictEqual(on.code, 0, on.stderr);
  await r.fastIntervals();
  bg = r.background(home, { ...home.env, DISPLAY: x.display });
  await h.waitFor('commands asked for', async () => (await r.requests('machine_commands_take', token)).length > 0);
});

test.after(async () => {
  for (const s of senders) await s.close().catch(() => {});
  if (bg) await bg.stop();
  if (rec) await rec.stop();
  if (x) await x.stop();
  if (home) home.cleanup();
  if (service) await service.stop();
});

// Starts a session through the command path; resolves with its channel and key.
async function startSession() {
  const b = await r.command(token, 'remote_session_start', {});
  assert.strictEqual(b.p_ok, true, JSON.stringify(b.p_result));
  const { channel, key, max_seconds: max, idle_seconds: idle } = b.p_result;
  assert.match(channel, /^orvel-remote-[0-9a-f]{32}$/);
  assert.match(key, /^[A-Za-z0-9+/]{43}=$/);
  assert.strictEqual(Buffer.from(key, 'base64').length, 32);
  assert.deepStrictEqual([max, idle], [1800, 300]);
  return { channel, key };
}

// The realtime connections that have joined a channel, with their protocol versions.
async function members(channel) {
  const st = await h.dev('GET', '/_dev/realtime');
  return st.connections.filter((c) => c.topics.some((t) => t.topic === `realtime:${channel}`));
}

async function sender(channel, vsn) {
  const s = await openSender({ url: h.serviceURL, channel, vsn });
  senders.push(s);
  return s;
}

function waitPointer(want) {
  return h.waitFor(`the pointer at ${JSON.stringify(want)}`, () => {
    const p = x.pointer();
    return p.x === want.x && p.y === want.y && p;
  }, { timeout: 5000, every: 25 });
}

function waitText(mark, want) {
  return h.waitFor(`${JSON.stringify(want)} typed`, () => rec.text(mark) === want, { timeout: 5000, every: 25 });
}

function place(px, py) {
  x.xdotool('mousemove', String(px), String(py));
  return waitPointer({ x: px, y: py });
}

test('a sender on the official client drives the pointer, the buttons and the keyboard (default protocol)', { skip }, async () => {
  const { channel, key } = await startSession();
  await r.logLine(home, /remote: mouse and keyboard session opened from Orvel\n/);
  const agentConn = await members(channel);
  assert.deepStrictEqual(agentConn.map((c) => c.vsn), ['1.0.0']);
  const s = await sender(channel);
  assert.deepStrictEqual((await members(channel)).filter((c) => c.id !== agentConn[0].id).map((c) => c.vsn), ['2.0.0']);

  await place(200, 200);
  await s.sendInput({ key, counter: 1, events: [['m', 50, -20]] });
  await waitPointer({ x: 250, y: 180 });
  // Fractions round half away from zero; too little movement and missing numbers do nothing.
  await s.sendInput({ key, counter: 2, events: [['m', 0.4, 0.4], ['m', -0.5, 2.5], ['m'], ['m', 'x', null]] });
  await waitPointer({ x: 249, y: 183 });
  // Only the first 64 events of a batch count.
  await s.sendInput({ key, counter: 3, events: Array.from({ length: 70 }, () => ['m', 1, 0]) });
  await waitPointer({ x: 313, y: 183 });
  // Moves are held to 4000 points; the display stops the pointer at its edge.
  await s.sendInput({ key, counter: 4, events: [['m', -5000, 0]] });
  await waitPointer({ x: 0, y: 183 });

  let mark = rec.mark();
  await s.sendInput({ key, counter: 9, events: [['c', 'l'], ['b', 'r', 1], ['b', 'r', 0], ['c', 'x'], ['b', 'q', 1], ['s', 0, 80], ['k', 'space']] });
  await h.waitFor('the buttons', () => rec.keys(mark).includes('space'), { timeout: 5000, every: 25 });
  assert.deepStrictEqual(rec.buttons(mark), ['press 1', 'release 1', 'press 3', 'release 3',
    'press 4', 'release 4', 'press 4', 'release 4']);

  mark = rec.mark();
  await s.sendInput({ key, counter: 10, events: [['t', 'Hello, World!'], ['k', 'enter'], ['t', 'a\r\nb'],
    ['k', 'backspace'], ['k', 'bogus'], ['k', 'Enter'], ['t', 'x'.repeat(401)], ['t', ''], ['t', 7], ['k', 'tab'], ['t', '#1']] });
  await waitText(mark, 'Hello, World!\na\n\t#1');
  assert.ok(!rec.keys(mark).includes('x'), 'the 401-character text was not typed');
  assert.strictEqual(x.pointer().x, 0, 'typing left the pointer alone');

  // The service was told that this machine's mouse and keyboard can be driven.
  const specs = (await r.reports(token)).filter((b) => b.p_specs).at(-1).p_specs;
  assert.deepStrictEqual(specs.remote, { enabled: true, os: 'linux', input: true, power: false, media: false, launch: false });
});

test('nothing unsigned, replayed, stale, badly signed or oversized gets through', { skip }, async () => {
  const old = await startSession();
  const replaced = (home.log().match(/session closed \(replaced by a new one\)/g) || []).length;
  const { channel, key } = await startSession();
  await h.waitFor('the old session closed', () => home.log().match(/session closed \(replaced by a new one\)/g)?.length === replaced + 1);
  await h.waitFor('the agent off the old channel', async () => (await members(old.channel)).length === 0);
  const s = await sender(channel);
  await place(300, 300);
  const first = await s.sendInput({ key, counter: 1, events: [['m', 10, 10]] });
  await waitPointer({ x: 310, y: 310 });
  await s.sendInput({ key, counter: 4, events: [['m', 10, 10]] });
  await waitPointer({ x: 320, y: 320 });

  const mark = rec.mark();
  const move = JSON.stringify([['m', 9, 9], ['t', 'no']]);
  const pad = (n) => '[["m",9,9],["t","no"]' + ' '.repeat(n - 22) + ']';
  assert.strictEqual(pad(8193).length, 8193);
  await s.send('i', first.object); // replayed
  await s.sendInput({ key, counter: 2, message: move }); // stale: below the last counter
  await s.sendInput({ key, counter: 4, message: move }); // the last counter again
  await s.send('i', { c: 5, m: move }); // unsigned
  await s.send('i', { c: 5, m: move, h: '' });
  await s.send('i', { c: 5, m: move, h: 'not base64!' });
  await s.sendInput({ key: old.key, counter: 5, message: move }); // the replaced session's key
  await s.send('i', { c: 5, m: move, h: sign(key, old.channel, 5, move) }); // another channel
  await s.send('i', { c: 5, m: move, h: sign(key, channel, 6, move) }); // another counter
  await s.send('i', { c: 5, m: move, h: sign(key, channel, 5, '[]') }); // another message
  await s.send('i', { c: 5, m: move, h: sign(crypto.randomBytes(32), channel, 5, move) });
  await s.sendInput({ key, counter: 5, message: pad(8193) }); // signed, but too large
  await s.sendInput({ key, counter: 5, message: pad(16400) }); // too large to be looked at
  await s.sendInput({ key, counter: 5, message: move, event: 'input' }); // not an input event
  await s.send('i', { c: '5', m: move, h: sign(key, channel, 5, move) }); // counter as text
  await s.send('i', { c: 5, m: JSON.parse(move), h: sign(key, channel, 5, move) }); // m not a text
  // The old session's channel has nobody listening any more.
  const o = await sender(old.channel);
  await o.sendInput({ key: old.key, counter: 100, message: move });

  // A good batch after them: counters 5 and up were never used.
  await s.sendInput({ key, counter: 5, events: [['m', 1, 1], ['t', 'ok']] });
  await waitText(mark, 'ok');
  await waitPointer({ x: 321, y: 321 });
  // And one more: by the time it is through, nothing of the refused ones came late.
  await s.sendInput({ key, counter: 6, events: [['m', 1, 1], ['t', '!']] });
  await waitText(mark, 'ok!');
  await waitPointer({ x: 322, y: 322 });

  // Refusals are counted and logged at most once a minute: here the first one, at once.
  const refusals = home.log().match(/remote: refused .*\n/g);
  assert.deepStrictEqual(refusals, ["remote: refused 1 message(s) on the live channel (last: the message's counter is not above the last one)\n"]);
});

test('the official client with protocol 1.0.0, and a batch whose text arrives escaped', { skip }, async () => {
  const { channel, key } = await startSession();
  const s = await sender(channel, '1.0.0');
  assert.deepStrictEqual((await members(channel)).map((c) => c.vsn), ['1.0.0', '1.0.0']);
  await place(400, 400);
  const mark = rec.mark();
  await s.sendInput({ key, counter: 1, events: [['m', -7, 12], ['t', 'v1']] });
  await waitText(mark, 'v1');
  await waitPointer({ x: 393, y: 412 });
  // The service's own encoder may escape characters; the signature is over the decoded text.
  await h.dev('POST', '/_dev/realtime/input', { channel, key, counter: 2, events: [['t', '/a"b\\']], escape: true });
  await waitText(mark, 'v1/a"b\\');
});

test('a poke in a batch makes the agent look for commands at once', { skip }, async () => {
  const { channel, key } = await startSession();
  const s = await sender(channel);
  // An odd answer makes the agent wait a minute before it looks again, session or not; within
  // that minute only a poke makes it look.
  const takes = async () => (await r.requests('machine_commands_take', token)).length;
  await h.dev('POST', '/_dev/script', { function: 'machine_commands_take', status: 'busy', repeat: true });
  let counter = 0;
  try {
    const seen = await takes();
    await h.waitFor('an odd answer', async () =>
      (await r.requests('machine_commands_take', token)).slice(seen).some((q) => q.scripted?.status === 'busy'));
    for (let i = 0; i < 3; i++) {
      const before = await takes();
      await s.sendInput({ key, counter: ++counter, events: [['p']] });
      await h.waitFor(`a look for commands after poke ${counter}`, async () => (await takes()) > before);
    }
  } finally {
    // Back to short waits, and one more poke so that the agent does not sit out its minute.
    await r.fastIntervals();
    await s.sendInput({ key, counter: ++counter, events: [['p']] }).catch(() => {});
  }
});

test('the session lives on when its connection drops or the channel fails', { skip }, async () => {
  const { channel, key } = await startSession();
  let s = await sender(channel);
  await place(600, 600);
  await s.sendInput({ key, counter: 1, events: [['m', 1, 0]] });
  await waitPointer({ x: 601, y: 600 });
  const rejoins = () => (home.log().match(/realtime: joined again\n/g) || []).length;
  const before = rejoins();

  await h.dev('POST', '/_dev/realtime/drop', { channel });
  await r.logLine(home, /realtime: connection lost \(.+\); joining again\n/);
  await h.waitFor('the agent back on the channel', () => rejoins() === before + 1, { timeout: 10000 });
  await h.dev('POST', '/_dev/realtime/error', { channel });
  await r.logLine(home, /realtime: connection lost \(the server closed the channel\); joining again\n/);
  await h.waitFor('the agent back again', () => rejoins() === before + 2, { timeout: 10000 });

  // The relay dropped the sender too: a new one carries on with the session's counter.
  s = await sender(channel);
  await s.sendInput({ key, counter: 1, events: [['m', 50, 0]] });
  await s.sendInput({ key, counter: 2, events: [['m', 2, 0]] });
  await waitPointer({ x: 603, y: 600 });
  // A later batch lands exactly one step further: the replayed one never did anything.
  await s.sendInput({ key, counter: 3, events: [['m', 1, 0]] });
  await waitPointer({ x: 604, y: 600 });
});

test('a channel the relay refuses fails the start and leaves no session', { skip }, async () => {
  const { channel, key } = await startSession();
  const s = await sender(channel);
  await h.dev('POST', '/_dev/realtime/joins', { mode: 'refuse', reason: 'not for you' });
  try {
    const b = await r.command(token, 'remote_session_start', {});
    assert.deepStrictEqual([b.p_ok, b.p_result], [false, { error: 'failed',
      message: 'could not open the live channel: realtime: the server refused the channel (error)' }]);
  } finally {
    await h.dev('POST', '/_dev/realtime/joins', { mode: 'ok' });
  }
  // The session before it was closed first.
  await h.waitFor('the agent off the old channel', async () => (await members(channel)).length === 1);
  await place(700, 700);
  // The relay hands the batch to the sender alone: no agent is there to act on it.
  const sent = await h.dev('POST', '/_dev/realtime/input', { channel, key, counter: 1, events: [['m', 5, 5]] });
  assert.strictEqual(sent.delivered, 1);
  assert.deepStrictEqual(x.pointer(), { x: 700, y: 700 });
});

test('text outside the keyboard map is typed', { skip }, async () => {
  const { channel, key } = await startSession();
  const s = await sender(channel);
  const mark = rec.mark();
  await s.sendInput({ key, counter: 1, events: [['t', 'aé€b']] });
  await h.waitFor('the last key', () => rec.keys(mark).includes('b'), { timeout: 5000, every: 25 });
  // Characters past Latin-1 come as Unicode keysyms (xev names them U+hex).
  assert.deepStrictEqual(rec.keys(mark), ['a', 'eacute', 'U20AC', 'b']);
});

test('"remote_session_stop" and "--remote-off" end the session', { skip }, async () => {
  let { channel, key } = await startSession();
  let s = await sender(channel);
  await place(500, 500);
  await s.sendInput({ key, counter: 1, events: [['m', 5, 5]] });
  await waitPointer({ x: 505, y: 505 });

  const stopped = await r.command(token, 'remote_session_stop', {});
  assert.deepStrictEqual([stopped.p_ok, stopped.p_result], [true, {}]);
  await r.logLine(home, /remote: mouse and keyboard session closed \(ended from Orvel\)\n/);
  await h.waitFor('the agent off the channel', async () => (await members(channel)).length === 1);
  const mark = rec.mark();
  await s.sendInput({ key, counter: 2, events: [['m', 5, 5], ['t', 'no']] });
  // Stopping again, with no session, answers the same and logs nothing.
  const again = await r.command(token, 'remote_session_stop', {});
  assert.deepStrictEqual([again.p_ok, again.p_result], [true, {}]);
  assert.strictEqual(home.log().match(/session closed \(ended from Orvel\)/g).length, 1);

  ({ channel, key } = await startSession());
  s = await sender(channel);
  const off = await r.runOnce(home, ['--remote-off']);
  assert.strictEqual(off.code, 0);
  await r.logLine(home, /remote: mouse and keyboard session closed \(remote control was turned off\)\n/);
  await r.logLine(home, /remote: remote control from Orvel is now off\n/);
  await h.waitFor('the agent off the channel', async () => (await members(channel)).length === 1);
  const sent = await h.dev('POST', '/_dev/realtime/input', { channel, key, counter: 1, events: [['m', 5, 5], ['t', 'no']] });
  assert.strictEqual(sent.delivered, 1); // the sender alone
  assert.deepStrictEqual(x.pointer(), { x: 505, y: 505 });
  assert.strictEqual(rec.text(mark), '');

  assert.strictEqual((await bg.stop()).code, 0);
  // Nothing was left to close when the agent stopped.
  assert.doesNotMatch(home.log(), /session closed \(Orvel Agent is stopping\)/);
});
