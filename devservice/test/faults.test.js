'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');

const { useService, rpc, rpcHeaders, dev, link } = require('./helpers');

let s;
useService(test, (svc) => {
  s = svc;
});

const take = (token) => rpc(s, 'machine_commands_take', { p_token: token });

// A raw request that reports a reset or a cut instead of throwing.
function raw(fn, body) {
  return new Promise((resolve) => {
    const req = http.request(`${s.url}/rest/v1/rpc/${fn}`, { method: 'POST', headers: rpcHeaders() }, (res) => {
      let n = 0;
      let text = '';
      res.on('data', (d) => {
        n += d.length;
        if (text.length < 64) text += d.toString('latin1');
      });
      res.on('end', () => resolve({ status: res.statusCode, bytes: n, head: text }));
      res.on('error', (e) => resolve({ error: e.code }));
    });
    req.on('error', (e) => resolve({ error: e.code }));
    req.end(JSON.stringify(body));
  });
}

test('each fault strikes the named function and token, as often as asked, then answers are normal again', async () => {
  const token = await link(s, 'dc-faults');
  const other = await link(s, 'dc-other');
  await dev(s, '/_dev/faults', { fault: 'http500', function: 'machine_commands_take', token, count: 2 });
  assert.equal((await take(other)).status, 200, 'another token is not touched');
  assert.equal((await rpc(s, 'machine_report', { p_token: token, p_sample: {} })).status, 200, 'another function is not touched');
  const first = await take(token);
  assert.equal(first.status, 500);
  assert.equal(first.body.code, 'XX000');
  assert.equal((await take(token)).status, 500);
  assert.deepEqual((await take(token)).body.status, 'ok');
  const list = (await dev(s, '/_dev/faults')).body.faults;
  assert.equal(list[0].hits, 2);

  const cases = [
    ['garbage', (r) => r.status === 200 && r.head.startsWith('<html>\u001b')],
    ['huge', (r) => r.status === 200 && r.bytes > 1 << 20 && r.head.startsWith('{"status":"xxx')],
    ['reset', (r) => r.error === 'ECONNRESET'],
    ['unknown', (r) => r.status === 200 && r.head === '{"status":"unknown"}'],
    ['slow', (r) => r.status === 200 && r.head.startsWith('{"status":"ok"')],
  ];
  for (const [fault, ok] of cases) {
    await dev(s, '/_dev/faults', { fault, function: 'machine_commands_take', delay: 50 });
    const r = await raw('machine_commands_take', { p_token: token });
    assert.ok(ok(r), `${fault}: ${JSON.stringify(r)}`);
  }
  assert.equal((await take(token)).status, 200);
});

test('a fault until cleared, "*" for every function, and the reset clears them', async () => {
  const token = await link(s, 'dc-sticky');
  await dev(s, '/_dev/faults', { fault: 'unknown', count: 0 });
  for (let i = 0; i < 3; i++) assert.equal((await take(token)).body.status, 'unknown');
  assert.equal((await rpc(s, 'machine_report', { p_token: token, p_sample: {} })).body.status, 'unknown');
  await dev(s, '/_dev/reset', {});
  assert.deepEqual((await dev(s, '/_dev/faults')).body.faults, []);
  await dev(s, '/_dev/faults', { fault: 'http500', count: 0 });
  await dev(s, '/_dev/faults/clear', {});
  const again = await link(s, 'dc-after');
  assert.equal((await take(again)).status, 200);
});

test('bad fault requests are refused', async () => {
  for (const body of [{ fault: 'meteor' }, { fault: 'slow', delay: -1 }, { fault: 'reset', count: 1.5 }, { fault: 'reset', token: 3 }]) {
    const r = await dev(s, '/_dev/faults', body);
    assert.equal(r.status, 400, JSON.stringify(body));
  }
  assert.equal((await dev(s, '/_dev/')).status, 200, 'the rest of the control API answers as before');
});
