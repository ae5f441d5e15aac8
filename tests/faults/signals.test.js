'use strict';
// Every mode ends within a second of SIGINT, SIGTERM or SIGHUP, whatever it is waiting for: the
// background agent (also in the middle of a report the service does not answer), the terminal
// link waiting for its code, and the app (also while another process holds its lock). The
// terminal commands with a hanging tool are in tests/e2e/signals.test.js.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const f = require('./lib');

f.useService(test);

// Another process holding agent.lock until killed.
async function holdLock({ home }) {
  fs.mkdirSync(home.state, { recursive: true, mode: 0o700 });
  const held = path.join(home.dir, 'lock.held');
  const holder = spawn('flock', [path.join(home.state, 'agent.lock'), '-c', `touch '${held}'; exec sleep 60`],
    { stdio: 'ignore' });
  await f.waitFor('the lock held', () => fs.existsSync(held), { timeout: 5000 });
  return () => holder.kill('SIGKILL');
}

const started = ({ home }) => /; plan \{/.test(home.log());

async function slowReport(token) {
  await f.dev('POST', '/_dev/faults', { fault: 'slow', function: 'machine_report', token, count: 0, delay: 60000 });
}

const modes = [
  {
    name: 'background, reporting', sig: 'SIGTERM', code: 0, linked: true,
    ready: ({ home }) => /status: Linked as /.test(home.log()),
  },
  {
    name: 'background, reporting (a hang-up)', sig: 'SIGHUP', code: 0, linked: true,
    ready: ({ home }) => /status: Linked as /.test(home.log()),
  },
  {
    name: 'background, in a report that gets no answer', sig: 'SIGINT', code: 0, linked: true,
    before: ({ token }) => slowReport(token),
    ready: async ({ token }) => (await f.reportsOf(token)).length > 0,
  },
  {
    name: '--link, waiting for the code', sig: 'SIGTERM', code: 1, args: ['--link'],
    ready: ({ r }) => /Your code: /.test(r.out.stdout),
    stdout: /\nStopped\. This Mac is not linked yet; run the same line again when you are ready\.\n$/,
  },
  {
    name: '--link, in a first request that gets no answer', sig: 'SIGINT', code: 1, args: ['--link'],
    before: () => f.dev('POST', '/_dev/faults', { fault: 'slow', function: 'machine_pair_start', count: 0, delay: 60000 }),
    ready: async () => (await f.dev('GET', '/_dev/requests?function=machine_pair_start')).requests.length > 0,
    stdout: /\nStopped\. This Mac is not linked yet/,
  },
  {
    name: 'the app started at login', sig: 'SIGTERM', code: 0, linked: true, app: true, args: ['--background'],
    ready: ({ home }) => /running in the background without one\n/.test(home.log()) && /status: Linked as /.test(home.log()),
  },
  {
    name: 'the app opened by the owner, in a report that gets no answer', sig: 'SIGINT', code: 0, linked: true, app: true,
    before: ({ token }) => slowReport(token),
    ready: async ({ token }) => (await f.reportsOf(token)).length > 0,
  },
  {
    name: 'the app opened by the owner, waiting for the lock another process holds', sig: 'SIGTERM', code: 0,
    app: true, before: holdLock, ready: started,
  },
  {
    name: 'the app started at login, waiting for the lock another process holds', sig: 'SIGHUP', code: 0,
    app: true, args: ['--background'], before: holdLock, ready: started,
  },
];

for (const m of modes) {
  test(`${m.sig} ends ${m.name} within 1 s`, async () => {
    const { home, token } = m.linked ? await f.linkedHome('signals') : { home: f.makeHome('signals') };
    let r;
    let undo;
    try {
      if (m.before) undo = await m.before({ home, token });
      const exe = m.app ? f.bundleCopy(path.join(home.home, 'Applications')).exe : f.program;
      r = f.run(home, m.args ?? (m.app ? [] : ['--background']), { exe });
      await f.waitFor(`${m.name}: ready`, async () => (await m.ready({ home, token, r })) || r.child.exitCode !== null, { timeout: 15000 });
      assert.strictEqual(r.child.exitCode, null, `ended early: ${r.out.stdout}${r.out.stderr}${home.log()}`);
      const end = await f.endsAfter(r, m.sig);
      assert.ok(end.ms < 1000, `ended ${end.ms} ms after ${m.sig}`);
      assert.strictEqual(end.code, m.code, end.stdout + end.stderr);
      if (m.stdout) assert.match(end.stdout, m.stdout);
      if (m.code === 0) assert.match(home.log(), /Orvel Agent stopping\n$/);
      f.assertOneEventPerLine(assert, home);
    } finally {
      if (r && r.child.exitCode === null && r.child.signalCode === null) {
        r.child.kill('SIGKILL');
        await r.done;
      }
      if (typeof undo === 'function') undo();
      home.cleanup();
    }
  });
}
