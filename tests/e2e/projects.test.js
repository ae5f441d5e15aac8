'use strict';
// The projects the background agent finds in the owner's home folder, checked against `git`.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { git, commit, figures, fingerprint } = require('./lib-git');

h.useService(test);

const day = (d) => new Date(`${d}T10:00:00Z`);

// Three projects the scan must find and two it must pass over. Returns their paths.
function makeProjects(dir, home) {
  // Two commits pushed to a bare "remote" beside the home folder, two more not pushed.
  const bare = path.join(dir, 'remote', 'alpha.git');
  fs.mkdirSync(bare, { recursive: true });
  git(bare, ['init', '-q', '--bare']);
  const alpha = path.join(home, 'code', 'alpha');
  fs.mkdirSync(alpha, { recursive: true });
  git(alpha, ['init', '-q']);
  commit(alpha, { 'README.md': '# alpha\n' }, 'Start alpha', day('2024-05-01'));
  commit(alpha, { 'src/main.c': 'int main(void) { return 0; }\n' }, 'Add main', day('2024-05-02'));
  git(alpha, ['remote', 'add', 'origin', bare]);
  git(alpha, ['push', '-q', '-u', 'origin', 'main']);
  commit(alpha, { 'src/main.c': 'int main(void) { return 1; }\n' }, 'Fail on purpose', day('2024-05-03'));
  commit(alpha, { 'NOTES': 'unpushed\n' }, 'Take notes\n\nTwo commits ahead of origin.', day('2024-05-04'));
  // Never contacted: only its URL is read, for the GitHub name.
  git(alpha, ['remote', 'add', 'github', 'git@github.com:acme/alpha.git']);

  // Deeper down, no remote, a branch of Claude's, and a working tree with changes of every kind.
  const beta = path.join(home, 'work', 'clients', 'beta');
  fs.mkdirSync(beta, { recursive: true });
  git(beta, ['init', '-q']);
  commit(beta, { 'README.md': 'beta\n', 'old.txt': 'old\n', '.gitignore': '*.log\n' }, 'Start beta', day('2024-04-01'));
  commit(beta, { 'lib/util.js': 'module.exports = 1;\n' }, 'Add util', day('2024-04-02'));
  git(beta, ['branch', 'claude/tidy-up']);
  fs.writeFileSync(path.join(beta, 'README.md'), 'beta, changed\n');
  fs.rmSync(path.join(beta, 'old.txt'));
  fs.mkdirSync(path.join(beta, 'new', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(beta, 'new', 'deep', 'a.txt'), 'a\n');
  fs.writeFileSync(path.join(beta, 'new', 'deep', 'b.txt'), 'b\n');
  fs.writeFileSync(path.join(beta, 'build.log'), 'ignored\n');

  // The oldest: clean, with a commit made with Claude.
  const gamma = path.join(home, 'gamma');
  fs.mkdirSync(gamma);
  git(gamma, ['init', '-q']);
  commit(gamma, { 'a.txt': 'a\n' }, 'Tidy\n\nCo-authored-by: Claude <noreply@example.test>', day('2023-12-24'));

  // Never entered: node_modules at any level, and the Library folder of the home folder.
  for (const hidden of [path.join(home, 'code', 'node_modules', 'pkg'), path.join(home, 'Library', 'Caches', 'repo')]) {
    fs.mkdirSync(hidden, { recursive: true });
    git(hidden, ['init', '-q']);
    commit(hidden, { 'x': 'x\n' }, 'Hidden', day('2024-06-01'));
  }
  return { alpha, beta, gamma };
}

test('the projects in the home folder reach the service with the figures git gives', async () => {
  const home = h.makeHome('projects');
  try {
    await h.link(home);
    const { device_code: token } = JSON.parse(home.stateFile());
    const { alpha, beta, gamma } = makeProjects(home.dir, home.home);
    const before = [alpha, beta, gamma].map((p) => fingerprint(path.join(p, '.git')));

    // The agent's first look is 15 seconds after it starts.
    const bg = h.run(home, ['--background']);
    let sent;
    try {
      sent = await h.waitFor('the projects report', async () => {
        const m = (await h.machines()).find((x) => x.device_code === token);
        return m && m.repos && m.repos.repos;
      }, { timeout: 40000, every: 500 });
      await h.waitFor('the projects log line', () => /projects: /.test(home.log()));
    } finally {
      bg.child.kill('SIGTERM');
      assert.strictEqual((await bg.done).code, 0);
    }

    // Nothing under any .git folder was written, locked or touched.
    assert.deepStrictEqual([alpha, beta, gamma].map((p) => fingerprint(path.join(p, '.git'))), before);

    // Newest HEAD commit first; node_modules and the home folder's Library never entered.
    assert.deepStrictEqual(sent.map((r) => r.path), [alpha, beta, gamma]);
    const keys = ['path', 'name', 'branch', 'head_sha', 'last_commit_message', 'last_commit_at',
      'has_remote', 'github', 'unpushed', 'dirty', 'claude_branches', 'claude_made'];
    const expected = [
      { ...figures(alpha), github: 'acme/alpha', claude_branches: 0, claude_made: false },
      { ...figures(beta, { upstream: false }), claude_branches: 1, claude_made: true },
      { ...figures(gamma, { upstream: false }), claude_branches: 0, claude_made: true },
    ];
    // Git's figures for the record, spelt out so a wrong oracle shows too.
    assert.strictEqual(expected[0].unpushed, 2);
    assert.strictEqual(expected[0].dirty, 0);
    assert.strictEqual(expected[1].dirty, 4); // changed, deleted, two untracked; build.log ignored
    assert.strictEqual(expected[1].has_remote, false);
    for (let i = 0; i < expected.length; i++) {
      assert.deepStrictEqual(sent[i], expected[i], `${expected[i].name}: ${JSON.stringify(sent[i])}`);
      // The record's keys in their order; those without a value left out.
      assert.deepStrictEqual(Object.keys(sent[i]), keys.filter((k) => k in expected[i]));
    }

    // The request itself: its arguments in alphabetical order, and one log line for the look.
    const req = (await h.dev('GET', '/_dev/requests?function=machine_repos_report')).requests;
    assert.strictEqual(req.length, 1);
    assert.deepStrictEqual(Object.keys(JSON.parse(req[0].body)), ['p_repos', 'p_token']);
    assert.match(home.log(), /\d\d:\d\d:\d\d projects: 3 found in [0-9.]+m?s; sent; next look in 10m0s\n/);
  } finally {
    home.cleanup();
  }
});
