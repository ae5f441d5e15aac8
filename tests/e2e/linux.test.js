'use strict';
// The Linux program (the dev-linux build): its state folder under XDG_STATE_HOME's default, the
// terminal link, the systemd user service that --install writes and --uninstall removes (with
// recording systemctl and loginctl first on PATH), the background mode started the way the unit
// starts it, and every command under a signal while a tool it runs hangs.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./harness');

const buildDir = process.env.ORVEL_LINUX_BUILD_DIR || path.join(h.root, 'build', 'dev-linux');
const program = path.join(buildDir, 'orvel-agent');
const missing = [];
if (!fs.existsSync(program)) missing.push(`the dev-linux build (${program})`);
if (spawnSync('systemd-analyze', ['--version']).error) missing.push('systemd-analyze (package systemd)');
const skip = h.skipUnlessInstalled(missing);

h.useService(test);

// A recording tool: appends its command line to calls.log, prints `out` and exits with `code`.
function tool(bin, calls, name, { out = '', code = 0 } = {}) {
  fs.writeFileSync(path.join(bin, name),
    `#!/bin/sh\nprintf '%s' "${name}" >> "${calls}"\nfor a in "$@"; do printf ' %s' "$a" >> "${calls}"; done\n` +
    `echo >> "${calls}"\nprintf '%s' '${out}'\nexit ${code}\n`, { mode: 0o755 });
}

// A user's home with nothing of the XDG variables set, as a fresh login gives.
function linuxHome(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `orvel-linux-${name}-`));
  const home = path.join(dir, 'home');
  const state = path.join(home, '.local', 'state', 'orvel-agent');
  const unit = path.join(home, '.config', 'systemd', 'user', 'orvel-agent.service');
  const bin = path.join(dir, 'bin');
  const calls = path.join(dir, 'calls.log');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin);
  tool(bin, calls, 'xdg-open');
  tool(bin, calls, 'systemctl');
  tool(bin, calls, 'loginctl', { out: 'no\n' });
  // The system bus is pointed at nothing: the games loop's sleep watch must not reach the real one.
  const env = { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH}`, TZ: 'UTC',
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-system-bus')}` };
  for (const k of ['ORVEL_AGENT_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME']) delete env[k];
  return {
    dir, home, state, unit, bin, env, calls: () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean) : []),
    tool: (n, o) => tool(bin, calls, n, o),
    log: () => (fs.existsSync(path.join(state, 'agent.log')) ? fs.readFileSync(path.join(state, 'agent.log'), 'utf8') : ''),
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// The unit as systemd reads it: {section: {key: value}}; a key given twice is a failure here.
function readUnit(text) {
  const out = {};
  let section = null;
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const m = line.match(/^\[(.+)\]$/);
    if (m) {
      section = out[m[1]] = {};
      continue;
    }
    const eq = line.indexOf('=');
    assert.ok(section && eq > 0, `a line outside a section: ${line}`);
    const key = line.slice(0, eq);
    assert.ok(!(key in section), `${key} twice`);
    section[key] = line.slice(eq + 1);
  }
  return out;
}

// What systemd-analyze says of the unit: it exits 0 with warnings, so its output is the verdict.
function verify(home) {
  const runtime = path.join(home.dir, 'runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const r = spawnSync('systemd-analyze', ['verify', '--user', '--man=no', home.unit],
    { env: { ...home.env, XDG_RUNTIME_DIR: runtime }, encoding: 'utf8' });
  return (r.stdout + r.stderr).trim();
}

async function linkHome(home) {
  const r = h.run(home, ['--link'], { exe: program });
  const code = await h.waitFor('the code', () => {
    const m = r.out.stdout.match(/Your code: {2}([A-Z]{4}-[A-Z]{4})/);
    return m && m[1];
  });
  await h.dev('POST', '/_dev/confirm', { code: code.replace('-', ''), name: 'Desk' });
  const end = await r.done;
  assert.strictEqual(end.code, 0, end.stdout + end.stderr);
  return { code, end };
}

test('--link, --install, the unit\'s own start, SIGTERM and --uninstall', { skip }, async () => {
  const home = linuxHome('flow');
  let bg;
  try {
    const { code, end: link } = await linkHome(home);
    assert.ok(link.stdout.startsWith('Linking this computer to Orvel.\n'), link.stdout);
    const page = `${h.serviceURL}/pc?code=${code}&for=pc`;
    assert.ok(link.stdout.includes(`\n    ${page}\n`), link.stdout);
    assert.ok(link.stdout.endsWith('\nLinked. This computer now shows in Orvel as "Desk", under My machines.\n'), link.stdout);
    assert.deepStrictEqual(home.calls(), [`xdg-open ${page}`]);  // no unit yet: nothing restarted
    assert.strictEqual(fs.statSync(home.state).mode & 0o777, 0o700);
    assert.strictEqual(fs.statSync(path.join(home.state, 'agent.json')).mode & 0o777, 0o600);
    assert.strictEqual(JSON.parse(fs.readFileSync(path.join(home.state, 'agent.json'), 'utf8')).paired, true);

    const inst = await h.run(home, ['--install'], { exe: program }).done;
    assert.strictEqual(inst.code, 0, inst.stderr);
    const copy = path.join(home.state, 'OrvelAgent');
    assert.strictEqual(inst.stdout,
      `installed the program in ${home.state}\n` +
      'Orvel Agent now starts by itself whenever you log in, and it is running now.\n' +
      'It runs while you are logged in. To keep it running when you are not, run:\n    loginctl enable-linger\n');
    assert.deepStrictEqual(fs.readFileSync(copy), fs.readFileSync(program));
    const unit = readUnit(fs.readFileSync(home.unit, 'utf8'));
    assert.deepStrictEqual(unit, {
      Unit: { Description: 'Orvel Agent', Documentation: 'man:orvel-agent(1)' },
      Service: { ExecStart: `${copy} --background`, Restart: 'on-failure', RestartSec: '30' },
      Install: { WantedBy: 'default.target' },
    });
    assert.strictEqual(fs.statSync(home.unit).mode & 0o777, 0o644);
    assert.strictEqual(verify(home), '');
    const uid = os.userInfo().uid;
    assert.deepStrictEqual(home.calls().slice(1), [
      'systemctl --user daemon-reload',
      'systemctl --user is-active orvel-agent.service',
      'systemctl --user enable --now orvel-agent.service',
      `loginctl show-user ${uid} --property=Linger --value`,
    ]);

    // Started as the user manager starts it: the command line of ExecStart, the user's HOME.
    await h.dev('POST', '/_dev/script', { function: 'machine_report', answers: [{ status: 'ok', interval: 1 }], repeat: true });
    const [exe, ...args] = unit.Service.ExecStart.split(' ');
    bg = h.run(home, args, { exe, env: { HOME: home.home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8' } });
    // The --link run wrote its own lines first: only what follows the second start counts.
    const ownLines = () => home.log().split(/ Orvel Agent [0-9a-f]{7} starting /).slice(2).join('');
    await h.waitFor('a report', () => /status: Linked as Desk\n/.test(ownLines()) || bg.child.exitCode !== null, { timeout: 30000 });
    assert.strictEqual(bg.child.exitCode, null, home.log());
    const bgEnd = await h.stopWith(bg, 'SIGTERM');
    assert.ok(bgEnd.ms < 1000, `ended ${bgEnd.ms} ms after SIGTERM`);
    assert.strictEqual(bgEnd.code, 0, `${bgEnd.signal} ${bgEnd.stderr} ${home.log()}`);
    assert.match(home.log(), new RegExp(`starting \\(state in ${home.state.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\)\n`));
    assert.match(home.log(), /Orvel Agent stopping\n$/);

    const before = home.calls().length;
    const un = await h.run(home, ['--uninstall'], { exe: program }).done;
    assert.strictEqual(un.code, 0, un.stderr);
    assert.strictEqual(un.stdout,
      'Orvel Agent is removed from this computer: it no longer starts by itself, and its files are gone.\n' +
      `The program itself is still in ${program}: delete it when you no longer need it.\n` +
      'This computer still shows in Orvel, under My machines. Open it there and choose Remove to take it off the list.\n');
    assert.deepStrictEqual(home.calls().slice(before), [
      'systemctl --user disable --now orvel-agent.service',
      'systemctl --user daemon-reload',
    ]);
    assert.ok(!fs.existsSync(home.unit), 'the unit is gone');
    assert.ok(!fs.existsSync(home.state), `the state folder is gone: ${fs.existsSync(home.state) && fs.readdirSync(home.state)}`);
  } finally {
    if (bg && bg.child.exitCode === null && bg.child.signalCode === null) {
      bg.child.kill('SIGKILL');
      await bg.done;
    }
    home.cleanup();
  }
});

test('--install restarts a running service; the usage names the user service', { skip }, async () => {
  const home = linuxHome('restart');
  try {
    home.tool('systemctl', { out: 'active\n' });
    home.tool('loginctl', { out: 'yes\n' });
    const inst = await h.run(home, ['--install'], { exe: program }).done;
    assert.strictEqual(inst.code, 0, inst.stderr);
    assert.ok(inst.stdout.endsWith(
      'Orvel Agent now starts by itself whenever you log in, and it is running now.\n' +
      `This computer is not linked to Orvel yet. To link it, run:\n    ${JSON.stringify(program)} --link\n`), inst.stdout);
    assert.ok(home.calls().includes('systemctl --user restart orvel-agent.service'), home.calls().join('\n'));
    const usage = await h.run(home, ['--help'], { exe: program }).done;
    assert.ok(usage.stdout.startsWith("Orvel Agent: sends this computer's measurements to your Orvel account.\n"), usage.stdout);
    assert.match(usage.stdout, /systemd user service/);
    assert.doesNotMatch(usage.stdout, /Mac/);
  } finally {
    home.cleanup();
  }
});

test('--install reports a user manager it cannot reach, with the tool\'s words', { skip }, async () => {
  const home = linuxHome('nobus');
  try {
    home.tool('systemctl', { out: 'Failed to connect to bus: No medium found\n', code: 1 });
    const inst = await h.run(home, ['--install'], { exe: program }).done;
    assert.strictEqual(inst.code, 1);
    assert.strictEqual(inst.stderr, 'Orvel Agent could not set itself up to start by itself: systemctl could not reload ' +
      'the user services: exit status 1 (Failed to connect to bus: No medium found)\n');
  } finally {
    home.cleanup();
  }
});

const rows = [
  { name: '--install', args: ['--install'], sig: 'SIGINT', hang: 'systemctl', success: /now starts by itself/ },
  { name: '--install, asking logind', args: ['--install'], sig: 'SIGTERM', hang: 'loginctl', success: /now starts by itself/ },
  {
    name: '--uninstall', args: ['--uninstall'], sig: 'SIGTERM', hang: 'systemctl', success: /is removed from this computer/,
    before: (home) => {
      fs.mkdirSync(path.dirname(home.unit), { recursive: true });
      fs.writeFileSync(home.unit, '[Service]\n');
    },
  },
  {
    name: '--link, restarting the service after the link', args: ['--link'], sig: 'SIGINT', hang: 'systemctl', stdout: /\nStopped\.\n$/,
    before: async (home) => {
      fs.mkdirSync(path.dirname(home.unit), { recursive: true });
      fs.writeFileSync(home.unit, '[Service]\n');
      await h.dev('POST', '/_dev/script', { function: 'machine_pair_start', answers: [{ status: 'paired' }], repeat: true });
      await h.dev('POST', '/_dev/script', { function: 'machine_pair_poll', answers: [{ status: 'paired', extra: { name: 'Desk' } }], repeat: true });
    },
    after: (home) => assert.strictEqual(JSON.parse(fs.readFileSync(path.join(home.state, 'agent.json'), 'utf8')).paired, true, 'the link stays saved'),
  },
];

for (const row of rows) {
  test(`${row.sig} stops ${row.name} while ${row.hang} hangs`, { skip }, async () => {
    const home = linuxHome('signals');
    try {
      await h.stopsWhileHanging(home, row.hang, row, { exe: program });
    } finally {
      home.cleanup();
    }
  });
}

test('SIGTERM ends the background mode in a report that gets no answer', { skip }, async () => {
  const home = linuxHome('bg-slow');
  let bg;
  try {
    await linkHome(home);
    const token = JSON.parse(fs.readFileSync(path.join(home.state, 'agent.json'), 'utf8')).device_code;
    await h.dev('POST', '/_dev/faults', { fault: 'slow', function: 'machine_report', token, count: 0, delay: 60000 });
    bg = h.run(home, ['--background'], { exe: program });
    await h.waitFor('a report in flight', async () => {
      const list = (await h.dev('GET', '/_dev/requests?function=machine_report')).requests;
      return list.some((q) => q.token === token) || bg.child.exitCode !== null;
    }, { timeout: 15000 });
    assert.strictEqual(bg.child.exitCode, null, home.log());
    const end = await h.stopWith(bg, 'SIGTERM');
    assert.ok(end.ms < 1000, `ended ${end.ms} ms after SIGTERM`);
    assert.strictEqual(end.code, 0);
    assert.match(home.log(), /Orvel Agent stopping\n$/);
  } finally {
    if (bg && bg.child.exitCode === null && bg.child.signalCode === null) {
      bg.child.kill('SIGKILL');
      await bg.done;
    }
    home.cleanup();
  }
});
