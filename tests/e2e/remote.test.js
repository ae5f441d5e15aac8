'use strict';
// Remote commands through the whole chain: the terminal switches, the background agent's commands
// loop, the remote-control object's answers, and their outcomes as the service receives them.
// No X display here, so the mouse and keyboard are not available; nothing acts on this machine
// (the commands that would are refused on Linux before any action) and no packet leaves loopback.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const r = require('./lib-remote');

h.useService(test);

const ON_TEXT = [
  'Remote control from Orvel is now allowed on this Mac.',
  'Anyone signed in to your Orvel account can put it to sleep, shut it down, change the volume, start the apps',
  'on your list, and use its mouse and keyboard. Turn it off with:  OrvelAgent --remote-off',
  'For the mouse and keyboard, macOS also wants OrvelAgent added under System Settings,',
  'Privacy & Security, Accessibility.',
].join('\n') + '\n';

const CALCULATOR = { name: 'Calculator', path: '/System/Applications/Calculator.app' };
// The identifier of that entry, as the settings file defines it.
const CALCULATOR_ID = 'app:b204b77b0a996b9c';

const NO_COMMAND = { error: 'unsupported', message: 'this version of Orvel Agent does not know that command' };
const BAD_MAC = { error: 'bad_args', message: 'the address of the machine to wake is not a network card address' };
const BAD_ARGS = { error: 'bad_args', message: "the command's arguments cannot be read" };
const NOT_LISTED = { error: 'unknown_app', message: "that entry is not in this machine's list" };

// kind, args, p_ok, p_result. Each one is refused before anything could act on this machine.
const CASES = [
  ['dance', {}, false, NO_COMMAND],
  ['APPS_LIST', {}, false, NO_COMMAND], // kinds match exactly
  ['apps_list', {}, true, { apps: [{ id: CALCULATOR_ID, name: 'Calculator', kind: 'app' }] }],
  ['apps_list', null, true, { apps: [{ id: CALCULATOR_ID, name: 'Calculator', kind: 'app' }] }],
  ['apps_list', [1], false, BAD_ARGS],
  ['launch', { id: 'app:0000000000000000' }, false, NOT_LISTED],
  ['launch', {}, false, NOT_LISTED],
  ['launch', { id: CALCULATOR_ID.toUpperCase() }, false, NOT_LISTED],
  // Listed, but this system cannot start apps.
  ['launch', { id: CALCULATOR_ID }, false, { error: 'unsupported', message: 'not available on this system' }],
  ['wake', { mac: '00:11:22:33:44' }, false, BAD_MAC],
  ['wake', { mac: '00:00:00:00:00:00' }, false, BAD_MAC],
  ['wake', { mac: 'ff:ff:ff:ff:ff:ff', broadcast: '127.255.255.255' }, false, BAD_MAC],
  ['wake', {}, false, BAD_MAC],
  ['media', { action: 'set_volume', level: 100.2 }, false, { error: 'bad_args', message: 'the volume is a number from 0 to 100' }],
  ['media', { action: 'set_volume', level: '50' }, false, BAD_ARGS],
  ['media', { action: 'dance' }, false, { error: 'bad_args', message: 'unknown media action' }],
  ['media', { action: 'play_pause' }, false, { error: 'unsupported', message: 'not available on this system' }],
  ['power', { action: 'dance' }, false, { error: 'bad_args', message: 'unknown power action' }],
  ['power', { action: 'sleep' }, false, { error: 'unsupported', message: 'power commands are not available on this system' }],
  ['remote_session_start', {}, false, { error: 'unsupported', message: 'the mouse and the keyboard cannot be driven on this system' }],
  ['remote_session_stop', {}, true, {}],
];

test('commands queued at the service come back with the remote-control answers', async () => {
  const { home, token } = await r.linkedHome('remote-cmds');
  const env = r.withoutDisplay(home.env);
  let bg;
  try {
    // The owner's list first, then the switch: the list stays as it was.
    fs.mkdirSync(home.state, { recursive: true, mode: 0o700 });
    const settings = path.join(home.state, 'remote.json');
    fs.writeFileSync(settings, JSON.stringify({ enabled: false, apps: [CALCULATOR, CALCULATOR] }, null, 2) + '\n', { mode: 0o600 });
    const on = await r.runOnce(home, ['--remote-on'], env);
    assert.deepStrictEqual([on.code, on.stdout, on.stderr], [0, ON_TEXT, '']);
    assert.deepStrictEqual(JSON.parse(fs.readFileSync(settings, 'utf8')), { enabled: true, apps: [CALCULATOR, CALCULATOR] });

    await r.fastIntervals();
    bg = r.background(home, env);
    await r.logLine(home, /remote: remote control from Orvel is allowed on this machine\n/);

    const ids = [];
    for (const [kind, args] of CASES) ids.push(await r.queue(token, kind, args));
    for (let i = 0; i < CASES.length; i++) {
      const [kind, args, ok, result] = CASES[i];
      const b = await r.finished(token, ids[i]);
      assert.deepStrictEqual({ kind, args, ok: b.p_ok, result: b.p_result }, { kind, args, ok, result });
      // The call's arguments go in name order.
      assert.deepStrictEqual(Object.keys(JSON.parse(b.raw)), ['p_id', 'p_ok', 'p_result', 'p_token']);
    }
    const log = home.log();
    assert.match(log, /remote: dance not done: this version of Orvel Agent does not know that command\n/);
    assert.match(log, /remote: wake not done: the address of the machine to wake is not a network card address\n/);
    assert.match(log, /remote: power not done: power commands are not available on this system\n/);
    assert.match(log, / remote: starting Calculator\n\S+ \S+ remote: launch not done: not available on this system\n/);
    assert.doesNotMatch(log, /asked from Orvel|wake-up packets/);
    // Each command was taken once and answered once.
    const m = (await h.machines()).find((x) => x.device_code === token);
    assert.ok(m.commands.every((c) => c.state === 'finished'), JSON.stringify(m.commands));
    assert.strictEqual((await r.requests('machine_commands_finish', token)).length, CASES.length);

    // What goes with the specs: remote control allowed, and what Linux cannot do.
    const withSpecs = (await r.reports(token)).filter((x) => x.p_specs);
    assert.ok(withSpecs.length >= 1);
    assert.deepStrictEqual(withSpecs.at(-1).p_specs.remote,
      { enabled: true, os: 'linux', input: false, power: false, media: false, launch: false });

    const end = await bg.stop();
    assert.strictEqual(end.code, 0);
  } finally {
    if (bg) await bg.stop();
    home.cleanup();
  }
});

test('switching remote control on and off while the agent runs', async () => {
  const { home, token } = await r.linkedHome('remote-switch');
  const env = r.withoutDisplay(home.env);
  let bg;
  try {
    await r.fastIntervals();
    bg = r.background(home, env);
    // Off: the first report's specs say so, and no commands are asked for.
    const first = await h.waitFor('a report with specs', async () => (await r.reports(token)).find((x) => x.p_specs));
    assert.strictEqual(first.p_specs.remote.enabled, false);
    assert.strictEqual(first.p_specs.net, undefined);
    await h.waitFor('three reports', async () => (await r.reports(token)).length >= 3, { timeout: 15000 });
    assert.strictEqual((await r.requests('machine_commands_take', token)).length, 0);

    const on = await r.runOnce(home, ['--remote-on'], env);
    assert.strictEqual(on.code, 0);
    // The loop looks at the switch every 10 seconds while it is off.
    await r.logLine(home, /remote: remote control from Orvel is now allowed\n/, 15000);
    const reportsAtSwitch = (await r.reports(token)).length;
    await h.waitFor('commands asked for', async () => (await r.requests('machine_commands_take', token)).length > 0);
    const after = await h.waitFor('specs again after the switch', async () =>
      (await r.reports(token)).slice(reportsAtSwitch - 1).find((x) => x.p_specs));
    assert.strictEqual(after.p_specs.remote.enabled, true);
    assert.strictEqual(after.p_specs.remote.os, 'linux');
    const works = await r.command(token, 'remote_session_stop', {});
    assert.strictEqual(works.p_ok, true);

    // Off again while a request for commands is on its way: the command it brings is refused.
    await h.dev('POST', '/_dev/script', { function: 'machine_commands_take', answers: [{ delay: 3000, interval: 1 }, { interval: 1 }], repeat: true });
    const seen = (await r.requests('machine_commands_take', token)).length;
    await h.waitFor('the slow request', async () => {
      const list = await r.requests('machine_commands_take', token);
      return list.slice(seen).some((x) => x.scripted && x.scripted.delay === 3000);
    }, { every: 20 });
    const id = await r.queue(token, 'apps_list', {});
    const off = await r.runOnce(home, ['--remote-off'], env);
    assert.deepStrictEqual([off.code, off.stdout], [0, 'Remote control from Orvel is now off on this Mac.\n']);
    const refused = await r.finished(token, id);
    assert.strictEqual(refused.p_ok, false);
    assert.deepStrictEqual(refused.p_result, { error: 'remote_disabled', message: 'remote control is turned off on this machine' });
    await r.logLine(home, /remote: apps_list not done: remote control is turned off on this machine\n/);
    await r.logLine(home, /remote: remote control from Orvel is now off\n/);
    const reportsAtOff = (await r.reports(token)).length;
    const offSpecs = await h.waitFor('specs again after switching off', async () =>
      (await r.reports(token)).slice(reportsAtOff - 1).find((x) => x.p_specs && x.p_specs.remote.enabled === false));
    assert.strictEqual(offSpecs.p_specs.net, undefined);
    // No more requests for commands once the loop saw the switch.
    const takes = (await r.requests('machine_commands_take', token)).length;
    const reportsNow = (await r.reports(token)).length;
    await h.waitFor('three more reports', async () => (await r.reports(token)).length >= reportsNow + 3);
    assert.strictEqual((await r.requests('machine_commands_take', token)).length, takes);

    assert.strictEqual((await bg.stop()).code, 0);
  } finally {
    if (bg) await bg.stop();
    home.cleanup();
  }
});
