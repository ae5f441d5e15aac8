'use strict';
// Control-C and SIGTERM stop the terminal commands, also while a tool they run hangs: the tool
// and what it started are killed, the command says "Stopped." and exits with 1 within a second.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

h.useService(test);

function writePlist(home) {
  const dir = path.join(home.home, 'Library', 'LaunchAgents');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'app.orvel.agent.plist'), '<plist/>\n');
}

const rows = [
  { name: '--install', args: ['--install'], sig: 'SIGINT', success: /now starts by itself/ },
  { name: '--uninstall', args: ['--uninstall'], sig: 'SIGTERM', success: /is removed from this Mac/, before: writePlist },
  {
    name: '--link, restarting the service after the link',
    args: ['--link'],
    sig: 'SIGINT',
    stdout: /\nStopped\.\n$/,
    before: async (home) => {
      writePlist(home);
      await h.dev('POST', '/_dev/script', { function: 'machine_pair_start', answers: [{ status: 'paired' }], repeat: true });
      await h.dev('POST', '/_dev/script', { function: 'machine_pair_poll', answers: [{ status: 'paired', extra: { name: 'Desk' } }], repeat: true });
    },
    after: (home) => assert.strictEqual(JSON.parse(home.stateFile()).paired, true, 'the link stays saved'),
  },
];

for (const row of rows) {
  test(`${row.sig} stops ${row.name} while launchctl hangs`, async () => {
    const home = h.makeHome('signals');
    try {
      await h.stopsWhileHanging(home, 'launchctl', row);
    } finally {
      home.cleanup();
    }
  });
}

test('Control-C while --link waits for the code says the link stop text', async () => {
  const home = h.makeHome('signals-link');
  try {
    const r = h.run(home, ['--link']);
    await h.waitFor('the code', () => /Your code: /.test(r.out.stdout));
    r.child.kill('SIGINT');
    const end = await r.done;
    assert.strictEqual(end.code, 1);
    assert.ok(end.stdout.endsWith('\nStopped. This Mac is not linked yet; run the same line again when you are ready.\n'), end.stdout);
  } finally {
    home.cleanup();
  }
});
