'use strict';
// What another site could do through a browser: post forms and text/plain bodies, send
// Origin "null", or reach devservice under a host name it rebinds to 127.0.0.1. Each request is
// refused and leaves nothing behind; the same requests from a program still work.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const WebSocket = require('ws');

const { useService, rpc, dev, raw: rawRequest, link, Peer, DEFAULT_APIKEY } = require('./helpers');

let s;
useService(test, (svc) => {
  s = svc;
});

const raw = (...a) => rawRequest(s, ...a);

// The status of a WebSocket upgrade with these headers.
function upgrade(headers) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${s.port}/realtime/v1/websocket?apikey=${DEFAULT_APIKEY}&vsn=1.0.0`, { headers });
    ws.on('open', () => {
      ws.terminate();
      resolve(101);
    });
    ws.on('unexpected-response', (_, res) => {
      resolve(res.statusCode);
      res.resume();
    });
    ws.on('error', () => {});
  });
}

test('cross-site requests are refused, each with nothing queued, set or linked', async () => {
  const here = `127.0.0.1:${s.port}`;
  const rebound = `attacker.example:${s.port}`;
  const evil = 'http://attacker.example';
  const token = await link(s, 'dc-linked', 'Mac');
  const pending = (await rpc(s, 'machine_pair_start', { p_device_code: 'dc-new', p_name: 'Theirs' })).body.user_code;
  const channel = `orvel-remote-${crypto.randomBytes(16).toString('hex')}`;
  const agent = await Peer.open(s);
  await agent.join(channel);
  const shutdown = JSON.stringify({ kind: 'power', args: { action: 'shutdown' } });
  const input = JSON.stringify({ channel, key: crypto.randomBytes(32).toString('base64'), counter: 1, events: [['t', 'x']] });
  const form = `code=${pending}`;
  const cases = [
    ['a form-like text/plain command from another site', 'POST', '/_dev/commands', { host: here, origin: evil, 'content-type': 'text/plain' }, shutdown],
    ['a text/plain command with no Origin', 'POST', '/_dev/commands', { host: here, 'content-type': 'text/plain' }, shutdown],
    ['a JSON command from another site', 'POST', '/_dev/commands', { host: here, origin: evil, 'content-type': 'application/json' }, shutdown],
    ['the "unknown" fault from Origin null', 'POST', '/_dev/faults', { host: here, origin: 'null', 'content-type': 'application/json' }, JSON.stringify({ fault: 'unknown' })],
    ['a confirm from Origin null', 'POST', '/_dev/confirm', { host: here, origin: 'null', 'content-type': 'application/json' }, JSON.stringify({ code: pending })],
    ['a command under a rebound name', 'POST', '/_dev/commands', { host: rebound, origin: `http://${rebound}`, 'content-type': 'application/json' }, shutdown],
    ['signed input under a rebound name', 'POST', '/_dev/realtime/input', { host: rebound, 'content-type': 'application/json' }, input],
    ['the device codes and keys under a rebound name', 'GET', '/_dev/machines', { host: rebound }],
    ['the requests under a rebound name', 'GET', '/_dev/requests', { host: rebound }],
    ['a cross-site form to the link page', 'POST', '/pc', { host: here, origin: evil, 'content-type': 'application/x-www-form-urlencoded' }, form],
    ['a form to the link page from Origin null', 'POST', '/pc', { host: here, origin: 'null', 'content-type': 'application/x-www-form-urlencoded' }, form],
    ['the link page under a rebound name', 'POST', '/pc', { host: rebound, origin: `http://${rebound}`, 'content-type': 'application/x-www-form-urlencoded' }, form],
    ['a page command from another site', 'POST', `/machines/${s.store.findMachine({ device_code: token }).id}/commands`, { host: here, origin: evil, 'content-type': 'text/plain' }, shutdown],
  ];
  for (const [what, method, path, headers, body] of cases) {
    const r = await raw(method, path, headers, body);
    assert.equal(r.status, 403, `${what}: ${r.text}`);
    assert.ok(!r.text.includes(token) && !r.text.includes(pending), `${what}: nothing read`);
  }
  for (const [what, headers] of [
    ['another site', { Origin: evil }],
    ['Origin null', { Origin: 'null' }],
    ['a rebound name', { Host: rebound, Origin: `http://${rebound}` }],
    ['a rebound name with no Origin', { Host: rebound }],
  ]) assert.equal(await upgrade(headers), 403, `the relay from ${what}`);

  const linked = s.store.machines.get(token);
  assert.deepEqual(linked.commands, [], 'no command queued');
  assert.deepEqual(s.faults.list, [], 'no fault set');
  assert.equal(s.store.machines.get('dc-new').paired, false, 'the other code is not confirmed');
  assert.ok(await agent.none((f) => f.event === 'broadcast'), 'no input reached the channel');
  agent.close();

  // The same requests from a program on this machine still work.
  assert.equal((await raw('POST', '/_dev/commands', { host: here, 'content-type': 'application/json' }, shutdown)).status, 200);
  assert.equal((await raw('POST', '/_dev/commands', { host: `localhost:${s.port}`, origin: `http://localhost:${s.port}`, 'content-type': 'application/json' }, shutdown)).status, 200);
  assert.equal((await raw('POST', '/pc', { host: here, 'content-type': 'application/x-www-form-urlencoded' }, form)).status, 200);
  assert.equal(await upgrade({}), 101);
  assert.equal(await upgrade({ Origin: `http://${here}` }), 101);
  assert.equal(await upgrade({ Host: `192.0.2.7:${s.port}` }), 101, 'an agent on another machine names an address');
});

test('the live session key leaves the machines view unless asked for', async () => {
  const token = await link(s, 'dc1');
  await dev(s, '/_dev/commands', { kind: 'remote_session_start' });
  const c = (await rpc(s, 'machine_commands_take', { p_token: token })).body.commands[0];
  const key = crypto.randomBytes(32).toString('base64');
  await rpc(s, 'machine_commands_finish', { p_token: token, p_id: c.id, p_ok: true, p_result: { channel: 'orvel-remote-x', key } });
  const plain = JSON.stringify((await dev(s, '/_dev/machines')).body);
  assert.ok(!plain.includes(key));
  assert.match(plain, /orvel-remote-x/);
  const asked = (await dev(s, '/_dev/machines?keys=1')).body.machines[0];
  assert.equal(asked.commands[0].result.key, key);
});
