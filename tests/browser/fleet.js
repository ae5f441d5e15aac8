'use strict';
// Made-up machines as an owner of several would have them, through the RPC functions and
// /_dev/samples (reports with past times): one reporting every second for the last hour, one
// silent for 50 minutes, one with a 20-minute gap, one silent for two hours, one linked and
// never heard from.
const APIKEY = 'dev-anon-key-0123456789abcdefghijklmnopqrstuvw';
const GiB = 1024 ** 3;

async function call(base, method, path, body, headers = {}) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: HTTP ${res.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

const rpc = (base, fn, args) => call(base, 'POST', `/rest/v1/rpc/${fn}`, args, { apikey: APIKEY, Authorization: `Bearer ${APIKEY}` });

function specs(name, { remote = true } = {}) {
  return {
    hostname: name, os: 'macOS 15.1', board: 'Mac14,3', cpu: 'Apple M2 Pro', cores: 10, threads: 10, mem_total: 16 * GiB,
    gpus: [{ name: 'Apple M2 Pro', mem_total: 0 }], displays: [{ name: 'Studio Display', width: 5120, height: 2880 }],
    disks: [{ name: 'Macintosh HD', total: 460 * GiB }, { name: 'Backup', total: 1863 * GiB }],
    net: { iface: 'en0', mac: 'aa:bb:cc:dd:ee:ff', broadcast: '192.0.2.255' },
    remote: remote ? { enabled: true, os: 'darwin', input: true, power: true, media: true, launch: true } : { enabled: false, os: 'darwin', input: false, power: false, media: false, launch: false },
  };
}

// A believable sample at second k of a made-up day.
function sample(k, uptime) {
  const wave = (p, a) => Math.sin(k / p) * a;
  return {
    cpu: Math.max(0, 22 + wave(97, 14) + wave(13, 6)), mem_used: 9.2 * GiB + wave(300, 0.8 * GiB), mem_total: 16 * GiB,
    net_down: Math.max(0, 380000 + wave(41, 300000)), net_up: Math.max(0, 60000 + wave(29, 50000)),
    disks: [{ name: 'Macintosh HD', used: 312 * GiB + k * 2000, total: 460 * GiB }, { name: 'Backup', used: 1204 * GiB, total: 1863 * GiB }],
    gpus: [{ util: Math.max(0, 12 + wave(61, 10)) }], uptime: uptime + k,
  };
}

// Links a machine as an agent does; resolves with {token, id}.
async function link(base, token, name, opts) {
  const start = await rpc(base, 'machine_pair_start', { p_agent_version: '1.4.0', p_device_code: token, p_name: name, p_specs: specs(name, opts) });
  const ok = await call(base, 'POST', '/_dev/confirm', { code: start.user_code });
  return { token, id: ok.machine_id };
}

// Samples every `every` seconds from `from` to `to` seconds ago, skipping [skip[0], skip[1]].
async function history(base, token, { from, to = 0, every = 1, skip = null }) {
  let list = [];
  const flush = async () => {
    if (list.length) await call(base, 'POST', '/_dev/samples', { device_code: token, samples: list });
    list = [];
  };
  for (let ago = from; ago >= to; ago -= every) {
    if (skip && ago <= skip[0] && ago >= skip[1]) continue;
    list.push({ ago, sample: sample(3600 - ago, 200000) });
    if (list.length >= 500) await flush();
  }
  await flush();
}

const REPOS = [
  ['orvel-agent', 'main', 2, 1, 'Deadline timer owns its thread and joins it at exit'],
  ['website', 'redesign/landing-page-with-a-rather-long-branch-name', 0, 3, 'Landing page: the hero image and the three columns below it'],
  ['dotfiles', 'main', 0, 0, 'zsh: prompt shows the branch'],
  ['photo-tools', 'feature/raw-import', 5, 0, 'Import RAW files from the card reader, keeping the folder layout of the camera'],
  ['thesis', 'draft', 1, 12, 'Chapter 3'],
  ['home-automation', 'main', 0, 0, 'Blinds close at sunset'],
];

function repos() {
  return REPOS.map(([name, branch, dirty, unpushed, msg], k) => ({
    path: `/Users/sam/Projects/${name}`, name, branch, head_sha: 'a'.repeat(40), has_remote: k !== 4, github: k !== 4 ? `sam/${name}` : '',
    last_commit_message: msg, last_commit_at: new Date(Date.now() - (k + 1) * 5400e3).toISOString(), dirty, unpushed, claude_branches: 0, claude_made: false,
  }));
}

// The whole fleet; resolves with the machines by role.
async function fleet(base) {
  const studio = await link(base, 'dc-studio', 'Studio');
  await history(base, studio.token, { from: 3599 });
  await rpc(base, 'machine_repos_report', { p_token: studio.token, p_repos: repos() });
  await rpc(base, 'machine_game_sessions_report', { p_token: studio.token, p_sessions: [
    { id: 's1', key: 'steam:620', name: 'Portal 2', source: 'steam', appid: 620, started_at: new Date(Date.now() - 7200e3).toISOString(), ended_at: new Date(Date.now() - 3600e3).toISOString(), seconds: 3600, open: false }] });
  const silent = await link(base, 'dc-laptop', 'Laptop');
  await history(base, silent.token, { from: 3600, to: 3000, every: 2 });
  const gap = await link(base, 'dc-mini', 'Build box');
  await history(base, gap.token, { from: 3599, every: 2, skip: [2400, 1200] });
  const old = await link(base, 'dc-old', 'Old iMac', { remote: false });
  await call(base, 'POST', '/_dev/samples', { device_code: old.token, samples: [{ ago: 7200, sample: sample(0, 5000) }] });
  const never = await link(base, 'dc-new', 'New MacBook');
  return { studio, silent, gap, old, never };
}

module.exports = { fleet, link, history, sample, rpc, call, repos, specs };
