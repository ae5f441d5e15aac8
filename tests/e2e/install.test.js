'use strict';
// Installing and removing the login service of the bare program.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

test('--install copies the program, writes the property list, loads it; --uninstall removes it', async () => {
  const home = h.makeHome('install');
  try {
    const inst = await h.run(home, ['--install']).done;
    assert.strictEqual(inst.code, 0, inst.stderr);
    // Progress lines of the install come first.
    assert.ok(inst.stdout.startsWith(`installed the program in ${home.state}\n`), inst.stdout);
    assert.ok(inst.stdout.endsWith(
      'Orvel Agent now starts by itself whenever you log in, and it is running now.\n' +
      `This Mac is not linked to Orvel yet. To link it, run:\n    ${JSON.stringify(h.program)} --link\n`), inst.stdout);
    const copy = path.join(home.state, 'OrvelAgent');
    assert.ok(fs.statSync(copy).mode & 0o100);
    assert.deepStrictEqual(fs.readFileSync(copy), fs.readFileSync(h.program));
    const plist = path.join(home.home, 'Library', 'LaunchAgents', 'app.orvel.agent.plist');
    const text = fs.readFileSync(plist, 'utf8');
    assert.ok(text.includes(`<string>${copy}</string>`));
    assert.ok(text.includes('<string>--background</string>'));
    assert.ok(home.calls().some((c) => c.startsWith('launchctl bootstrap gui/')), home.calls().join('\n'));

    const un = await h.run(home, ['--uninstall']).done;
    assert.strictEqual(un.code, 0, un.stderr);
    assert.ok(un.stdout.endsWith(
      'Orvel Agent is removed from this Mac: it no longer starts by itself, and its files are gone.\n' +
      'This Mac still shows in Orvel, under My machines. Open it there and choose Remove to take it off the list.\n'), un.stdout);
    assert.ok(!fs.existsSync(plist));
    assert.ok(!fs.existsSync(copy));
    assert.ok(home.calls().some((c) => c.startsWith('launchctl bootout gui/')));
  } finally {
    home.cleanup();
  }
});

test('the remote switches change remote.json', async () => {
  const home = h.makeHome('remote');
  try {
    const on = await h.run(home, ['--remote-on']).done;
    assert.strictEqual(on.code, 0);
    assert.ok(on.stdout.startsWith('Remote control from Orvel is now allowed on this Mac.\n'));
    const file = path.join(home.state, 'remote.json');
    assert.strictEqual(JSON.parse(fs.readFileSync(file, 'utf8')).enabled, true);
    const off = await h.run(home, ['--remote-off']).done;
    assert.strictEqual(off.stdout, 'Remote control from Orvel is now off on this Mac.\n');
    assert.strictEqual(JSON.parse(fs.readFileSync(file, 'utf8')).enabled, false);
  } finally {
    home.cleanup();
  }
});

test('a program reached through a symbolic link reports the usage and version', async () => {
  const home = h.makeHome('usage');
  try {
    const v = await h.run(home, ['--version']).done;
    assert.match(v.stdout, /^Orvel Agent [0-9a-f]{7}\n$/);
    const bad = await h.run(home, ['--nope']).done;
    assert.strictEqual(bad.code, 2);
    assert.ok(bad.stdout.startsWith('Orvel Agent: sends this Mac'));
  } finally {
    home.cleanup();
  }
});
