'use strict';
// The owner pages without a browser: who may use them, what the live pad's batches look like on
// the channel, and what a page shows of a command's answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const http = require('node:http');

const { useService, rpc, dev, raw: rawRequest, link, Peer } = require('./helpers');

let s;
useService(test, (svc) => {
  s = svc;
});

const raw = (...a) => rawRequest(s, ...a);

async function machineId() {
  return (await dev(s, '/_dev/machines')).body.machines[0].machine_id;
}

function post(id, path, body, headers = {}) {
  return raw('POST', `/machines/${id}/${path}`, { host: `127.0.0.1:${s.port}`, 'content-type': 'application/json', ...headers }, JSON.stringify(body));
}

test('the pages answer only under a loopback name and take only JSON from themselves', async () => {
  await link(s, 'dc1');
  const id = await machineId();
  const here = `127.0.0.1:${s.port}`;
  for (const [host, status] of [[here, 200], [`localhost:${s.port}`, 200], [`evil.example:${s.port}`, 403], ['127.0.0.1.evil.example', 403]]) {
    assert.equal((await raw('GET', `/machines/${id}`, { host })).status, status, host);
    assert.equal((await raw('GET', '/', { host })).status, status, host);
  }
  const page = await raw('GET', `/machines/${id}`, { host: here });
  assert.match(page.headers['content-security-policy'], /default-src 'none'; script-src 'self'/);

  const cmd = { kind: 'media', args: { action: 'mute' } };
  assert.equal((await post(id, 'commands', cmd, { 'content-type': 'application/x-www-form-urlencoded' })).status, 403);
  assert.equal((await post(id, 'commands', cmd, { 'content-type': 'text/plain' })).status, 403);
  assert.equal((await post(id, 'commands', cmd, { origin: 'http://evil.example' })).status, 403);
  assert.equal((await post(id, 'commands', { kind: 'rm -rf' })).status, 400);
  assert.equal((await post(id, 'commands', { kind: 'media', args: { action: { nested: 1 } } })).status, 400);
  assert.equal((await post('no-such-id', 'commands', cmd)).status, 404);
  assert.equal((await dev(s, '/_dev/machines')).body.machines[0].commands.length, 0);

  const ok = await post(id, 'commands', cmd, { origin: `http://${here}` });
  assert.equal(ok.status, 200, ok.text);
  const queued = (await dev(s, '/_dev/machines')).body.machines[0].commands;
  assert.deepEqual(queued.map((c) => [c.kind, c.args, c.state]), [['media', { action: 'mute' }, 'queued']]);
});

test('the pad signs its batches for the open session, with a growing counter, and never shows the key', async () => {
  const token = await link(s, 'dc1', 'Mac');
  const id = await machineId();
  assert.equal((await post(id, 'live/input', { events: [['m', 1, 1]] })).status, 400, 'no session yet');

  assert.equal((await post(id, 'commands', { kind: 'remote_session_start' })).status, 200);
  const taken = (await rpc(s, 'machine_commands_take', { p_token: token })).body.commands[0];
  const channel = `orvel-remote-${crypto.randomBytes(16).toString('hex')}`;
  const key = crypto.randomBytes(32).toString('base64');
  await rpc(s, 'machine_commands_finish', { p_token: token, p_id: taken.id, p_ok: true, p_result: { channel, key, max_seconds: 1800, idle_seconds: 300 } });

  const agent = await Peer.open(s);
  try {
    await agent.join(channel);
    const events = [['m', 12.4, -3], ['c', 'l'], ['t', 'héllo ✓'], ['k', 'enter']];
    const sent = await post(id, 'live/input', { events });
    assert.deepEqual(JSON.parse(sent.text), { counter: 1, delivered: 1 });
    await post(id, 'live/input', { events: [['s', 0, -100]] });
    const frames = [];
    for (const c of [1, 2]) frames.push(await agent.next((f) => f.event === 'broadcast' && f.payload.payload.c === c));
    for (const [f, c, m] of [[frames[0], 1, [['m', 12, -3], ['c', 'l'], ['t', 'héllo ✓'], ['k', 'enter']]], [frames[1], 2, [['s', 0, -100]]]]) {
      const p = f.payload.payload;
      assert.equal(f.payload.event, 'i');
      assert.deepEqual(JSON.parse(p.m), m);
      assert.equal(p.h, crypto.createHmac('sha256', Buffer.from(key, 'base64')).update(`${channel}\n${c}\n${p.m}`).digest('base64'));
    }
    // Queuing a command while the session is open pokes the agent on the channel.
    assert.equal(JSON.parse((await post(id, 'commands', { kind: 'apps_list' })).text).poked, true);
    const poke = await agent.next((f) => f.event === 'broadcast' && f.payload.payload.c === 3);
    assert.equal(poke.payload.payload.m, '[["p"]]');

    for (const bad of [[], [['x']], [['c', 'q']], [['k', 'F13']], [['t', 'x'.repeat(401)]], [['m', 'a', 1]], Array(65).fill(['p'])]) {
      assert.equal((await post(id, 'live/input', { events: bad })).status, 400, JSON.stringify(bad).slice(0, 40));
    }

    const page = await raw('GET', `/machines/${id}`, { host: `127.0.0.1:${s.port}` });
    assert.ok(!page.text.includes(key), 'the key is not on the page');
    assert.match(page.text, /data-state="active"/);
    assert.match(page.text, /key \(kept by the service\)/);

    // Stopping ends the pad's session at once, before the agent has answered.
    await post(id, 'commands', { kind: 'remote_session_stop' });
    assert.equal((await post(id, 'live/input', { events: [['m', 1, 1]] })).status, 400);
  } finally {
    agent.close();
  }
});

test('the machine page streams changes as they come', async () => {
  const token = await link(s, 'dc1', 'Mac');
  const id = await machineId();
  const got = [];
  const req = http.get({ host: '127.0.0.1', port: s.port, path: `/machines/${id}/events?since=0`, headers: { host: `127.0.0.1:${s.port}` } });
  const res = await new Promise((resolve) => req.on('response', resolve));
  assert.equal(res.headers['content-type'], 'text/event-stream; charset=utf-8');
  let buf = '';
  res.on('data', (d) => {
    buf += d;
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, end);
      buf = buf.slice(end + 2);
      const ev = block.match(/^event: (.*)$/m);
      const data = block.match(/^data: (.*)$/m);
      if (ev && data) got.push([ev[1], JSON.parse(data[1])]);
    }
  });
  const waitFor = async (pred) => {
    for (let i = 0; i < 100 && !got.some(pred); i++) await new Promise((r) => setTimeout(r, 20));
    return got.find(pred);
  };
  try {
    await waitFor(([e, d]) => e === 'section' && d.id === 'specs');
    await rpc(s, 'machine_report', { p_token: token, p_sample: { cpu: 42.5, gpus: [{ util: 7 }] } });
    const sample = await waitFor(([e]) => e === 'sample');
    assert.deepEqual(sample[1].slice(1), [42.5, null, null, null, null, [], [7]]);
    await rpc(s, 'machine_repos_report', { p_token: token, p_repos: [{ path: '/p/<x>', name: '<x>', has_remote: false, claude_branches: 0, claude_made: false }] });
    const projects = await waitFor(([e, d]) => e === 'section' && d.id === 'projects' && d.html.includes('&lt;x&gt;'));
    assert.ok(projects && !projects[1].html.includes('<x>'));
  } finally {
    req.destroy();
  }
});

// The events of a machine's stream that come within ms.
async function streamed(id, since, ms = 300) {
  const got = [];
  const req = http.get({ host: '127.0.0.1', port: s.port, path: `/machines/${id}/events?since=${since}`, headers: { host: `127.0.0.1:${s.port}` } });
  const res = await new Promise((resolve) => req.on('response', resolve));
  res.on('data', (d) => {
    for (const m of String(d).matchAll(/^event: (.*)\ndata: (.*)$/gm)) got.push([m[1], JSON.parse(m[2])]);
  });
  await new Promise((r) => setTimeout(r, ms));
  req.destroy();
  return got;
}

test('an hour of reports by time at any interval, samples with past times, and a stream of the hour only', async () => {
  const token = await link(s, 'dc1');
  const id = await machineId();
  const start = s.clock.t;
  // Two hours of reports twice a second: the hour before the newest stays, within the cap.
  for (let k = 0; k < 14400; k++) {
    s.clock.t = start + k * 500;
    await s.store.call('machine_report', { p_token: token, p_sample: { cpu: k } });
  }
  let m = (await dev(s, '/_dev/machines')).body.machines[0];
  assert.equal(m.reports.length, 7200);
  assert.equal(Date.parse(m.reports.at(-1).at) - Date.parse(m.reports[0].at), 3600 * 1000 - 500);

  // Past samples go in order, and the stream of a machine silent for two hours sends none.
  await dev(s, '/_dev/reset', {});
  await link(s, 'dc2');
  const id2 = await machineId();
  for (const [bad, why] of [[{ samples: [{ ago: -1 }] }, /ago/], [{ samples: [{ at: 'soon' }] }, /ISO|at/], [{ samples: 'x' }, /list/]]) {
    const r = await dev(s, '/_dev/samples', bad);
    assert.equal(r.status, 400);
    assert.match(r.body.error, why);
  }
  const r = await dev(s, '/_dev/samples', { samples: [{ ago: 7200, sample: { cpu: 1 } }, { ago: 7300, sample: { cpu: 0 } }] });
  assert.deepEqual(r.body, { ok: true, reports: 2 });
  m = (await dev(s, '/_dev/machines')).body.machines[0];
  assert.deepEqual(m.reports.map((x) => x.sample.cpu), [0, 1]);
  assert.equal(m.last_seen, new Date(s.clock.t - 7200 * 1000).toISOString());
  assert.deepEqual((await streamed(id2, 0)).filter(([e]) => e === 'sample'), []);
  await dev(s, '/_dev/samples', { samples: [{ ago: 30, sample: { cpu: 5 } }] });
  assert.deepEqual((await streamed(id2, 0)).filter(([e]) => e === 'sample').map(([, p]) => p[1]), [5]);
  assert.ok(id !== id2);
});
