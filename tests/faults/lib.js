// Pieces the fault trials share on top of the e2e harness: homes linked straight through the
// service's functions, the log read as lines, and the end of a process timed from its signal.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../e2e/harness');

const STAMP = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

async function rpc(fn, args) {
  const res = await fetch(`${h.serviceURL}/rest/v1/rpc/${fn}`, {
    method: 'POST',
    headers: { apikey: h.apikey, Authorization: `Bearer ${h.apikey}`, 'content-type': 'application/json' },
    body: JSON.stringify(args),
  });
  return res.json();
}

function writeState(home, state) {
  fs.mkdirSync(home.state, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home.state, 'agent.json'), JSON.stringify(state, null, 2) + '\n', { mode: 0o600 });
}

// A home whose agent.json holds a link that the service knows, made without running the
// program. Resolves {home, token}.
async function linkedHome(name) {
  const home = h.makeHome(name);
  const token = crypto.randomBytes(32).toString('base64url');
  const r = await rpc('machine_pair_start', { p_agent_version: 'faults', p_device_code: token, p_name: name, p_specs: {} });
  await h.dev('POST', '/_dev/confirm', { code: r.user_code, name });
  writeState(home, { device_code: token, paired: true, name });
  return { home, token };
}

// Every line of agent.log; each must be one whole stamped line.
function logLines(home) {
  const text = home.log();
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

function assertOneEventPerLine(assert, home) {
  for (const l of logLines(home)) {
    assert.match(l, STAMP, `a log line without its stamp: ${JSON.stringify(l.slice(0, 120))}`);
    assert.ok(Buffer.byteLength(l) < 2048, `a log line of ${Buffer.byteLength(l)} bytes: ${l.slice(0, 120)}`);
  }
}

// The state file as the agent must always leave it: absent, or whole JSON of a State.
function readState(home) {
  const p = path.join(home.state, 'agent.json');
  if (!fs.existsSync(p)) return null;
  const text = fs.readFileSync(p, 'utf8');
  const v = JSON.parse(text);
  if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error(`agent.json holds ${text}`);
  return v;
}

function tempFiles(home) {
  return fs.existsSync(home.state) ? fs.readdirSync(home.state).filter((n) => n.endsWith('.tmp')) : [];
}

async function reportsOf(token, since = 0) {
  const list = (await h.dev('GET', `/_dev/requests?function=machine_report&since=${since}`)).requests;
  return list.filter((r) => r.token === token);
}

async function lastSeq() {
  const list = (await h.dev('GET', '/_dev/requests')).requests;
  return list.length ? list[list.length - 1].seq : 0;
}

// Sends sig and resolves {code, signal, ms}: how long the process took to end after it.
async function endsAfter(r, sig) {
  const t0 = process.hrtime.bigint();
  r.child.kill(sig);
  const end = await r.done;
  return { ...end, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}

// Whether a process id is still alive.
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code !== 'ESRCH';
  }
}

module.exports = { ...h, h, rpc, writeState, linkedHome, logLines, assertOneEventPerLine, readState,
  tempFiles, reportsOf, lastSeq, endsAfter, alive, STAMP };
