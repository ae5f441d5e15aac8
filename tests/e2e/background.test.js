'use strict';
// The background mode that the login service runs.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

h.useService(test);

async function linkedHome(name) {
  const home = h.makeHome(name);
  await h.link(home);
  const state = JSON.parse(home.stateFile());
  return { home, state };
}

test('reports arrive, the first with specs and version; one copy at a time; SIGTERM stops it', async () => {
  const { home, state } = await linkedHome('bg');
  try {
    await h.dev('POST', '/_dev/script', { function: 'machine_report', answers: [{ status: 'ok', interval: 1 }], repeat: true });
    const bg = h.run(home, ['--background']);
    const reports = await h.waitFor('two reports', async () => {
      const list = (await h.dev('GET', '/_dev/requests?function=machine_report')).requests
        .map((r) => JSON.parse(r.body)).filter((b) => b.p_token === state.device_code);
      return list.length >= 2 && list;
    }, { timeout: 30000 });
    const [first, second] = reports;
    assert.ok(first.p_specs, 'first report has specs');
    assert.match(first.p_agent_version, /^[0-9a-f]{7}$/);
    assert.strictEqual(second.p_specs, undefined);
    assert.strictEqual(second.p_agent_version, undefined);
    assert.ok(typeof first.p_sample.cpu === 'number', JSON.stringify(first.p_sample));
    assert.ok(first.p_sample.mem_total > 0);

    const other = await h.run(home, ['--background']).done;
    assert.strictEqual(other.code, 0);
    assert.match(home.log(), /another copy is already running; exiting\n/);

    bg.child.kill('SIGTERM');
    const end = await bg.done;
    assert.strictEqual(end.code, 0);
    assert.match(home.log(), /Orvel Agent stopping\n$/);
    assert.match(home.log(), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Orvel Agent [0-9a-f]{7} starting \(state in .+\)\n\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d games: /);
  } finally {
    home.cleanup();
  }
});

test('a service that no longer knows the Mac makes it forget the link', async () => {
  const home = h.makeHome('unknown');
  try {
    fs.mkdirSync(home.state, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(home.state, 'agent.json'),
      JSON.stringify({ device_code: 'x'.repeat(43), paired: true, name: 'Gone' }, null, 2) + '\n', { mode: 0o600 });
    const bg = h.run(home, ['--background']);
    await h.waitFor('the link forgotten', () => home.stateFile() === '{}\n', { timeout: 30000 });
    bg.child.kill('SIGTERM');
    assert.strictEqual((await bg.done).code, 0);
  } finally {
    home.cleanup();
  }
});

test('odd files in the state folder: refused without hanging; a linked log stops the start', async () => {
  const home = h.makeHome('hostile');
  try {
    fs.mkdirSync(home.state, { recursive: true });
    // FIFOs where the state, sessions and remote files go: read as unreadable, never waited on.
    for (const name of ['agent.json', 'games.json', 'remote.json']) {
      execFileSync('mkfifo', [path.join(home.state, name)]);
    }
    const bg = h.run(home, ['--background']);
    await h.waitFor('the afresh line', () => /status: Not linked\n/.test(home.log()), { timeout: 5000 });
    const log = home.log();
    assert.match(log, /could not read the saved state, starting afresh: reading .*agent\.json: not a regular file\n/);
    assert.match(log, /remote: remote control stays off: reading .*remote\.json: not a regular file\n/);
    bg.child.kill('SIGTERM');
    const end = await bg.done;
    assert.strictEqual(end.code, 0);

    // The log a link to another file: not followed, and the start fails as for an unopenable log.
    const other = path.join(home.dir, 'other.txt');
    fs.writeFileSync(other, 'keep me\n');
    const logPath = path.join(home.state, 'agent.log');
    fs.rmSync(logPath);
    fs.symlinkSync(other, logPath);
    const refused = await h.run(home, ['--background']).done;
    assert.strictEqual(refused.code, 1);
    assert.strictEqual(refused.stderr, `Orvel Agent cannot start: opening ${logPath}: a symbolic link, not followed\n`);
    assert.strictEqual(fs.readFileSync(other, 'utf8'), 'keep me\n');
  } finally {
    home.cleanup();
  }
});
