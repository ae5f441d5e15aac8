'use strict';
// The Linux program's remote actions end to end: the background agent linked to devservice, with
// a private system bus carrying python3-dbusmock's logind and a private session bus carrying an
// mpv player. Commands queued at the service pause the player and put the (mock) machine to sleep;
// the capabilities sent with the specs say so, and --remote-log shows what was done. Nothing
// reaches the machine's own buses, power or volume.
// The program is the dev-linux build (ORVEL_LINUX_BUILD_DIR, else build/dev-linux).
const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const r = require('./lib-remote');

const exe = path.join(process.env.ORVEL_LINUX_BUILD_DIR || path.join(h.root, 'build', 'dev-linux'), 'orvel-agent');
const PYTHON = '/usr/bin/python3';
const MPRIS = '/usr/lib/mpv-mpris/mpris.so';
const missing = [];
if (!fs.existsSync(exe)) missing.push(`${exe} (a dev-linux build)`);
for (const tool of ['dbus-daemon', 'mpv', 'playerctl']) if (!r.which(tool)) missing.push(tool);
if (!fs.existsSync(PYTHON)) missing.push(PYTHON);
if (!fs.existsSync(MPRIS)) missing.push('mpv-mpris');

h.useService(test);

// A started helper in a process group of its own; stop() ends it with what it started.
function start(cmd, args, env, { capture = false } = {}) {
  const child = spawn(cmd, args, { env, detached: true, stdio: ['ignore', capture ? 'pipe' : 'ignore', 'ignore'] });
  return {
    child,
    stop() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch (_) {
        // already gone
      }
    },
  };
}

async function privateBus() {
  const d = start('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], process.env, { capture: true });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    d.child.stdout.on('data', (b) => {
      out += b;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    d.child.on('exit', () => reject(new Error('dbus-daemon ended')));
  });
  return { ...d, address };
}

function owned(address, name) {
  try {
    const out = execFileSync('dbus-send', ['--bus=' + address, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', `string:${name}`], { encoding: 'utf8' });
    return /boolean true/.test(out);
  } catch (_) {
    return false;
  }
}

test('media and power commands reach the desktop services, and the record shows them', { skip: h.skipUnlessInstalled(missing) }, async () => {
  const helpers = [];
  const home = h.makeHome('linux-desktop');
  let bg;
  try {
    const system = await privateBus();
    const session = await privateBus();
    helpers.push(system, session);
    helpers.push(start(PYTHON, ['-m', 'dbusmock', '--system', '--template', 'logind'], { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: system.address }));
    await h.waitFor('the logind mock', () => owned(system.address, 'org.freedesktop.login1'));

    // One second of a tone, played in a loop.
    const tone = path.join(home.dir, 'tone.wav');
    const n = 8000;
    const wav = Buffer.alloc(44 + n * 2);
    wav.write('RIFF', 0); wav.writeUInt32LE(36 + n * 2, 4); wav.write('WAVEfmt ', 8);
    wav.writeUInt32LE(16, 16); wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(8000, 24);
    wav.writeUInt32LE(16000, 28); wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34); wav.write('data', 36);
    wav.writeUInt32LE(n * 2, 40);
    for (let i = 0; i < n; i++) wav.writeInt16LE(i % 40 < 20 ? 6000 : -6000, 44 + i * 2);
    fs.writeFileSync(tone, wav);
    const sessionEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: session.address };
    helpers.push(start('mpv', ['--idle=yes', '--no-config', '--no-video', '--ao=null', '--loop-file=inf', `--script=${MPRIS}`, tone], sessionEnv));
    const status = () => {
      try {
        return execFileSync('playerctl', ['-p', 'mpv', 'status'], { env: sessionEnv, encoding: 'utf8' }).trim();
      } catch (_) {
        return '';
      }
    };
    await h.waitFor('mpv playing', () => status() === 'Playing');

    // The program sees only the private buses, and no audio server of this machine.
    const env = {
      ...r.withoutDisplay(home.env),
      DBUS_SYSTEM_BUS_ADDRESS: system.address,
      DBUS_SESSION_BUS_ADDRESS: session.address,
      XDG_RUNTIME_DIR: path.join(home.dir, 'run'),
    };
    fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
    for (const tool of ['xdg-open', 'wpctl', 'pactl']) {
      fs.writeFileSync(path.join(home.bin, tool), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
    }
    const link = h.run(home, ['--link'], { exe, env });
    const code = await h.waitFor('the code', () => (link.out.stdout.match(/Your code: {2}([A-Z]{4}-[A-Z]{4})/) || [])[1]);
    await h.dev('POST', '/_dev/confirm', { code: code.replace('-', '') });
    assert.strictEqual((await link.done).code, 0);
    const token = JSON.parse(home.stateFile()).device_code;
    assert.strictEqual((await h.run(home, ['--remote-on'], { exe, env }).done).code, 0);

    await r.fastIntervals();
    bg = h.run(home, ['--background'], { exe, env });
    await r.logLine(home, /remote: remote control from Orvel is allowed on this machine\n/);

    const media = await r.command(token, 'media', { action: 'play_pause' });
    assert.deepStrictEqual([media.p_ok, media.p_result], [true, { action: 'play_pause' }]);
    await h.waitFor('mpv paused', () => status() === 'Paused');

    const power = await r.command(token, 'power', { action: 'sleep' });
    assert.deepStrictEqual([power.p_ok, power.p_result], [true, { action: 'sleep' }]);
    await r.logLine(home, /remote: sleep asked from Orvel\n/);
    const calls = () => execFileSync('dbus-send', ['--bus=' + system.address, '--print-reply', '--dest=org.freedesktop.login1',
      '/org/freedesktop/login1', 'org.freedesktop.DBus.Mock.GetCalls'], { encoding: 'utf8' });
    const slept = await h.waitFor('Suspend on logind', () => (/string "Suspend"[\s\S]*boolean false/.test(calls()) ? true : null));
    assert.ok(slept);

    const specs = (await r.reports(token)).filter((x) => x.p_specs).at(-1).p_specs;
    assert.deepStrictEqual(specs.remote, { enabled: true, os: 'linux', input: false, power: true, media: true, launch: true });

    bg.child.kill('SIGTERM');
    assert.strictEqual((await bg.done).code, 0);
    bg = null;
    const log = await h.run(home, ['--remote-log'], { exe, env }).done;
    assert.strictEqual(log.code, 0, log.stdout + log.stderr);
    assert.match(log.stdout, /command media \{"action":"play_pause"\} \(id [^)]+\): ok\n/);
    assert.match(log.stdout, /command power \{"action":"sleep"\} \(id [^)]+\): ok\n/);
    assert.match(log.stdout, /The record holds: 2 lines/);
  } finally {
    if (bg) {
      bg.child.kill('SIGTERM');
      await bg.done;
    }
    for (const x of helpers.reverse()) x.stop();
    home.cleanup();
  }
});
