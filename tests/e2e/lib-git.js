'use strict';
// Repositories made with the real `git`, and Git's own figures for them, as the projects
// report should give them.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// No user or system configuration: only what a test sets on the command line counts.
const gitEnv = {
  ...process.env,
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_AUTHOR_NAME: 'Ana Test',
  GIT_AUTHOR_EMAIL: 'ana@example.test',
  GIT_COMMITTER_NAME: 'Ana Test',
  GIT_COMMITTER_EMAIL: 'ana@example.test',
  GIT_TERMINAL_PROMPT: '0',
};

function git(cwd, args, env = {}) {
  return execFileSync('git', ['-c', 'init.defaultBranch=main', ...args],
    { cwd, env: { ...gitEnv, ...env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Writes the files (name -> text) and commits them at the given time (a Date).
function commit(cwd, files, message, at) {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(cwd, name)), { recursive: true });
    fs.writeFileSync(path.join(cwd, name), text);
  }
  git(cwd, ['add', '-A']);
  const when = `${Math.floor(at.getTime() / 1000)} +0000`;
  git(cwd, ['commit', '-q', '-m', message], { GIT_AUTHOR_DATE: when, GIT_COMMITTER_DATE: when });
}

// What Git itself says about a working tree, in the keys of the projects report.
function figures(cwd, { upstream = true } = {}) {
  const out = (args) => git(cwd, args).trim();
  const f = {
    path: cwd,
    name: path.basename(cwd),
    branch: out(['rev-parse', '--abbrev-ref', 'HEAD']),
    head_sha: out(['rev-parse', 'HEAD']),
    last_commit_message: out(['log', '-1', '--format=%s']),
    last_commit_at: new Date(Number(out(['log', '-1', '--format=%ct'])) * 1000).toISOString().replace('.000Z', 'Z'),
    has_remote: out(['remote']) !== '',
  };
  if (upstream) f.unpushed = Number(out(['rev-list', '--count', '@{upstream}..HEAD']));
  // One line per changed, deleted, untracked or conflicted path.
  f.dirty = out(['status', '--porcelain=v1', '--untracked-files=all', '--ignored=no']).split('\n').filter(Boolean).length;
  return f;
}

// A fingerprint of every file under a .git folder (content, size, modification time), to show
// that nothing there was written (a lock file made and removed again still changes its folder's
// time, so folders count too).
function fingerprint(gitDir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) {
        out[path.relative(gitDir, p) + '/'] = `${fs.statSync(p).mtimeMs}`;
        walk(p);
      } else {
        const st = fs.lstatSync(p);
        const sum = e.isFile() ? crypto.createHash('sha1').update(fs.readFileSync(p)).digest('hex') : fs.readlinkSync(p);
        out[path.relative(gitDir, p)] = `${st.size} ${st.mtimeMs} ${sum}`;
      }
    }
  };
  out['./'] = `${fs.statSync(gitDir).mtimeMs}`;
  walk(gitDir);
  return out;
}

module.exports = { git, commit, figures, fingerprint };
