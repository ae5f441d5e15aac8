'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');

const { useService, rpc, rpcHeaders, dev, link } = require('./helpers');
const { CODE_LETTERS } = require('../lib/store');

let s;
useService(test, (svc) => {
  s = svc;
});

test('the gateway checks the key', async () => {
  const cases = [
    ['no key', { 'Content-Type': 'application/json' }, 'No API key found in request'],
    ['wrong key', rpcHeaders('nope'), 'Invalid API key'],
    ['wrong bearer', { ...rpcHeaders(), Authorization: 'Bearer other' }, 'Invalid API key'],
    ['no bearer', { apikey: rpcHeaders().apikey }, 'Invalid API key'],
  ];
  for (const [name, headers, message] of cases) {
    const r = await rpc(s, 'machine_pair_poll', { p_device_code: 'x' }, headers);
    assert.equal(r.status, 401, name);
    assert.deepEqual(r.body, { message }, name);
  }
});

test('PostgREST errors', async () => {
  const cases = [
    ['unknown function', 'machine_nothing', { p_token: 't' }, 404, 'PGRST202'],
    ['array body', 'machine_report', '[1]', 400, 'PGRST102'],
    ['broken JSON', 'machine_report', '{"p_token":', 400, 'PGRST102'],
    ['empty body', 'machine_report', '', 400, 'PGRST102'],
    ['missing argument', 'machine_report', { p_token: 't' }, 404, 'PGRST202'],
    ['extra argument', 'machine_commands_take', { p_token: 't', p_more: 1 }, 404, 'PGRST202'],
  ];
  for (const [name, fn, body, status, code] of cases) {
    const r = await rpc(s, fn, body);
    assert.equal(r.status, status, name);
    assert.equal(r.body.code, code, name);
    assert.deepEqual(Object.keys(r.body), ['code', 'details', 'hint', 'message'], name);
  }
  const r = await rpc(s, 'machine_report', { p_token: 't' });
  assert.equal(r.body.message, 'Could not find the function public.machine_report(p_token) in the schema cache');
});

test('pairing life cycle', async () => {
  const start = await rpc(s, 'machine_pair_start', { p_agent_version: '1.0', p_device_code: 'dc', p_name: 'Studio', p_specs: { a: 1 } });
  assert.equal(start.status, 200);
  assert.equal(start.body.status, 'pending');
  assert.match(start.body.user_code, new RegExp(`^[${CODE_LETTERS}]{8}$`));
  assert.equal(start.body.expires_in, 600);

  s.clock.t += 100_000;
  let poll = await rpc(s, 'machine_pair_poll', { p_device_code: 'dc' });
  assert.deepEqual(poll.body, { status: 'pending', user_code: start.body.user_code, expires_in: 500 });

  // The code runs out after its 10 minutes and cannot be confirmed any more.
  s.clock.t += 500_000;
  poll = await rpc(s, 'machine_pair_poll', { p_device_code: 'dc' });
  assert.deepEqual(poll.body, { status: 'expired' });
  assert.equal((await dev(s, '/_dev/confirm', { code: start.body.user_code })).status, 410);

  // A new start hands out a new code for the same device code; the owner confirms it on the page.
  const again = await rpc(s, 'machine_pair_start', { p_agent_version: '1.0', p_device_code: 'dc', p_name: 'Studio', p_specs: {} });
  assert.equal(again.body.status, 'pending');
  assert.notEqual(again.body.user_code, start.body.user_code);
  const code = again.body.user_code;
  const page = await fetch(`${s.url}/pc?code=${code.slice(0, 4)}-${code.slice(4)}&for=mac`);
  assert.match(await page.text(), new RegExp(`${code.slice(0, 4)}-${code.slice(4)}[\\s\\S]*<button`));
  const confirmed = await fetch(`${s.url}/pc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `code=${code.slice(0, 4).toLowerCase()}-${code.slice(4)}`,
  });
  assert.equal(confirmed.status, 200);
  assert.match(await confirmed.text(), /Studio is now linked/);

  poll = await rpc(s, 'machine_pair_poll', { p_device_code: 'dc' });
  assert.equal(poll.body.status, 'paired');
  assert.equal(poll.body.name, 'Studio');
  assert.ok(poll.body.machine_id);
  const restart = await rpc(s, 'machine_pair_start', { p_agent_version: '1.0', p_device_code: 'dc', p_name: 'Other', p_specs: {} });
  assert.deepEqual(restart.body, { status: 'paired', machine_id: poll.body.machine_id, name: 'Studio' });

  // A device code it never saw has nothing pending.
  assert.deepEqual((await rpc(s, 'machine_pair_poll', { p_device_code: 'never' })).body, { status: 'expired' });
  assert.equal((await dev(s, '/_dev/confirm', { code: 'ABCDEFGH' })).status, 404);
});

test('reports, projects, sessions and commands are kept per machine', async () => {
  const token = await link(s, 'dc1');
  for (const fn of ['machine_report', 'machine_repos_report', 'machine_game_sessions_report', 'machine_commands_take', 'machine_commands_finish']) {
    const args = { p_token: 'stranger' };
    if (fn === 'machine_report') args.p_sample = {};
    if (fn === 'machine_repos_report') args.p_repos = [];
    if (fn === 'machine_game_sessions_report') args.p_sessions = [];
    if (fn === 'machine_commands_finish') Object.assign(args, { p_id: 'x', p_ok: true, p_result: {} });
    assert.deepEqual((await rpc(s, fn, args)).body, { status: 'unknown' }, fn);
  }

  assert.deepEqual((await rpc(s, 'machine_report', { p_sample: { cpu: 1 }, p_token: token })).body, { status: 'ok', interval: 10 });
  await rpc(s, 'machine_report', { p_agent_version: '2', p_sample: { cpu: 2 }, p_specs: { model: 'X' }, p_token: token });
  assert.deepEqual((await rpc(s, 'machine_repos_report', { p_repos: [{ name: 'a' }], p_token: token })).body, { status: 'ok', interval: 600 });
  await rpc(s, 'machine_game_sessions_report', { p_sessions: [{ game: 'g' }], p_token: token });
  await rpc(s, 'machine_game_sessions_report', { p_sessions: [{ game: 'h' }], p_token: token });

  const q = await dev(s, '/_dev/commands', { kind: 'media', args: { action: 'mute' } });
  assert.equal(q.status, 200);
  const take = await rpc(s, 'machine_commands_take', { p_token: token });
  assert.deepEqual(take.body, { status: 'ok', interval: 10, commands: [{ id: q.body.command.id, kind: 'media', args: { action: 'mute' } }] });
  assert.deepEqual((await rpc(s, 'machine_commands_take', { p_token: token })).body.commands, []);
  const finish = { p_id: q.body.command.id, p_ok: false, p_result: { error: 'failed', message: 'no' }, p_token: token };
  assert.deepEqual((await rpc(s, 'machine_commands_finish', finish)).body, { status: 'ok' });
  assert.deepEqual((await rpc(s, 'machine_commands_finish', finish)).body, { status: 'gone' });

  const [m] = (await dev(s, '/_dev/machines')).body.machines;
  assert.deepEqual(m.reports.map((r) => r.sample.cpu), [1, 2]);
  assert.deepEqual(m.specs, { model: 'X' });
  assert.equal(m.agent_version, '2');
  assert.deepEqual(m.repos.repos, [{ name: 'a' }]);
  assert.deepEqual(m.sessions, [{ game: 'g' }, { game: 'h' }]);
  assert.equal(m.commands[0].state, 'finished');
  assert.deepEqual(m.commands[0].result, { error: 'failed', message: 'no' });
  // Raw bodies and headers of everything it sent.
  const sent = m.requests.find((r) => r.function === 'machine_report');
  assert.equal(sent.body, JSON.stringify({ p_sample: { cpu: 1 }, p_token: token }));
  assert.equal(sent.headers.apikey, rpcHeaders().apikey);
  assert.ok(sent.rawHeaders.some(([k]) => k === 'Authorization'));
});

test('scripted answers', async () => {
  const token = await link(s, 'dc2');
  const report = () => rpc(s, 'machine_report', { p_sample: {}, p_token: token });

  await dev(s, '/_dev/script', { function: 'machine_report', answers: [{ status: 'unknown' }, { http: 500, body: { code: 'XX000', message: 'boom' } }, { interval: 1 }, { http: 200, body: '' }] });
  assert.deepEqual((await report()).body, { status: 'unknown' });
  const failed = await report();
  assert.equal(failed.status, 500);
  assert.deepEqual(failed.body, { code: 'XX000', message: 'boom' });
  assert.deepEqual((await report()).body, { status: 'ok', interval: 1 });
  const empty = await report();
  assert.equal(empty.status, 200);
  assert.equal(empty.text, '');
  assert.deepEqual((await report()).body, { status: 'ok', interval: 10 }, 'back to normal');

  // A repeated answer stays; the function's own script wins over "*".
  await dev(s, '/_dev/script', { function: '*', status: 'maintenance', repeat: true });
  await dev(s, '/_dev/script', { function: 'machine_report', interval: 5 });
  assert.deepEqual((await report()).body, { status: 'ok', interval: 5 });
  assert.deepEqual((await report()).body, { status: 'maintenance' });
  assert.deepEqual((await rpc(s, 'machine_commands_take', { p_token: token })).body, { status: 'maintenance' });
  await dev(s, '/_dev/script/clear', {});
  assert.equal((await report()).body.status, 'ok');

  // A delay holds the answer back.
  await dev(s, '/_dev/script', { function: 'machine_report', delay: 150 });
  const t0 = Date.now();
  assert.equal((await report()).body.status, 'ok');
  assert.ok(Date.now() - t0 >= 140);

  // A padded answer has exactly the asked size and is still JSON.
  await dev(s, '/_dev/script', { function: 'machine_report', bodySize: 300000 });
  const big = await report();
  assert.equal(big.text.length, 300000);
  assert.equal(big.body.status, 'ok');

  assert.equal((await dev(s, '/_dev/script', { function: 'machine_report', bogus: 1 })).status, 400);
  assert.equal((await dev(s, '/_dev/script', { function: 'machine_nothing', status: 'x' })).status, 400);
});

test('the link page escapes what it shows', async () => {
  const r = await fetch(`${s.url}/pc?code=${encodeURIComponent('<script>x</script>')}&for=mac`);
  const html = await r.text();
  assert.equal(r.status, 200);
  assert.ok(!html.includes('<script>'));
  assert.ok(html.includes('&lt;SCRIPT&gt;'));
});

test('an oversized request is refused', async () => {
  const r = await rpc(s, 'machine_report', { p_sample: { pad: 'x'.repeat(300000) }, p_token: 't' });
  assert.equal(r.status, 413);
});
