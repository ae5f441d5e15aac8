'use strict';
// A full disk when --link saves the link: the command says why and fails, instead of claiming
// a link that the next run would not find.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const f = require('./lib');

f.useService(test);

function whyNot() {
  if (process.getuid() !== 0) return 'needs root, for a small tmpfs in a private mount namespace';
  try {
    execFileSync('unshare', ['-m', 'true'], { stdio: 'ignore' });
  } catch (e) {
    return `unshare -m does not work here (${e.message})`;
  }
  return null;
}

const skip = whyNot();

test('--link on a full disk prints the save error and exits 1', { skip: skip ?? false }, async () => {
  await f.dev('POST', '/_dev/script', { function: 'machine_pair_start', answers: [{ status: 'paired' }], repeat: true });
  await f.dev('POST', '/_dev/script', { function: 'machine_pair_poll', answers: [{ status: 'paired', extra: { name: 'Full' } }], repeat: true });
  const home = f.makeHome('disk');
  try {
    fs.mkdirSync(home.state, { recursive: true, mode: 0o700 });
    // Mounted only inside the command's own namespace: a 64 KiB disk, filled up before it runs.
    const script = 'mount -t tmpfs -o size=64k tmpfs "$1" && (dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null; true) && shift && exec "$@"';
    const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script, 'sh', home.state, f.program, '--link'],
      { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = { stdout: '', stderr: '' };
    child.stdout.on('data', (d) => (out.stdout += d));
    child.stderr.on('data', (d) => (out.stderr += d));
    const code = await new Promise((r) => child.on('exit', r));
    assert.strictEqual(code, 1, out.stdout + out.stderr);
    assert.match(out.stderr, new RegExp(`${path.join(home.state, 'agent.json').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}.*No space left on device`));
    assert.doesNotMatch(out.stdout, /This Mac now shows in Orvel/);
    // Outside the namespace nothing was written.
    assert.ok(!fs.existsSync(path.join(home.state, 'agent.json')));
  } finally {
    home.cleanup();
  }
});

if (skip) test('full disk trial skipped', () => console.log(`# skipped the full-disk trial: ${skip}`));
