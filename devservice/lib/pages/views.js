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

function statusBadge(store, m) {
  if (!m.paired) return '<span class="badge waiting">waiting for its code</span>';
  return isOnline(store, m) ? '<span class="badge online">online</span>' : '<span class="badge offline">offline</span>';
}

// ---- My machines ----

function machineList(store) {
  const ms = [...store.machines.values()].filter((m) => m.paired);
  if (ms.length === 0) {
    return `<p class="empty">No machine is linked yet. Run <code>OrvelAgent --link</code> on a Mac and type its code on <a href="/pc">Add a PC</a>.</p>`;
  }
  ms.sort((a, b) => displayName(a).localeCompare(displayName(b)));
  const items = ms.map((m) => {
    const s = obj(m.specs);
    return `<li class="card machine" data-machine="${esc(m.id)}">
<h2><a href="/machines/${esc(encodeURIComponent(m.id))}">${esc(displayName(m))}</a> ${statusBadge(store, m)}</h2>
<dl class="facts">
<div><dt>System</dt><dd>${esc(text(s.os)) || '<span class="muted">not reported</span>'}</dd></div>
<div><dt>Agent</dt><dd>${esc(text(m.agentVersion)) || '<span class="muted">unknown</span>'}</dd></div>
<div><dt>Last report</dt><dd>${when(m.lastSeen)}</dd></div>
</dl></li>`;
  });
  return `<ul class="cards">\n${items.join('\n')}\n</ul>`;
}

// ---- one machine ----

function header(store, m) {
  const s = obj(m.specs);
  return `<h1>${esc(displayName(m))} ${statusBadge(store, m)}</h1>
<p class="sub">${esc(text(s.os)) || 'System not reported'} · agent ${esc(text(m.agentVersion)) || 'unknown'} · last report ${when(m.lastSeen)}</p>`;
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
    const mem = bytes(num(g.mem_total));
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
    return `<tr><th scope="row" title="${esc(text(r.path))}">${esc(text(r.name))}</th><td>${esc(text(r.branch)) || '<span class="muted">detached</span>'}</td>
<td class="n">${dirty === undefined ? '?' : dirty}</td><td class="n">${unpushed === undefined ? '?' : unpushed}</td>
<td>${esc(commit[0])}${commit[1] ? `<br><span class="muted">${commit[1]}</span>` : ''}</td><td>${remote}</td></tr>`;
  });
  return `${head}<div class="scroll" tabindex="0" role="region" aria-label="Projects table"><table>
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

function capabilities(m) {
  const r = obj(obj(m.specs).remote);
  if (!m.specs || !m.specs.remote) return '<p class="empty">The agent has not described its remote control yet.</p>';
  const yes = (v) => (v === true ? '<span class="badge online">yes</span>' : '<span class="badge offline">no</span>');
  return `<dl class="facts caps">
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
function answer(c) {
  if (c.state !== 'finished') return `<span class="muted">${c.state === 'taken' ? 'taken, waiting for the answer' : 'queued'}</span>`;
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
  return `<ol class="results" reversed>${cs.map((c) => `<li data-command="${esc(c.id)}" data-state="${esc(c.state)}" data-ok="${c.ok === null ? '' : esc(String(c.ok))}"><span class="what">${esc(asked(c))}</span> <span class="answer">${answer(c)}</span></li>`).join('\n')}</ol>`;
}

function liveStatus(live) {
  const label = { off: 'No live session.', starting: 'Starting the session…', active: 'Session open: the pad drives the machine.' }[live.state];
  const extra = live.error ? ` <span class="bad">${esc(live.error)}</span>` : '';
  return `<p id="live-state" data-state="${esc(live.state)}">${esc(label)}${extra}</p>`;
}

// The last hour's samples as numbers only, oldest first: [t (s), cpu, memUsed, memTotal,
// netDown, netUp, diskUsed, diskTotal, [gpu util...]].
function samplePoint(at, sample) {
  const t = Date.parse(at);
  if (!Number.isFinite(t)) return null;
  const s = obj(sample);
  const d = obj(list(s.disks)[0]);
  const n = (v) => num(v) ?? null;
  return [t / 1000, n(s.cpu), n(s.mem_used), n(s.mem_total), n(s.net_down), n(s.net_up), n(d.used), n(d.total), list(s.gpus).map((g) => n(obj(g).util))];
}

function samples(store, m) {
  const from = store.now() - HOUR_MS;
  const out = [];
  for (const r of m.reports) {
    if (Date.parse(r.at) < from) continue;
    const p = samplePoint(r.at, r.sample);
    if (p) out.push(p);
  }
  return out;
}

module.exports = { machineList, header, specs, projects, games, capabilities, appChoices, commands, liveStatus,
  samples, samplePoint, displayName, isOnline, ONLINE_MS, HOUR_MS };
