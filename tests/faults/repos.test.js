'use strict';
// Hostile files inside a repository's .git folder, beside healthy repositories and one with a
// packed-refs of a million tags: one look of a background agent must report the healthy ones
// with git's figures, name each hostile one in the log, stay small, and stop at once.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const f = require('./lib');
const { git, commit, figures } = require('../e2e/lib-git');

f.useService(test);

const fifo = (p) => {
  fs.rmSync(p, { force: true });
  execFileSync('mkfifo', [p]);
};
const day = (d) => new Date(`${d}T12:00:00Z`);

// name: the repository's folder; make(gitDir, repo): the odd thing; line: what the log names;
// reported: whether the repository is still reported (without its configuration).
const rows = [
  { name: 'config-fifo', make: (g) => fifo(path.join(g, 'config')), line: 'config: not a regular file', reported: true },
  {
    name: 'config-2mib', reported: true, line: 'config: larger than 1048576 bytes',
    make: (g) => fs.appendFileSync(path.join(g, 'config'), `#${'x'.repeat(2 << 20)}\n`),
  },
  { name: 'packed-refs-fifo', make: (g) => fifo(path.join(g, 'packed-refs')), line: 'packed-refs: not a regular file' },
  { name: 'loose-ref-fifo', make: (g) => fifo(path.join(g, 'refs/heads/main')), line: 'refs/heads/main: not a regular file' },
  {
    name: 'loose-object-fifo', line: 'objects/.*: not a regular file',
    make: (g, repo) => {
      const id = git(repo, ['rev-parse', 'HEAD']).trim();
      fifo(path.join(g, 'objects', id.slice(0, 2), id.slice(2)));
    },
  },
  {
    name: 'alternates-fifo', line: 'objects/info/alternates: not a regular file',
    make: (g) => {
      fs.mkdirSync(path.join(g, 'objects/info'), { recursive: true });
      fifo(path.join(g, 'objects/info/alternates'));
    },
  },
  {
    name: 'loose-ref-link', line: 'refs/heads/main: not a regular file',
    make: (g) => {
      fs.renameSync(path.join(g, 'refs/heads/main'), path.join(g, 'main-ref'));
      fs.symlinkSync(path.join(g, 'main-ref'), path.join(g, 'refs/heads/main'));
    },
  },
  {
    // Sparse: 100 MB of nothing, without a line end.
    name: 'packed-refs-100mb', line: 'packed-refs: a line longer than 4096 bytes',
    make: (g) => {
      fs.writeFileSync(path.join(g, 'packed-refs'), '');
      fs.truncateSync(path.join(g, 'packed-refs'), 100 << 20);
    },
  },
];

// A cloned repository whose packed-refs holds its branches and about 86 MB of tags, as a large
// real repository has them (an annotated tag object, peeled lines, sorted).
function manyTags(root) {
  const origin = path.join(root, 'origin.git');
  const repo = path.join(root, 'projects', 'many-tags');
  git(root, ['init', '-q', '--bare', origin]);
  git(root, ['clone', '-q', origin, repo]);
  commit(repo, { 'a.txt': 'a\n' }, 'First', day('2024-03-01'));
  git(repo, ['push', '-q', 'origin', 'main']);
  git(repo, ['branch', '-q', '--set-upstream-to=origin/main']);
  commit(repo, { 'b.txt': 'b\n' }, 'Second, not pushed', day('2024-03-02'));
  git(repo, ['tag', '-a', '-m', 'release', 'v0']);
  git(repo, ['pack-refs', '--all']);
  const head = git(repo, ['rev-parse', 'HEAD']).trim();
  const tag = git(repo, ['rev-parse', 'v0']).trim();
  const packedPath = path.join(repo, '.git', 'packed-refs');
  const packed = fs.readFileSync(packedPath, 'utf8').split('\n').filter((l) => l && !l.includes('refs/tags/'));
  const fd = fs.openSync(packedPath, 'w');
  fs.writeSync(fd, packed.join('\n') + '\n');
  const lines = [];
  for (let i = 0; i < 1000000; i++) {
    lines.push(`${tag} refs/tags/release-${String(i).padStart(7, '0')}-build\n^${head}\n`);
    if (lines.length === 10000) {
      fs.writeSync(fd, lines.join(''));
      lines.length = 0;
    }
  }
  fs.closeSync(fd);
  return repo;
}

function peakKiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

test('hostile files in .git: healthy repositories reported, hostile ones named', { timeout: 120000 }, async (t) => {
  const { home, token } = await f.linkedHome('repos');
  let bg;
  try {
    const projects = path.join(home.home, 'projects');
    fs.mkdirSync(projects, { recursive: true });
    const healthy = path.join(projects, 'healthy');
    fs.mkdirSync(healthy);
    git(healthy, ['init', '-q']);
    commit(healthy, { 'x.txt': 'x\n' }, 'Healthy', day('2024-05-01'));
    const big = manyTags(home.home);
    assert.ok(fs.statSync(path.join(big, '.git', 'packed-refs')).size > 80e6);
    for (const [i, row] of rows.entries()) {
      const repo = path.join(projects, row.name);
      fs.mkdirSync(repo);
      git(repo, ['init', '-q']);
      commit(repo, { 'y.txt': `${i}\n` }, row.name, day('2024-04-01'));
      row.make(path.join(repo, '.git'), repo);
    }

    bg = f.run(home, ['--background']);
    // The first look comes 15 s after the start.
    const sent = await f.waitFor('the projects report', async () => {
      const m = (await f.machines()).find((x) => x.device_code === token);
      return m && m.repos && m.repos.repos;
    }, { timeout: 60000, every: 250 });
    const peak = peakKiB(bg.child.pid);
    const end = await f.endsAfter(bg, 'SIGTERM');
    t.diagnostic(`peak ${peak} KiB; ended ${end.ms.toFixed(1)} ms after SIGTERM`);
    assert.strictEqual(end.code, 0);
    assert.ok(end.ms < 200, `ended ${end.ms} ms after SIGTERM`);
    assert.ok(peak < 64 * 1024, `peak memory ${peak} KiB`);

    const byName = Object.fromEntries(sent.map((r) => [r.name, r]));
    assert.deepStrictEqual(byName.healthy, { ...figures(healthy, { upstream: false }), claude_branches: 0, claude_made: false });
    assert.deepStrictEqual(byName['many-tags'], { ...figures(big), claude_branches: 0, claude_made: false });
    assert.strictEqual(byName['many-tags'].unpushed, 1);
    const log = home.log();
    for (const row of rows) {
      const dir = path.join(projects, row.name);
      assert.strictEqual(row.name in byName, !!row.reported, `${row.name}: ${JSON.stringify(byName[row.name])}`);
      const line = row.reported ? `projects: ${dir}: ${row.line}; reported without its configuration`
        : `projects: left out ${dir}: ${row.line}`;
      assert.match(log, new RegExp(`\\d ${line}\\n`), row.name);
    }
    // Without a configuration there is no remote: the figures that need one are left out.
    assert.strictEqual(byName['config-fifo'].has_remote, false);
    f.assertOneEventPerLine(assert, home);
  } finally {
    if (bg && bg.child.exitCode === null && bg.child.signalCode === null) {
      bg.child.kill('SIGKILL');
      await bg.done;
    }
    home.cleanup();
  }
});
