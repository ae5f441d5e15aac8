// Shared pieces of the end-to-end tests: devservice on the dev build's address, a temporary home
// with recording `open` and `launchctl` first on PATH, and the built program.
//
// The program's service address is compiled in: 127.0.0.1:54321 for the dev preset. To run the
// e2e tests beside another copy of them (or beside scripts/demo), build into another folder with
// another port and say so here:
//   cmake --preset dev -B build/e2e-X -DORVEL_SUPABASE_URL=http://127.0.0.1:PORT -DORVEL_URL=http://127.0.0.1:PORT
//   ORVEL_BUILD_DIR=$PWD/build/e2e-X ORVEL_E2E_PORT=PORT node --test --test-concurrency=1 tests/e2e/
'use strict';

const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.ORVEL_BUILD_DIR || path.join(root, 'build', 'dev');
const program = path.join(buildDir, 'OrvelAgent');
const bundle = path.join(buildDir, 'Orvel Agent.app');
// The dev build's settings point here.
const port = Number(process.env.ORVEL_E2E_PORT || 54321);
const serviceURL = `http://127.0.0.1:${port}`;
const apikey = 'dev-anon-key-0123456789abcdefghijklmnopqrstuvw';

// The skip reason for a missing tool, as node:test takes it (false: nothing missing). Where every
// test must run (ORVEL_REQUIRE_ALL=1, as scripts/test sets it) the missing tool also adds a
// failing test, so the run cannot pass with parts of it skipped.
function skipUnlessInstalled(missing) {
  if (missing.length === 0) return false;
  const reason = `needs ${missing.join(', ')} (not installed)`;
  if (process.env.ORVEL_REQUIRE_ALL === '1') {
    require('node:test')('everything these tests need is installed', () => {
      throw new Error(`${reason}; scripts/setup installs it`);
    });
  }
  return reason;
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function waitFor(what, fn, { timeout = 20000, every = 100 } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(every);
  }
}

// Starts devservice on the build's port; resolves once it listens.
async function startService() {
  const child = spawn(process.execPath, [path.join(root, 'devservice'), '--port', String(port),
    '--exit-on-stdin-close', '--quiet'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const firstLine = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`devservice exited with ${code}`)));
  });
  child.stdout.resume();
  return {
    child,
    firstLine,
    async stop() {
      child.stdin.end();
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
    },
  };
}

// Registers devservice for a test file: started before its tests, stopped after them, and (with
// reset) emptied before each one.
function useService(test, { reset = true } = {}) {
  let service;
  test.before(async () => {
    service = await startService();
  });
  test.after(async () => {
    await service.stop();
  });
  if (reset) {
    test.beforeEach(async () => {
      await dev('POST', '/_dev/reset');
    });
  }
}

async function dev(method, p, body) {
  const res = await fetch(serviceURL + p, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${p}: HTTP ${res.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// A temporary home: HOME, the state folder, and a bin folder with recording tools.
function makeHome(name = 'e2e') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `orvel-${name}-`));
  const home = path.join(dir, 'home');
  const state = path.join(home, 'Library', 'Application Support', 'Orvel Agent');
  const bin = path.join(dir, 'bin');
  const calls = path.join(dir, 'calls.log');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin);
  for (const tool of ['open', 'launchctl']) {
    fs.writeFileSync(path.join(bin, tool),
      `#!/bin/sh\nprintf '%s' "${tool}" >> "${calls}"\nfor a in "$@"; do printf ' %s' "$a" >> "${calls}"; done\necho >> "${calls}"\nexit 0\n`,
      { mode: 0o755 });
  }
  const env = {
    ...process.env,
    HOME: home,
    PATH: `${bin}:${process.env.PATH}`,
    ORVEL_AGENT_HOME: state,
    TZ: 'UTC',
  };
  return {
    dir, home, state, bin, env,
    calls() {
      return fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean) : [];
    },
    log() {
      const p = path.join(state, 'agent.log');
      return fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '';
    },
    stateFile() {
      return fs.readFileSync(path.join(state, 'agent.json'), 'utf8');
    },
    cleanup() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Runs the program; returns a handle with its output so far and its end.
function run(h, args, { exe = program, env = h.env } = {}) {
  const child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const done = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, ...out })));
  return { child, out, done };
}

// Links a home through the terminal command and the owner's confirmation; resolves with the name.
async function link(h) {
  const r = run(h, ['--link']);
  const code = await waitFor('the code', () => {
    const m = r.out.stdout.match(/Your code: {2}([A-Z]{4}-[A-Z]{4})/);
    return m && m[1];
  });
  await dev('POST', '/_dev/confirm', { code: code.replace('-', '') });
  const end = await r.done;
  if (end.code !== 0) throw new Error(`--link ended with ${end.code}: ${end.stdout}${end.stderr}`);
  return { code, end };
}

async function machines() {
  const m = await dev('GET', '/_dev/machines');
  return Array.isArray(m) ? m : m.machines;
}

// A copy of the built program in a bundle "Orvel Agent.app" inside folder.
function bundleCopy(folder) {
  const bundleDir = path.join(folder, 'Orvel Agent.app');
  const exe = path.join(bundleDir, 'Contents', 'MacOS', 'OrvelAgent');
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.copyFileSync(program, exe);
  fs.chmodSync(exe, 0o755);
  fs.copyFileSync(path.join(bundle, 'Contents', 'Info.plist'), path.join(bundleDir, 'Contents', 'Info.plist'));
  return { bundle: bundleDir, exe };
}

// A tool that never ends and leaves a child of its own behind it, first on PATH of a home (any
// object with dir and bin folders): started() once it runs, child() the pid of what it started.
function hangingTool(home, name) {
  const started = path.join(home.dir, `${name}.started`);
  const pid = path.join(home.dir, `${name}.child`);
  fs.writeFileSync(path.join(home.bin, name),
    `#!/bin/sh\nsleep 1000 &\necho $! > "${pid}"\ntouch "${started}"\nwait\n`, { mode: 0o755 });
  return { started: () => fs.existsSync(started), child: () => Number(fs.readFileSync(pid, 'utf8')) };
}

// Running, and not only a zombie waiting to be reaped.
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch (_) {
    return false;
  }
}

// Sends sig to a run of the program; resolves its end with ms, the time it took after the signal.
async function stopWith(r, sig) {
  const t0 = process.hrtime.bigint();
  r.child.kill(sig);
  const end = await r.done;
  return { ...end, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}

// One row of a signal table: the command runs while `tool` hangs, row.sig stops it within 1 s with
// exit 1 and its stop text (row.stdout, else "Stopped." on standard error) and never its success
// text (row.success), and what the tool started is killed with it. row.before and row.after see
// the home; runOpts goes to run().
async function stopsWhileHanging(home, tool, row, runOpts = {}) {
  const t = hangingTool(home, tool);
  if (row.before) await row.before(home);
  const r = run(home, row.args, runOpts);
  await waitFor(`${tool} to hang`, () => t.started() || r.child.exitCode !== null, { every: 20 });
  assert.strictEqual(r.child.exitCode, null, r.out.stdout + r.out.stderr);
  const end = await stopWith(r, row.sig);
  assert.ok(end.ms < 1000, `ended ${end.ms} ms after ${row.sig}`);
  assert.strictEqual(end.code, 1, end.stdout + end.stderr);
  if (row.stdout) assert.match(end.stdout, row.stdout);
  else assert.match(end.stderr, /(^|\n)Stopped\.\n$/);
  if (row.success) assert.doesNotMatch(end.stdout, row.success);
  assert.ok(!running(t.child()), `what ${tool} started is killed with it`);
  if (row.after) row.after(home);
}

module.exports = { root, buildDir, program, bundle, serviceURL, apikey, skipUnlessInstalled, sleep, waitFor,
  startService, useService, dev, makeHome, run, link, machines, bundleCopy, hangingTool, running, stopWith,
  stopsWhileHanging };
