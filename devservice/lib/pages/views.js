'use strict';
// The parts of the owner pages, rendered on the server. Everything an agent sent is escaped here;
// the live updates send these same fragments again when they change.

const { esc, bytes, duration, when } = require('./layout');

// A machine counts as online while its last report is this recent (three default intervals and
// a little slack).
const ONLINE_MS = 35000;
const HOUR_MS = 3600 * 1000;

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const list = (v) => (Array.isArray(v) ? v : []);

function isOnline(store, m) {
  const t = Date.parse(m.lastSeen ?? '');
  return Number.isFinite(t) && store.now() - t < ONLINE_MS;
}

function displayName(m) {
  return text(m.name) || text(obj(m.specs).hostname) || 'Unnamed machine';
}

// "waiting" (code not confirmed), "never" (linked, no report yet), "online" or "offline".
function stateOf(store, m) {
  if (!m.paired) return 'waiting';
  if (!m.lastSeen) return 'never';
  return isOnline(store, m) ? 'online' : 'offline';
}

const BADGES = { waiting: 'waiting for its code', never: 'never reported', online: 'online', offline: 'offline' };

function statusBadge(store, m) {
  const st = stateOf(store, m);
  return `<span class="badge ${st}">${BADGES[st]}</span>`;
}

// The newest sample while the machine is online; figures of an offline machine are not "now".
function nowSample(store, m) {
  if (!isOnline(store, m)) return null;
  return obj(m.reports.at(-1)?.sample);
}

function pctText(v) {
  return v === undefined ? '' : `${v < 10 ? v.toFixed(1) : Math.round(v)} %`;
}

// Used of total in the unit of the total, as the plots show it.
function ofText(used, total) {
  if (used === undefined) return '';
  if (total === undefined || total <= 0) return bytes(used);
  const [, unit, div] = unitOf(total);
  const f = (v) => (v / div).toFixed(v / div < 10 ? 1 : 0);
  return `${f(used)} of ${f(total)} ${unit}`;
}

// The binary unit a figure is shown in: [name, exponent, divisor].
function unitOf(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return [i, units[i], 1024 ** i];
}

// ---- My machines ----

const ORDER = { online: 0, offline: 1, never: 2 };

function machineList(store) {
  const ms = [...store.machines.values()].filter((m) => m.paired);
  if (ms.length === 0) {
    return `<p class="empty" id="machines-summary">No machine is linked yet. Run <code>OrvelAgent --link</code> on a Mac and type its code on <a href="/pc">Add a PC</a>.</p>`;
  }
  const st = new Map(ms.map((m) => [m, stateOf(store, m)]));
  // Online first; the offline by how recently they were heard from; then those never heard from.
  ms.sort((a, b) => ORDER[st.get(a)] - ORDER[st.get(b)]
    || (st.get(a) === 'offline' ? Date.parse(b.lastSeen) - Date.parse(a.lastSeen) : 0)
    || displayName(a).localeCompare(displayName(b)));
  const count = (k) => ms.filter((m) => st.get(m) === k).length;
  const parts = [`${count('online')} online`, `${count('offline')} offline`];
  if (count('never') > 0) parts.push(`${count('never')} never reported`);
  const summary = `<p class="sub" id="machines-summary">${ms.length} machine${ms.length === 1 ? '' : 's'}: ${parts.join(', ')}</p>`;
  const items = ms.map((m) => {
    const s = obj(m.specs);
    const now = nowSample(store, m);
    const na = (why) => `<span class="muted">${why}</span>`;
    const idle = st.get(m) === 'never' ? 'no report yet' : 'offline';
    const cpu = now ? pctText(num(now.cpu)) : '';
    const mem = now ? ofText(num(now.mem_used), num(now.mem_total)) : '';
    return `<li class="card machine" data-machine="${esc(m.id)}" data-state="${st.get(m)}">
<h2><a href="/machines/${esc(encodeURIComponent(m.id))}">${esc(displayName(m))}</a> ${statusBadge(store, m)}</h2>
<dl class="facts">
<div><dt>Processor</dt><dd data-field="cpu">${now ? esc(cpu) || na('not reported') : na(idle)}</dd></div>
<div><dt>Memory</dt><dd data-field="mem">${now ? esc(mem) || na('not reported') : na(idle)}</dd></div>
<div><dt>System</dt><dd>${esc(text(s.os)) || na('not reported')}</dd></div>
<div><dt>Agent</dt><dd>${esc(text(m.agentVersion)) || na('unknown')}</dd></div>
<div><dt>Last report</dt><dd data-field="seen">${when(m.lastSeen)}</dd></div>
</dl></li>`;
  });
  return `${summary}<ul class="cards">\n${items.join('\n')}\n</ul>`;
}

// ---- one machine ----

function header(store, m) {
  const s = obj(m.specs);
  const up = num(nowSample(store, m)?.uptime);
  const upText = up === undefined ? '' : ` · up ${esc(uptime(up))}`;
  return `<h1>${esc(displayName(m))} ${statusBadge(store, m)}</h1>
<p class="sub">${esc(text(s.os)) || 'System not reported'} · agent ${esc(text(m.agentVersion)) || 'unknown'} · last report ${when(m.lastSeen)}${upText}</p>`;
}

// Uptime to the minute: "3 d 4 h", "5 h 12 min", "7 min".
function uptime(seconds) {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const min = Math.floor((seconds % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${min} min`;
  return `${min} min`;
}

function row(label, value) {
  return value === '' || value === undefined ? '' : `<div><dt>${esc(label)}</dt><dd>${value}</dd></div>`;
}

function specs(m) {
  if (!m.specs) return '<p class="empty">No specs reported yet.</p>';
  const s = obj(m.specs);
  const cores = [num(s.cores) !== undefined ? `${num(s.cores)} cores` : '', num(s.threads) !== undefined ? `${num(s.threads)} threads` : ''].filter(Boolean).join(', ');
  const gpus = list(s.gpus).map((g) => {
    g = obj(g);
    const mem = num(g.mem_total) > 0 ? bytes(num(g.mem_total)) : '';
    return esc(text(g.name) || 'unnamed') + (mem ? ` <span class="muted">(${esc(mem)})</span>` : '');
  });
  const displays = list(s.displays).map((d) => {
    d = obj(d);
    const size = num(d.width) && num(d.height) ? ` ${num(d.width)}×${num(d.height)}` : '';
    return esc(text(d.name) || 'display') + esc(size);
  });
  const disks = list(s.disks).map((d) => {
    d = obj(d);
    return `${esc(text(d.name) || 'disk')} <span class="muted">(${esc(bytes(num(d.total)))})</span>`;
  });
  const net = obj(s.net);
  const netText = [text(net.iface), text(net.mac), net.broadcast ? `broadcast ${text(net.broadcast)}` : ''].filter(Boolean).map(esc).join(' · ');
  return `<dl class="facts">
${row('Name', esc(text(s.hostname)))}
${row('System', esc(text(s.os)))}
${row('Model', esc(text(s.board)))}
${row('Processor', esc(text(s.cpu)) + (cores ? ` <span class="muted">(${esc(cores)})</span>` : ''))}
${row('Memory', esc(bytes(num(s.mem_total))))}
${row('Graphics', gpus.join('<br>'))}
${row('Displays', displays.join('<br>'))}
${row('Disks', disks.join('<br>'))}
${row('Network', netText)}
</dl>`;
}

function projects(m) {
  if (!m.repos) return '<p class="empty">No projects report yet.</p>';
  const repos = list(m.repos.repos);
  const head = `<p class="sub">${repos.length} project${repos.length === 1 ? '' : 's'}, reported ${when(m.repos.at)}</p>`;
  if (repos.length === 0) return head;
  const rows = repos.map((r) => {
    r = obj(r);
    const dirty = num(r.dirty);
    const unpushed = num(r.unpushed);
    const commit = [text(r.last_commit_message), r.last_commit_at ? when(r.last_commit_at) : ''];
    const remote = text(r.github) ? esc(text(r.github)) : r.has_remote === true ? 'yes' : 'none';
    return `<tr><th scope="row" title="${esc(text(r.path))}">${esc(text(r.name))}</th><td data-label="Branch">${esc(text(r.branch)) || '<span class="muted">detached</span>'}</td>
<td class="n" data-label="Dirty">${dirty === undefined ? '?' : dirty}</td><td class="n" data-label="Unpushed">${unpushed === undefined ? '?' : unpushed}</td>
<td class="commit" data-label="Last commit">${esc(commit[0])}${commit[1] ? `<br><span class="muted">${commit[1]}</span>` : ''}</td><td data-label="Remote">${remote}</td></tr>`;
  });
  return `${head}<div class="scroll" tabindex="0" role="region" aria-label="Projects table"><table class="cardable">
<thead><tr><th scope="col">Name</th><th scope="col">Branch</th><th scope="col">Dirty</th><th scope="col">Unpushed</th><th scope="col">Last commit</th><th scope="col">Remote</th></tr></thead>
<tbody>${rows.join('\n')}</tbody></table></div>`;
}

// The last successful answer to a command kind, or null.
function lastResult(m, kind) {
  for (let i = m.commands.length - 1; i >= 0; i--) {
    const c = m.commands[i];
    if (c.kind === kind && c.state === 'finished' && c.ok === true) return obj(c.result);
  }
  return null;
}

function appsOf(m) {
  const r = lastResult(m, 'apps_list');
  return r ? list(r.apps).map(obj) : null;
}

// The sessions as last sent: one per id.
function playSessions(m) {
  const byId = new Map();
  for (const s of list(m.sessions)) {
    const o = obj(s);
    const id = text(o.id) || `${text(o.key)}@${text(o.started_at)}`;
    byId.delete(id);
    byId.set(id, o);
  }
  return [...byId.values()].reverse();
}

function games(m) {
  const apps = appsOf(m);
  const installed = apps ? apps.filter((a) => a.kind === 'game') : null;
  const inst = installed === null
    ? '<p class="empty">Installed games come with the machine\'s app list (see Remote control).</p>'
    : installed.length === 0
      ? '<p class="empty">No Steam game installed.</p>'
      : `<ul class="plain">${installed.map((g) => `<li>${esc(text(g.name))} <span class="muted">${esc(text(g.id))}</span></li>`).join('')}</ul>`;
  const sessions = playSessions(m);
  const rows = sessions.map((s) => `<tr><th scope="row">${esc(text(s.name) || text(s.key))}</th><td>${esc(text(s.source))}</td>
<td>${s.open === true ? '<span class="badge online">playing</span>' : 'done'}</td><td>${when(s.started_at)}</td><td class="n">${esc(duration(num(s.seconds)))}</td></tr>`);
  const table = sessions.length === 0
    ? '<p class="empty">No play session reported.</p>'
    : `<div class="scroll" tabindex="0" role="region" aria-label="Play sessions table"><table><thead><tr><th scope="col">Game</th><th scope="col">Store</th><th scope="col">State</th><th scope="col">Started</th><th scope="col">Played</th></tr></thead>
<tbody>${rows.join('\n')}</tbody></table></div>`;
  return `<h3>Installed Steam games</h3>${inst}<h3>Play sessions</h3>${table}`;
}

// What the page may send, by control group: "" when allowed, else the reason. A machine that
// has not described its remote control yet is not held back.
function allowed(m) {
  const r = obj(m.specs).remote;
  const out = { media: '', power: '', launch: '', input: '', any: '' };
  if (!r || typeof r !== 'object') return out;
  if (r.enabled !== true) {
    for (const k of Object.keys(out)) out[k] = 'Remote control is off on this machine: it takes no command until its owner allows it.';
    return out;
  }
  const no = { media: 'This machine cannot control media.', power: 'This machine does not allow power actions.',
    launch: 'This machine does not allow starting apps.', input: 'This machine does not allow mouse and keyboard control.' };
  for (const k of Object.keys(no)) if (r[k] !== true) out[k] = no[k];
  return out;
}

function capabilities(m) {
  const r = obj(obj(m.specs).remote);
  const why = allowed(m);
  const allow = `<div id="allow" hidden${Object.entries(why).map(([k, v]) => ` data-${k}="${esc(v)}"`).join('')}></div>`;
  if (!m.specs || !m.specs.remote) return `${allow}<p class="empty">The agent has not described its remote control yet.</p>`;
  const yes = (v) => (v === true ? '<span class="badge online">yes</span>' : '<span class="badge offline">no</span>');
  return `${allow}<dl class="facts caps">
${row('Allowed on the machine', yes(r.enabled))}
${row('System', esc(text(r.os)))}
${row('Mouse and keyboard', yes(r.input))}
${row('Power', yes(r.power))}
${row('Media', yes(r.media))}
${row('Start apps', yes(r.launch))}
</dl>`;
}

function appChoices(m) {
  const apps = appsOf(m);
  if (apps === null) return '<p class="muted">Ask for the list to start an app.</p>';
  if (apps.length === 0) return '<p class="muted">The machine lists no app.</p>';
  return `<label for="app">App</label> <select id="app" name="app">${apps.map((a) => `<option value="${esc(text(a.id))}">${esc(text(a.name))} (${esc(text(a.kind))})</option>`).join('')}</select>
<button type="submit">Start</button>`;
}

// What a command asked, in a few words.
function asked(c) {
  const a = obj(c.args);
  switch (c.kind) {
    case 'media':
      return a.action === 'set_volume' ? `volume to ${text(a.level)}` : `media: ${text(a.action)}`;
    case 'power':
      return text(a.action);
    case 'launch':
      return `start ${text(a.id)}`;
    case 'wake':
      return `wake ${text(a.mac)}`;
    case 'apps_list':
      return 'list the apps';
    case 'remote_session_start':
      return 'start a live session';
    case 'remote_session_stop':
      return 'stop the live session';
    default:
      return text(c.kind);
  }
}

// The answer, without the live session's key.
function answer(c, m) {
  if (c.state === 'taken') return `<span class="muted">taken ${when(c.takenAt)}, waiting for the answer <span class="for" data-since="${esc(c.takenAt)}"></span></span>`;
  if (c.state !== 'finished') {
    const off = allowed(m).any ? ' (remote control is off on the machine)' : '';
    return `<span class="warn">waiting in the queue</span> <span class="muted">since ${when(c.queuedAt)} <span class="for" data-since="${esc(c.queuedAt)}"></span>${off}</span>`;
  }
  const r = obj(c.result);
  if (c.ok !== true) return `<span class="bad">${esc(text(r.error) || 'failed')}</span>: ${esc(text(r.message))}`;
  const parts = [];
  for (const [k, v] of Object.entries(r)) {
    if (k === 'key') parts.push('key (kept by the service)');
    else if (Array.isArray(v)) parts.push(`${k}: ${v.length} entr${v.length === 1 ? 'y' : 'ies'}`);
    else if (v && typeof v === 'object') parts.push(`${k}: {…}`);
    else parts.push(`${k}: ${text(v)}`);
  }
  return `<span class="good">done</span>${parts.length ? `: ${esc(parts.join(', '))}` : ''}`;
}

function commands(m) {
  const cs = m.commands.slice(-20).reverse();
  if (cs.length === 0) return '<p class="empty">No command sent yet.</p>';
  return `<ol class="results" reversed>${cs.map((c) => `<li data-command="${esc(c.id)}" data-state="${esc(c.state)}" data-ok="${c.ok === null ? '' : esc(String(c.ok))}"><span class="what">${esc(asked(c))}</span> <span class="answer">${answer(c, m)}</span></li>`).join('\n')}</ol>`;
}

function liveStatus(live) {
  const label = { off: 'No live session.', starting: 'Starting the session…', active: 'Session open: the pad drives the machine.' }[live.state];
  const extra = live.error ? ` <span class="bad">${esc(live.error)}</span>` : '';
  return `<p id="live-state" data-state="${esc(live.state)}">${esc(label)}${extra}</p>`;
}

// The last hour's samples as numbers only, oldest first: [t (s), cpu, memUsed, memTotal,
// netDown, netUp, [[diskUsed, diskTotal]...], [gpu util...]].
function samplePoint(at, sample) {
  const t = Date.parse(at);
  if (!Number.isFinite(t)) return null;
  const s = obj(sample);
  const n = (v) => num(v) ?? null;
  return [t / 1000, n(s.cpu), n(s.mem_used), n(s.mem_total), n(s.net_down), n(s.net_up),
    list(s.disks).map((d) => [n(obj(d).used), n(obj(d).total)]), list(s.gpus).map((g) => n(obj(g).util))];
}

function inHour(store, r) {
  return Date.parse(r.at) >= store.now() - HOUR_MS;
}

function samples(store, m) {
  const out = [];
  for (const r of m.reports) {
    if (!inHour(store, r)) continue;
    const p = samplePoint(r.at, r.sample);
    if (p) out.push(p);
  }
  return out;
}

// The disks' names, from the newest sample that has any, else from the specs.
function diskNames(m) {
  for (let i = m.reports.length - 1; i >= 0; i--) {
    const d = list(obj(m.reports[i].sample).disks);
    if (d.length > 0) return d.map((x, k) => text(obj(x).name) || `Disk ${k + 1}`);
  }
  return list(obj(m.specs).disks).map((x, k) => text(obj(x).name) || `Disk ${k + 1}`);
}

module.exports = { machineList, header, specs, projects, games, capabilities, appChoices, commands, liveStatus,
  samples, samplePoint, inHour, diskNames, allowed, displayName, isOnline, stateOf, ONLINE_MS, HOUR_MS };
