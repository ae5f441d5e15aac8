'use strict';
// In-memory state of the stand-in service: machines, user codes, commands, what every request
// carried, and the scripted answers.

const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');

// Letters that cannot be taken for one another or for digits (no I, L, O).
const CODE_LETTERS = 'ABCDEFGHJKMNPQRSTUVWXYZ';
const KEEP_REPORTS = 1000;
// Reports are kept by time, an hour's worth, whatever interval the agent reports at; the cap
// bounds a machine that reports many times a second.
const KEEP_REPORT_MS = 3600 * 1000;
const MAX_REPORTS = 7200;
const KEEP_REQUESTS = 5000;
const KEY_HIDDEN = '(hidden: ask with ?keys=1)';

// The functions, their parameters, and which of those a caller may leave out.
const FUNCTIONS = {
  machine_pair_start: { params: ['p_agent_version', 'p_device_code', 'p_name', 'p_specs'], optional: ['p_agent_version', 'p_specs'] },
  machine_pair_poll: { params: ['p_device_code'], optional: [] },
  machine_report: { params: ['p_agent_version', 'p_sample', 'p_specs', 'p_token'], optional: ['p_agent_version', 'p_specs'] },
  machine_repos_report: { params: ['p_repos', 'p_token'], optional: [] },
  machine_game_sessions_report: { params: ['p_sessions', 'p_token'], optional: [] },
  machine_commands_take: { params: ['p_token'], optional: [] },
  machine_commands_finish: { params: ['p_id', 'p_ok', 'p_result', 'p_token'], optional: [] },
};

// The intervals the service asks for when no script says otherwise (seconds).
const DEFAULT_INTERVALS = { machine_report: 10, machine_repos_report: 600, machine_commands_take: 10 };

// A user code as the owner may type it: blanks and dashes dropped, letters upper-cased.
function normalizeCode(code) {
  return String(code ?? '').replace(/[\s-]/g, '').toUpperCase();
}

// Keeps reports (oldest first) to the hour before the newest, and to MAX_REPORTS.
function trimReports(list) {
  if (list.length > MAX_REPORTS) list.splice(0, list.length - MAX_REPORTS);
  const from = Date.parse(list.at(-1)?.at ?? '') - KEEP_REPORT_MS;
  let cut = 0;
  while (cut < list.length - 1 && Date.parse(list[cut].at) < from) cut++;
  if (cut > 0) list.splice(0, cut);
}

function push(list, item, keep) {
  list.push(item);
  if (list.length > keep) list.splice(0, list.length - keep);
}

// Emits "change" after anything that the owner pages show has changed.
class Store extends EventEmitter {
  constructor({ now = Date.now, codeLifetime = 600 } = {}) {
    super();
    this.now = now;
    this.codeLifetime = codeLifetime; // seconds
    this.reset();
  }

  reset() {
    this.machines = new Map(); // device code -> machine
    this.codes = new Map(); // user code -> device code
    this.requests = [];
    this.scripts = new Map(); // function or "*" -> {queue: [answer], sticky: answer|null}
    this.requestSeq = 0;
    this.commandSeq = 0;
    this.emit('change');
  }

  newCode() {
    for (;;) {
      const bytes = crypto.randomBytes(8);
      let code = '';
      for (const b of bytes) code += CODE_LETTERS[b % CODE_LETTERS.length];
      if (!this.codes.has(code)) return code;
    }
  }

  iso(ms = this.now()) {
    return new Date(ms).toISOString();
  }

  // ---- requests and scripts ----

  record(entry) {
    entry.seq = ++this.requestSeq;
    push(this.requests, entry, KEEP_REQUESTS);
    return entry;
  }

  // answers: list of answers; repeat: the last one stays for every later request.
  script(fn, answers, repeat) {
    if (fn !== '*' && !FUNCTIONS[fn]) throw new Error(`unknown function ${JSON.stringify(fn)}`);
    const s = this.scripts.get(fn) ?? { queue: [], sticky: null };
    if (repeat) {
      s.queue = answers.slice(0, -1);
      s.sticky = answers[answers.length - 1] ?? null;
    } else {
      s.queue.push(...answers);
      s.sticky = null;
    }
    this.scripts.set(fn, s);
  }

  clearScript(fn) {
    if (fn === undefined) this.scripts.clear();
    else this.scripts.delete(fn);
  }

  // The scripted answer for the next request to fn, if any (the function's own first).
  nextScripted(fn) {
    for (const key of [fn, '*']) {
      const s = this.scripts.get(key);
      if (!s) continue;
      if (s.queue.length > 0) return s.queue.shift();
      if (s.sticky) return s.sticky;
    }
    return null;
  }

  // ---- machines ----

  machineByToken(token) {
    const m = typeof token === 'string' ? this.machines.get(token) : undefined;
    return m && m.paired ? m : null;
  }

  findMachine({ device_code, machine_id } = {}) {
    if (device_code) return this.machines.get(device_code) ?? null;
    if (machine_id) {
      for (const m of this.machines.values()) if (m.id === machine_id) return m;
      return null;
    }
    const paired = [...this.machines.values()].filter((m) => m.paired);
    return paired.length === 1 ? paired[0] : null;
  }

  codeExpired(m) {
    return !m.userCode || this.now() >= m.codeExpiresAt;
  }

  // Confirms a user code as the owner does on the link page. Returns {machine} or {error, http}.
  confirm(code, name) {
    const c = normalizeCode(code);
    const dc = this.codes.get(c);
    const m = dc === undefined ? undefined : this.machines.get(dc);
    if (!m || m.userCode !== c) return { http: 404, error: 'no such code' };
    if (this.codeExpired(m)) return { http: 410, error: 'the code has expired' };
    m.paired = true;
    m.pairedAt = this.iso();
    if (typeof name === 'string' && name !== '') m.name = name;
    this.codes.delete(c);
    m.userCode = '';
    m.codeExpiresAt = 0;
    this.emit('change');
    return { machine: m };
  }

  // Makes a pending code run out now.
  expire(code) {
    const c = normalizeCode(code);
    const dc = this.codes.get(c);
    const m = dc === undefined ? undefined : this.machines.get(dc);
    if (!m) return false;
    m.codeExpiresAt = this.now();
    return true;
  }

  queueCommand(m, { id, kind, args }) {
    const cmd = {
      id: id ? String(id) : `cmd-${++this.commandSeq}`,
      kind: String(kind),
      args: args === undefined ? {} : args,
      state: 'queued',
      queuedAt: this.iso(),
      takenAt: null,
      finishedAt: null,
      ok: null,
      result: null,
    };
    m.commands.push(cmd);
    this.emit('change');
    return cmd;
  }

  // Samples with times in the past, as if the machine had sent them then: list of {at (ISO) |
  // ago (seconds before now), sample}. Returns how many reports the machine keeps.
  addSamples(m, list) {
    const now = this.now();
    for (const e of list) {
      const t = e.at !== undefined ? Date.parse(e.at) : now - e.ago * 1000;
      if (!Number.isFinite(t) || t > now) throw new Error('a sample has "at" (an ISO time, not after now) or "ago" (seconds, 0 or more)');
      const r = { at: this.iso(t), sample: e.sample };
      let i = m.reports.length;
      while (i > 0 && Date.parse(m.reports[i - 1].at) > t) i--;
      m.reports.splice(i, 0, r);
    }
    trimReports(m.reports);
    const newest = m.reports.at(-1)?.at ?? null;
    if (newest && (!m.lastSeen || Date.parse(newest) > Date.parse(m.lastSeen))) m.lastSeen = newest;
    this.emit('change');
    return m.reports.length;
  }

  // ---- the functions; each returns the answer object ----

  call(fn, args) {
    const answer = this[fn](args);
    this.emit('change');
    return answer;
  }

  machine_pair_start(a) {
    const dc = a.p_device_code;
    let m = this.machines.get(dc);
    if (m && m.paired) return { status: 'paired', machine_id: m.id, name: m.name };
    if (!m) {
      m = {
        id: crypto.randomUUID(),
        deviceCode: dc,
        name: '',
        specs: null,
        agentVersion: '',
        paired: false,
        pairedAt: null,
        userCode: '',
        codeExpiresAt: 0,
        createdAt: this.iso(),
        lastSeen: null,
        reports: [],
        repos: null,
        reposReports: 0,
        sessions: [],
        commands: [],
        requests: [],
      };
      this.machines.set(dc, m);
    }
    m.name = typeof a.p_name === 'string' ? a.p_name : String(a.p_name ?? '');
    if (a.p_specs !== undefined) m.specs = a.p_specs;
    if (a.p_agent_version !== undefined) m.agentVersion = a.p_agent_version;
    if (m.userCode) this.codes.delete(m.userCode);
    m.userCode = this.newCode();
    m.codeExpiresAt = this.now() + this.codeLifetime * 1000;
    this.codes.set(m.userCode, dc);
    return { status: 'pending', user_code: m.userCode, expires_in: this.codeLifetime };
  }

  machine_pair_poll(a) {
    const m = this.machines.get(a.p_device_code);
    // A device code never registered has no code to wait for: the agent asks for a new one.
    if (!m) return { status: 'expired' };
    if (m.paired) return { status: 'paired', machine_id: m.id, name: m.name };
    if (this.codeExpired(m)) return { status: 'expired' };
    const left = Math.max(0, Math.ceil((m.codeExpiresAt - this.now()) / 1000));
    return { status: 'pending', user_code: m.userCode, expires_in: left };
  }

  machine_report(a) {
    const m = this.machineByToken(a.p_token);
    if (!m) return { status: 'unknown' };
    const r = { at: this.iso(), sample: a.p_sample };
    if (a.p_specs !== undefined) {
      r.specs = a.p_specs;
      m.specs = a.p_specs;
    }
    if (a.p_agent_version !== undefined) {
      r.agent_version = a.p_agent_version;
      m.agentVersion = a.p_agent_version;
    }
    m.reports.push(r);
    trimReports(m.reports);
    m.lastSeen = r.at;
    return { status: 'ok', interval: DEFAULT_INTERVALS.machine_report };
  }

  machine_repos_report(a) {
    const m = this.machineByToken(a.p_token);
    if (!m) return { status: 'unknown' };
    m.repos = { at: this.iso(), repos: a.p_repos };
    m.reposReports++;
    return { status: 'ok', interval: DEFAULT_INTERVALS.machine_repos_report };
  }

  machine_game_sessions_report(a) {
    const m = this.machineByToken(a.p_token);
    if (!m) return { status: 'unknown' };
    if (Array.isArray(a.p_sessions)) for (const s of a.p_sessions) push(m.sessions, s, KEEP_REPORTS);
    return { status: 'ok' };
  }

  machine_commands_take(a) {
    const m = this.machineByToken(a.p_token);
    if (!m) return { status: 'unknown' };
    const out = [];
    for (const c of m.commands) {
      if (c.state !== 'queued') continue;
      c.state = 'taken';
      c.takenAt = this.iso();
      out.push({ id: c.id, kind: c.kind, args: c.args });
    }
    return { status: 'ok', interval: DEFAULT_INTERVALS.machine_commands_take, commands: out };
  }

  machine_commands_finish(a) {
    const m = this.machineByToken(a.p_token);
    if (!m) return { status: 'unknown' };
    const c = m.commands.find((x) => x.id === a.p_id);
    // Only a command handed out and not yet answered takes an answer.
    if (!c || c.state !== 'taken') return { status: 'gone' };
    c.state = 'finished';
    c.finishedAt = this.iso();
    c.ok = a.p_ok;
    c.result = a.p_result;
    return { status: 'ok' };
  }

  // ---- views for /_dev/ ----

  // keys: with the live sessions' keys; without, each shows as KEY_HIDDEN, in the commands'
  // answers and in the raw requests that carried them.
  machineView(m, { keys = false } = {}) {
    let commands = m.commands;
    let requests = m.requests;
    const secrets = m.commands.map((c) => c.result?.key).filter((k) => typeof k === 'string' && k !== '');
    if (!keys && secrets.length > 0) {
      commands = m.commands.map((c) => (typeof c.result?.key === 'string' ? { ...c, result: { ...c.result, key: KEY_HIDDEN } } : c));
      requests = m.requests.map((r) => {
        if (typeof r.body !== 'string' || !secrets.some((k) => r.body.includes(k))) return r;
        let body = r.body;
        for (const k of secrets) body = body.split(k).join(KEY_HIDDEN);
        return { ...r, body };
      });
    }
    return {
      machine_id: m.id,
      device_code: m.deviceCode,
      name: m.name,
      paired: m.paired,
      paired_at: m.pairedAt,
      user_code: m.userCode,
      code_expires_at: m.codeExpiresAt ? this.iso(m.codeExpiresAt) : null,
      created_at: m.createdAt,
      last_seen: m.lastSeen,
      agent_version: m.agentVersion,
      specs: m.specs,
      reports: m.reports,
      repos: m.repos,
      repos_reports: m.reposReports,
      sessions: m.sessions,
      commands,
      requests,
    };
  }
}

module.exports = { Store, KEY_HIDDEN, KEEP_REPORT_MS, MAX_REPORTS, FUNCTIONS, DEFAULT_INTERVALS, normalizeCode, CODE_LETTERS };
