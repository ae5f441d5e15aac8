// scripts/setup on a Mac: Homebrew with the tree's Brewfile instead of apt, no root asked for.
// A stub `uname` answers Darwin; `brew` and `npm` are recording stand-ins.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

test('scripts/setup on Darwin runs brew bundle with the Brewfile and says what is Linux-only', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-setup-'));
  try {
    const bin = path.join(dir, 'bin');
    const calls = path.join(dir, 'calls');
    fs.mkdirSync(bin);
    const stub = (name, body = '') => fs.writeFileSync(path.join(bin, name),
      `#!/bin/sh\necho "${name} $*" >>"${calls}"\n${body}\n`, { mode: 0o755 });
    stub('uname', 'echo Darwin');
    stub('brew');
    stub('npm');
    // Anything that would install Debian packages must not be reached.
    for (const name of ['apt-get', 'dpkg-query']) stub(name, 'exit 99');
    const r = spawnSync('bash', [path.join(root, 'scripts', 'setup')],
      { encoding: 'utf8', env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
    assert.strictEqual(r.status, 0, r.stdout + r.stderr);
    const lines = fs.readFileSync(calls, 'utf8').trim().split('\n');
    const brewfile = path.join(root, 'packaging', 'macos', 'Brewfile');
    assert.ok(lines.includes(`brew bundle --file=${brewfile}`), lines.join('\n'));
    assert.ok(!lines.some((l) => /^(apt-get|dpkg-query)/.test(l)), lines.join('\n'));
    assert.match(r.stdout, /Linux-only/);
    assert.match(fs.readFileSync(brewfile, 'utf8'), /^brew "pkgconf"$/m);

    // Without Homebrew it says where to get it and fails.
    fs.rmSync(path.join(bin, 'brew'));
    const env = { ...process.env, PATH: `${bin}:/usr/bin:/bin` };
    const r2 = spawnSync('bash', [path.join(root, 'scripts', 'setup')], { encoding: 'utf8', env });
    if (!fs.existsSync('/usr/bin/brew') && !fs.existsSync('/bin/brew')) {
      assert.notStrictEqual(r2.status, 0);
      assert.match(r2.stderr, /Homebrew is missing/);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
