'use strict';
// Odd things where the agent keeps its files: a FIFO, a link, a folder, a huge file. Each gets
// its behaviour within 5 s, and SIGTERM still ends the agent within 1 s.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const f = require('./lib');

f.useService(test);

const fifo = (p) => execFileSync('mkfifo', [p]);
const hostile = {
  fifo,
  folder: (p) => fs.mkdirSync(p),
  'link to /dev/zero': (p) => fs.symlinkSync('/dev/zero', p),
  // Sparse: big to read, cheap to make.
  huge: (p) => {
    fs.writeFileSync(p, '{"device_code":"');
    fs.truncateSync(p, 100 << 20);
  },
};

function steamList(home) {
  return path.join(home.home, 'Library', 'Application Support', 'Steam', 'steamapps', 'libraryfolders.vdf');
}

// file: where the odd thing goes; linked: start from a link the service knows; expect: 'runs'
// (with `line` in the log) or 'refuses' (start-up fails, saying so).
const rows = [
  ...['fifo', 'folder', 'link to /dev/zero', 'huge'].map((kind) => ({
    file: 'agent.json', kind, expect: 'runs', line: /could not read the saved state, starting afresh: .*agent\.json/,
  })),
  ...['fifo', 'folder'].map((kind) => ({ file: 'agent.log', kind, expect: 'refuses' })),
  {
    file: 'agent.log', kind: 'link to a file', expect: 'refuses',
    make: (p, dir) => {
      fs.writeFileSync(path.join(dir, 'precious.txt'), 'keep me\n'.repeat(200000));
      fs.symlinkSync(path.join(dir, 'precious.txt'), p);
    },
    check: (dir) => assert.strictEqual(fs.readFileSync(path.join(dir, 'precious.txt'), 'utf8'), 'keep me\n'.repeat(200000)),
  },
  {
    file: 'agent.log', kind: 'hard link to a file', expect: 'refuses',
    make: (p, dir) => {
      fs.writeFileSync(path.join(dir, 'precious.txt'), 'keep me\n'.repeat(200000));
      fs.linkSync(path.join(dir, 'precious.txt'), p);
    },
    check: (dir) => assert.strictEqual(fs.readFileSync(path.join(dir, 'precious.txt'), 'utf8'), 'keep me\n'.repeat(200000)),
  },
  {
    file: 'agent.log', kind: 'over the cap', expect: 'runs', line: /starting \(state in /,
    make: (p) => fs.writeFileSync(p, 'old line\n'.repeat(200000)),
    check: (dir, state) => assert.ok(fs.statSync(path.join(state, 'agent.log')).size < 1 << 20),
  },
  {
    file: 'agent.lock', kind: 'link to a file', expect: 'runs', line: /carrying on/,
    make: (p, dir) => {
      fs.writeFileSync(path.join(dir, 'other.lock'), '');
      fs.symlinkSync(path.join(dir, 'other.lock'), p);
    },
  },
  ...['fifo', 'folder', 'huge'].map((kind) => ({ file: 'remote.json', kind, linked: true, expect: 'runs', line: /status: Linked as /, })),
  ...['fifo', 'huge'].map((kind) => ({
    file: 'games.json', kind, linked: true, expect: 'runs', line: /games: could not read the saved sessions, starting afresh/,
  })),
  ...['fifo', 'link to /dev/zero'].map((kind) => ({ file: 'steam', kind, expect: 'runs', line: /games: .* Steam librar/ })),
];

async function trial(row) {
  const name = `${row.file} ${row.kind}`;
  const { home } = row.linked ? await f.linkedHome('hostile') : { home: f.makeHome('hostile') };
  let bg;
  try {
    fs.mkdirSync(home.state, { recursive: true, mode: 0o700 });
    const target = row.file === 'steam' ? steamList(home) : path.join(home.state, row.file);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    if (fs.existsSync(target)) fs.rmSync(target);
    (row.make ?? hostile[row.kind])(target, home.dir);
    bg = f.run(home, ['--background']);
    if (row.expect === 'refuses') {
      const end = await Promise.race([bg.done, f.sleep(5000).then(() => null)]);
      assert.ok(end, `${name}: still running after 5 s`);
      assert.strictEqual(end.code, 1, `${name}: ${end.stderr}`);
      assert.match(end.stderr, /^Orvel Agent cannot start: .*agent\.log/, name);
    } else {
      let seen = null;
      try {
        await f.waitFor(`${name}: ${row.line}`, () => row.line.test(home.log()) || bg.child.exitCode !== null, { timeout: 5000 });
      } catch (e) {
        seen = e;
      }
      assert.strictEqual(bg.child.exitCode, null, `${name}: ended early: ${bg.out.stderr}`);
      // Whatever the agent is doing, the signal ends it in time.
      const end = await f.endsAfter(bg, 'SIGTERM');
      assert.strictEqual(end.code, 0, name);
      assert.ok(end.ms < 1000, `${name}: ended ${end.ms} ms after SIGTERM`);
      if (seen) throw seen;
      assert.match(home.log(), /Orvel Agent stopping\n$/, name);
      f.assertOneEventPerLine(assert, home);
    }
    if (row.check) row.check(home.dir, home.state);
  } finally {
    if (bg && bg.child.exitCode === null && bg.child.signalCode === null) {
      bg.child.kill('SIGKILL');
      await bg.done;
    }
    home.cleanup();
  }
}

test('hostile state files', async () => {
  await f.dev('POST', '/_dev/script', { function: 'machine_report', answers: [{ status: 'ok', interval: 1 }], repeat: true });
  const results = await Promise.allSettled(rows.map(trial));
  const failed = results.map((r, i) => r.status === 'rejected' && `${rows[i].file} ${rows[i].kind}: ${r.reason.message}`).filter(Boolean);
  assert.deepStrictEqual(failed, []);
});
